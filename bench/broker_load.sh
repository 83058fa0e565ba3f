#!/usr/bin/env bash
# Load benchmark of GET "/broker?check_counts=0" (20 broker groups of three agents each, five of
# them holding an unprovisioned agent, so the reserve is full and no slot is added): wrk against a
# release build of dravik over the real PostgreSQL and memcached, with an API token whose cache
# record is in memcache. Baseline: pgbench running, as one transaction, the statements that one
# request sends (taken from PostgreSQL's statement log), at the same concurrency. Goal: at least
# 70% of the pgbench rate. Rates and p99 latencies are reported. Everything listens on 127.0.0.1
# only; each run lasts DURATION.
#
#   bench/broker_load.sh
#   DURATION=20s CONNECTIONS=64 THREADS=4 bench/broker_load.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=broker_load
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

bench_begin_with_statement_log

bench_token
psql -q -v ON_ERROR_STOP=1 "$DRAVIK_PG_URL" <<EOF
$(bench_owner_delete_sql 9303)
$(bench_checks_delete_sql 9303)
$(bench_owner_insert_sql 9303)
-- Twenty groups of three agents; the first agent of groups 1 to 5 is an unprovisioned slot.
INSERT INTO tavo_groups (tavo_group_id, name, account_id, active, latitude, longitude)
  SELECT 930300 + n, 'group ' || n, 9303, true, 40.5, -74.25 FROM generate_series(1, 20) AS n;
INSERT INTO tavos (tavo_group_id, name, cn, status, ipaddress, port)
  SELECT 930300 + n, 'agent ' || n || '-' || a, 'bench-9303-' || n || '-' || a,
         CASE WHEN n <= 5 AND a = 1 THEN 'unprovisioned' ELSE 'active' END, '10.93.' || n || '.' || a, 43191
  FROM generate_series(1, 20) AS n, generate_series(1, 3) AS a;
ANALYZE tavo_groups;
ANALYZE tavos;
EOF

bench_route_vs_pgbench "/broker?check_counts=0" "$work/broker.sql" 70
