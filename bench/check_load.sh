#!/usr/bin/env bash
# Load benchmark of GET "/check?size=100": wrk against a release build of dravik over the real
# PostgreSQL and memcached, with an API token whose cache record is in memcache, and an account of
# 10,000 checks on the agents of 20 broker groups (three agents each). Baseline: pgbench running,
# as one transaction, the statements that one request sends (taken from PostgreSQL's statement
# log), at the same concurrency. Goal: at least 50% of pgbench's rate. Both rates and both p99
# latencies are reported. Everything listens on 127.0.0.1 only; each run lasts DURATION.
#
#   bench/check_load.sh
#   DURATION=20s CONNECTIONS=64 THREADS=4 bench/check_load.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=check_load
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

bench_begin_with_statement_log

# One account with 20 broker groups of its own, three active agents each, and 10,000 checks spread
# over the agents, each in a bundle of its own with a definition carrying a reverse-connection key.
bench_token
psql -q -v ON_ERROR_STOP=1 "$DRAVIK_PG_URL" <<EOF
BEGIN;
SET CONSTRAINTS ALL DEFERRED;
$(bench_owner_delete_sql 9301)
$(bench_checks_delete_sql 9301)
$(bench_owner_insert_sql 9301)
INSERT INTO tavo_groups (name, account_id, active) SELECT 'bench-group-' || n, 9301, true FROM generate_series(1, 20) AS n;
INSERT INTO tavos (tavo_group_id, name, cn, status, ipaddress, port, external_host, external_port)
  SELECT g.tavo_group_id, 'agent', 'bench9301-' || g.tavo_group_id || '-' || n, 'active',
         '10.1.' || n || '.' || (g.tavo_group_id % 250), 43191,
         CASE WHEN n = 1 THEN 'agent' || g.tavo_group_id || '.example.test' END, 0
  FROM tavo_groups g, generate_series(1, 3) AS n WHERE g.account_id = 9301;
INSERT INTO checks (account_id, tavo_id, check_module, target, active, status, current_definition, metric_limit)
  SELECT 9301, t.tavo_id, CASE WHEN n % 10 = 0 THEN 'httptrap' ELSE 'http' END, 'host' || n || '.example.test', true,
         'active', ('<check><attributes><name>c' || n || '</name></attributes><config><secret_key>k' || n ||
         '</secret_key><secret>s' || n || '</secret></config></check>')::xml, 0
  FROM generate_series(1, 10000) AS n
  JOIN (SELECT tavo_id, row_number() OVER (ORDER BY tavo_id) - 1 AS i FROM tavos
        WHERE cn LIKE 'bench9301-%') t ON t.i = n % 60;
INSERT INTO check_bundles (display_name, parent_check_id, status, tags)
  SELECT 'bundle ' || check_id, check_id, 'active', '{bench:yes}' FROM checks WHERE account_id = 9301;
UPDATE checks c SET check_bundle_id = b.check_bundle_id FROM check_bundles b
  WHERE b.parent_check_id = c.check_id AND c.account_id = 9301;
COMMIT;
ANALYZE checks;
ANALYZE check_bundles;
ANALYZE tavos;
ANALYZE tavo_groups;
EOF
route="/check?size=100"

bench_route_vs_pgbench "$route" "$work/check.sql" 50
