#!/usr/bin/env bash
# Load benchmark of GET "/contact_group?size=20" (20 contact groups, each with three contacts (two
# external, one user) and two escalations): wrk against a release build of dravik over the real
# PostgreSQL and memcached, with an API token whose cache record is in memcache. Baseline:
# pgbench running, as one transaction, the statements that one request sends (taken from
# PostgreSQL's statement log), at the same concurrency. Goal: at least 70% of the pgbench rate.
# Rates and p99 latencies are reported. Everything listens on 127.0.0.1 only; each run lasts
# DURATION.
#
#   bench/contact_group_load.sh
#   DURATION=20s CONNECTIONS=64 THREADS=4 bench/contact_group_load.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=contact_group_load
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

bench_begin_with_statement_log

bench_token
psql -q -v ON_ERROR_STOP=1 "$DRAVIK_PG_URL" <<EOF
$(bench_owner_delete_sql 9302)
DELETE FROM contact_group_custom_contacts WHERE contact_group_id BETWEEN 930201 AND 930220;
DELETE FROM contact_group_users WHERE contact_group_id BETWEEN 930201 AND 930220;
DELETE FROM contact_group_escalations WHERE contact_group_id BETWEEN 930201 AND 930220;
DELETE FROM contact_groups WHERE account_id = 9302;
DELETE FROM accounts WHERE account_id = 9302;
$(bench_owner_insert_sql 9302)
-- Twenty groups of two external contacts, one user contact and two escalations each.
INSERT INTO contact_groups (contact_group_id, name, account_id, active, last_modified_by, tags)
  SELECT 930200 + n, 'group ' || n, 9302, true, 9302, ARRAY['bench'] FROM generate_series(1, 20) AS n;
INSERT INTO contact_group_custom_contacts (contact_group_id, contact_method, contact_info, last_modified_by)
  SELECT 930200 + n, 'email', 'c' || c || '-' || n || '@example.test', 9302
  FROM generate_series(1, 20) AS n, generate_series(1, 2) AS c;
INSERT INTO contact_group_users (contact_group_id, user_id, contact_method, last_modified_by)
  SELECT 930200 + n, 9302, 'email', 9302 FROM generate_series(1, 20) AS n;
INSERT INTO contact_group_escalations (contact_group_id, escalation_contact_group_id, escalation_seconds, priority,
                                       last_modified_by)
  SELECT 930200 + n, 930200 + (n % 20) + 1, 600, p, 9302 FROM generate_series(1, 20) AS n, generate_series(1, 2) AS p;
ANALYZE contact_groups;
ANALYZE contact_group_custom_contacts;
ANALYZE contact_group_users;
ANALYZE contact_group_escalations;
EOF

bench_route_vs_pgbench "/contact_group?size=20" "$work/contact_group.sql" 70
