#!/usr/bin/env bash
# Load benchmark of the resource routes: wrk against a release build of dravik over the real
# PostgreSQL and memcached, with an API token whose cache record is in memcache.
#   - GET "/user?size=20" and GET "/tag?size=20" (the account holds 30 users and 30 tags), each
#     against pgbench running, as one transaction, the statements one request of that route sends
#     (taken from PostgreSQL's statement log while one request runs) at the same concurrency;
#   - GET "/account/current" against the unauthenticated GET "/health" of the same server, and
#     beside it, for information, pgbench running that route's own statements the same way: what
#     PostgreSQL alone gives, the ceiling of the route whatever the server does;
#   - GET "/health" against nginx answering a fixed 200 with 2 workers.
# Goals: each list route at least 80% of its pgbench rate; "/account/current" at least 60% of
# "/health"; "/health" at least 60% of nginx. Everything listens on 127.0.0.1 only; each run lasts DURATION.
#
#   bench/resource_load.sh
#   DURATION=20s CONNECTIONS=64 THREADS=4 bench/resource_load.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=resource_load
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

bench_begin_with_statement_log nginx nginx-light

bench_account
get() { curl -fsS -o /dev/null -H "X-Qorvanta-Auth-Token: $token" -H "X-Qorvanta-App-Name: bench" "http://127.0.0.1:$api_port$1"; }

# --- the statements of one request of each list route, after a warm-up request has filled the
# caches, as a pgbench script of one transaction --------------------------------------------------
database=$(psql -Atq "$DRAVIK_PG_URL" -c 'SELECT current_database()')
psql -q "$DRAVIK_PG_URL" -c "ALTER DATABASE \"$database\" SET log_statement = 'all'"
start_dravik
bench_capture "/user?size=20" "$work/user.sql"
bench_capture "/tag?size=20" "$work/tag.sql"
bench_capture "/account/current" "$work/account.sql"
psql -q "$DRAVIK_PG_URL" -c "ALTER DATABASE \"$database\" RESET log_statement"
keep_scripts=${KEEP_SCRIPTS:-}
[ -n "$keep_scripts" ] && cp "$work/user.sql" "$work/tag.sql" "$work/account.sql" "$keep_scripts"/

# --- timed runs, on a server whose connections no longer log, with as many database connections
# as pgbench opens ------------------------------------------------------------------------------------
start_dravik "QORVANTA_DB_MAX_CONNECTIONS=$connections"
# A short untimed run per route first, so that the timed runs find the database and memcache
# connections open and their statements prepared.
for route in /health /account/current "/user?size=20" "/tag?size=20"; do
  timeout 60 wrk -t"$threads" -c"$connections" -d2s -s "$work/token.lua" "http://127.0.0.1:$api_port$route" >/dev/null
done

pgbench_rates=()
pgbench_run() {
  local label=$1 script=$2 out tps latency
  out=$(pgbench -n -M prepared -c "$connections" -j "$threads" -T "${duration%s}" -f "$script" "$DRAVIK_PG_URL" 2>&1)
  tps=$(awk '/^tps = / {print $3; exit}' <<<"$out")
  latency=$(awk '/^latency average = / {print $4 " " $5}' <<<"$out")
  results+=("$(printf '%-38s %12s tx/s    mean %9s' "$label" "$tps" "$latency")")
  pgbench_rates+=("$tps")
}

start_nginx
curl -fsS -o /dev/null "http://127.0.0.1:$nginx_port/health"
wrk_run "nginx fixed 200, 2 workers" "http://127.0.0.1:$nginx_port/health"
wrk_run "GET /health (no authentication)" "http://127.0.0.1:$api_port/health"
wrk_run "GET /account/current, API token" "http://127.0.0.1:$api_port/account/current" "$work/token.lua"
pgbench_run "pgbench, the statements of GET /account" "$work/account.sql"
wrk_run "GET /user?size=20, API token" "http://127.0.0.1:$api_port/user?size=20" "$work/token.lua"
pgbench_run "pgbench, the statements of GET /user" "$work/user.sql"
wrk_run "GET /tag?size=20, API token" "http://127.0.0.1:$api_port/tag?size=20" "$work/token.lua"
pgbench_run "pgbench, the statements of GET /tag" "$work/tag.sql"

bench_report
python3 - "${rates[@]}" "${pgbench_rates[@]}" <<'EOF'
import sys
nginx, health, account, users, tags, pg_account, pg_users, pg_tags = (float(x) for x in sys.argv[1:9])
def line(what, rate, base, goal):
    share = rate / base * 100
    print(f"resource_load: {what}: {share:.0f}% of its baseline (goal {goal}%): {'met' if share >= goal else 'NOT met'}")
line("GET /health vs nginx", health, nginx, 60)
line("GET /account/current vs GET /health", account, health, 60)
# No goal: how far PostgreSQL alone would carry the route, against the share of /health it must reach.
print(f"resource_load: pgbench, the statements of GET /account/current: {pg_account / health * 100:.0f}% of GET /health; "
      f"the route reaches {account / pg_account * 100:.0f}% of it")
line("GET /user?size=20 vs pgbench", users, pg_users, 80)
line("GET /tag?size=20 vs pgbench", tags, pg_tags, 80)
EOF
