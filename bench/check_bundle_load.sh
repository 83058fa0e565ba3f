#!/usr/bin/env bash
# Load benchmark of GET "/check_bundle?size=100": wrk against a release build of dravik over the
# real PostgreSQL and memcached, with an API token whose cache record is in memcache, and an account
# of 100 bundles of two checks each (on agents of different broker groups), each parent check with
# five stored metrics and a definition carrying period, timeout and configuration. Baseline:
# pgbench running, as one transaction, the statements that one request sends (the bundles, their
# checks, their metrics; taken from PostgreSQL's statement log), at the same concurrency. Goal: at
# least 50% of pgbench's rate. Both rates and both p99 latencies are reported. Everything listens
# on 127.0.0.1 only; each run lasts DURATION.
#
#   bench/check_bundle_load.sh
#   DURATION=20s CONNECTIONS=64 THREADS=4 bench/check_bundle_load.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=check_bundle_load
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

bench_begin_with_statement_log

bench_token
psql -q -v ON_ERROR_STOP=1 "$DRAVIK_PG_URL" <<EOF
BEGIN;
SET CONSTRAINTS ALL DEFERRED;
$(bench_owner_delete_sql 9302)
$(bench_checks_delete_sql 9302)
$(bench_owner_insert_sql 9302)
INSERT INTO tavo_groups (name, account_id, active) SELECT 'bench-bundle-group-' || n, 9302, true
  FROM generate_series(1, 10) AS n;
INSERT INTO tavos (tavo_group_id, name, cn, status, ipaddress, port, external_host, external_port)
  SELECT g.tavo_group_id, 'agent', 'bench9302-' || g.tavo_group_id, 'active', '10.2.0.' || (g.tavo_group_id % 250),
         43191, NULL, NULL
  FROM tavo_groups g WHERE g.account_id = 9302;
-- Parent checks: one per bundle, on the agent of group n % 10.
INSERT INTO checks (account_id, tavo_id, check_module, target, active, status, current_definition, metric_limit)
  SELECT 9302, t.tavo_id, CASE WHEN n % 10 = 0 THEN 'httptrap' ELSE 'http' END, 'host' || n || '.example.test', true,
         'active', ('<check><attributes><name>c' || n || '</name><period>60000</period><timeout>10000</timeout>'
         '<module>http</module></attributes><config><url>https://host' || n || '.example.test/</url><secret>s' || n ||
         '</secret></config></check>')::xml, 0
  FROM generate_series(1, 100) AS n
  JOIN (SELECT tavo_id, row_number() OVER (ORDER BY tavo_id) - 1 AS i FROM tavos
        WHERE cn LIKE 'bench9302-%') t ON t.i = n % 10;
INSERT INTO check_bundles (display_name, parent_check_id, status, tags, filter_rules)
  SELECT 'bundle ' || check_id, check_id, 'active', '{bench:yes}', '{}' FROM checks WHERE account_id = 9302;
UPDATE checks c SET check_bundle_id = b.check_bundle_id FROM check_bundles b
  WHERE b.parent_check_id = c.check_id AND c.account_id = 9302;
-- The second check of each bundle, on the agent of the next group.
INSERT INTO checks (account_id, tavo_id, check_module, target, active, status, current_definition, metric_limit,
                    check_bundle_id)
  SELECT 9302, t2.tavo_id, c.check_module, c.target, true, 'active', c.current_definition, 0, c.check_bundle_id
  FROM checks c
  JOIN (SELECT tavo_id, row_number() OVER (ORDER BY tavo_id) - 1 AS i FROM tavos WHERE cn LIKE 'bench9302-%') t1
    ON t1.tavo_id = c.tavo_id
  JOIN (SELECT tavo_id, row_number() OVER (ORDER BY tavo_id) - 1 AS i FROM tavos WHERE cn LIKE 'bench9302-%') t2
    ON t2.i = (t1.i + 1) % 10
  WHERE c.account_id = 9302;
INSERT INTO check_metrics (check_uuid, metric_name, type, histogram)
  SELECT c.check_uuid, m, 'numeric', 'false' FROM check_bundles b JOIN checks c ON c.check_id = b.parent_check_id,
         unnest(ARRAY['code', 'duration', 'bytes', 'tt_connect', 'tt_firstbyte']) AS m
  WHERE c.account_id = 9302;
COMMIT;
ANALYZE checks;
ANALYZE check_bundles;
ANALYZE check_metrics;
ANALYZE tavos;
EOF
route="/check_bundle?size=100"

bench_route_vs_pgbench "$route" "$work/check_bundle.sql" 50
