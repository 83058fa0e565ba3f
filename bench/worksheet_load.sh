#!/usr/bin/env bash
# Load benchmark of GET "/worksheet?size=20" (20 worksheets of ten graph rows and a 2 KB document)
# and GET "/custom_dashboard?size=20" (20 dashboards of three widgets, each widget drawing two
# metric queries): wrk against a release build of dravik over the real PostgreSQL and memcached,
# with an API token whose cache record is in memcache. Baseline of each: pgbench running, as one
# transaction, the statements that one request sends (taken from PostgreSQL's statement log), at
# the same concurrency. Goal: each at least 70% of its pgbench rate. Rates and p99 latencies are
# reported. Everything listens on 127.0.0.1 only; each run lasts DURATION.
#
#   bench/worksheet_load.sh
#   DURATION=20s CONNECTIONS=64 THREADS=4 bench/worksheet_load.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=worksheet_load
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

bench_begin_with_statement_log

token=$(python3 -c 'import uuid; print(uuid.uuid4())')
psql -q -v ON_ERROR_STOP=1 "$DRAVIK_PG_URL" <<EOF
DELETE FROM api_auth_tokens WHERE account_id = 9301;
DELETE FROM user_account_role WHERE account_id = 9301;
DELETE FROM users WHERE user_id = 9301;
DELETE FROM worksheet_graphs WHERE worksheetid IN (SELECT worksheetid FROM worksheets WHERE account_id = 9301);
DELETE FROM worksheets WHERE account_id = 9301;
DELETE FROM custom_dashboard_widgets WHERE custom_dashboard_uuid IN
  (SELECT custom_dashboard_uuid FROM custom_dashboards WHERE account_id = 9301);
DELETE FROM custom_dashboard_metric_queries WHERE account_id = 9301;
DELETE FROM custom_dashboards WHERE account_id = 9301;
DELETE FROM accounts WHERE account_id = 9301;
INSERT INTO accounts (account_id, account_name, account_url, status) VALUES (9301, 'Bench', 'bench9301', 'active');
INSERT INTO users (user_id, email, firstname, lastname, password, active, confirmed_on)
  VALUES (9301, 'bench9301@example.test', 'Bench', 'User', 'h', true, now());
INSERT INTO user_account_role (user_id, account_id, role_id) VALUES (9301, 9301, 1);
INSERT INTO api_auth_tokens (auth_token, account_id, role_id, status, user_id, is_account_token)
  VALUES ('$token', 9301, 1, 'active', 9301, false);
-- Worksheets: a document of about 2 KB (smart queries and share keys), ten graph rows each.
INSERT INTO worksheets (worksheetid, title, json, worksheet_tags, account_id, created_by, last_modified_by)
  SELECT md5('ws' || n)::uuid, 'worksheet ' || n,
         '{"access_keys":{"k' || n || '":{}},"queries":[' ||
         (SELECT string_agg('{"name":"query ' || q || '","hints":["' || repeat('h', 60) || '"],"query":"'
                            || repeat('metric:cpu ', 12) || '"}', ',') FROM generate_series(1, 8) AS q) || ']}',
         ARRAY['bench', 't' || n], 9301, 9301, 9301
  FROM generate_series(1, 20) AS n;
INSERT INTO worksheet_graphs (worksheetid, graphid, ordering)
  SELECT md5('ws' || n)::uuid, md5('g' || n || '-' || g)::uuid, g
  FROM generate_series(1, 20) AS n, generate_series(1, 10) AS g;
-- Dashboards: three widgets each, every widget drawing two metric queries of the account.
INSERT INTO custom_dashboard_metric_queries (query_uuid, account_id, title, transform, is_shared)
  SELECT md5('q' || n)::uuid, 9301, 'query ' || n, 'average', false FROM generate_series(1, 120) AS n;
INSERT INTO custom_dashboards (custom_dashboard_uuid, account_id, title, created_by, last_modified_by)
  SELECT md5('cd' || n)::uuid, 9301, 'dashboard ' || n, 9301, 9301 FROM generate_series(1, 20) AS n;
INSERT INTO custom_dashboard_widgets (widget_uuid, custom_dashboard_uuid, widget_type, config)
  SELECT md5('w' || n || '-' || w)::uuid, md5('cd' || n)::uuid, 'chart',
         '{"custom_dashboard_uuid":"' || md5('cd' || n)::uuid || '","metrics":[{"metric_key":"'
         || md5('q' || ((n - 1) * 6 + w * 2 - 1))::uuid || '"},{"metric_key":"'
         || md5('q' || ((n - 1) * 6 + w * 2))::uuid || '"}],"widget_type":"chart","widget_uuid":"'
         || md5('w' || n || '-' || w)::uuid || '"}'
  FROM generate_series(1, 20) AS n, generate_series(1, 3) AS w;
ANALYZE worksheets;
ANALYZE worksheet_graphs;
ANALYZE custom_dashboards;
ANALYZE custom_dashboard_widgets;
ANALYZE custom_dashboard_metric_queries;
EOF
wrk_script "$work/token.lua" "X-Qorvanta-Auth-Token: $token" "X-Qorvanta-App-Name: bench"
get() { curl -fsS -o /dev/null -H "X-Qorvanta-Auth-Token: $token" -H "X-Qorvanta-App-Name: bench" "http://127.0.0.1:$api_port$1"; }

# --- the statements of one request of each route, after a warm-up request has filled the caches ----
database=$(psql -Atq "$DRAVIK_PG_URL" -c 'SELECT current_database()')
psql -q "$DRAVIK_PG_URL" -c "ALTER DATABASE \"$database\" SET log_statement = 'all'"
start_dravik
bench_capture "/worksheet?size=20" "$work/worksheet.sql"
bench_capture "/custom_dashboard?size=20" "$work/custom_dashboard.sql"
psql -q "$DRAVIK_PG_URL" -c "ALTER DATABASE \"$database\" RESET log_statement"
[ -n "${KEEP_SCRIPTS:-}" ] && cp "$work/worksheet.sql" "$work/custom_dashboard.sql" "$KEEP_SCRIPTS"/

# --- timed runs ------------------------------------------------------------------------------------
start_dravik "QORVANTA_DB_MAX_CONNECTIONS=$connections"
for route in "/worksheet?size=20" "/custom_dashboard?size=20"; do
  timeout 60 wrk -t"$threads" -c"$connections" -d2s -s "$work/token.lua" "http://127.0.0.1:$api_port$route" >/dev/null
done
wrk_run "GET /worksheet?size=20, API token" "http://127.0.0.1:$api_port/worksheet?size=20" "$work/token.lua"
pgbench_p99 "pgbench, the statements of GET /worksheet" "$work/worksheet.sql"
pg_worksheets=$pg_tps
wrk_run "GET /custom_dashboard?size=20" "http://127.0.0.1:$api_port/custom_dashboard?size=20" "$work/token.lua"
pgbench_p99 "pgbench, GET /custom_dashboard's statements" "$work/custom_dashboard.sql"

bench_report
python3 - "${rates[0]}" "$pg_worksheets" "${rates[1]}" "$pg_tps" <<'EOF'
import sys
ws, pg_ws, cd, pg_cd = (float(x) for x in sys.argv[1:5])
for what, rate, base in (("GET /worksheet?size=20", ws, pg_ws), ("GET /custom_dashboard?size=20", cd, pg_cd)):
    share = rate / base * 100
    print(f"worksheet_load: {what} vs pgbench: {share:.0f}% of its baseline (goal 70%): {'met' if share >= 70 else 'NOT met'}")
EOF
