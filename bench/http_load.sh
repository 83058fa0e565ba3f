#!/usr/bin/env bash
# Load benchmark of the HTTP frame: wrk against GET "/health" and POST "/echo" of a release build of
# dravik, and against nginx answering the same bodies with a fixed 200 from its configuration (2
# workers) on the same machine, as the baseline. Everything listens on 127.0.0.1 only; each run lasts DURATION.
#
#   bench/http_load.sh            # builds the release binary when missing; uses the services of
#                                 # scripts/services (DRAVIK_PG_URL) or starts its own
#   DURATION=20s CONNECTIONS=128 THREADS=8 bench/http_load.sh
#
# Prints requests per second and the 99th-percentile latency of each run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=http_load
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

bench_install wrk wrk nginx nginx-light
bench_begin
bench_services

# --- dravik --------------------------------------------------------------------------------------
start_dravik
# A request JWT of the super user with every right.
jwt=$(make_jwt "$hmac_key" '{"aid":1,"uid":1,"perm":7}')

# --- nginx, the baseline ---------------------------------------------------------------------------
start_nginx

wrk_script "$work/echo.lua" --method POST --body hello "Content-Type: text/plain" "X-Qorvanta-JWT: $jwt"

# --- runs ----------------------------------------------------------------------------------------
# Both servers answer once before the timed runs.
curl -fsS "http://127.0.0.1:$api_port/health" >/dev/null
curl -fsS -X POST -H "X-Qorvanta-JWT: $jwt" --data hello "http://127.0.0.1:$api_port/echo" >/dev/null

wrk_run "dravik GET /health" "http://127.0.0.1:$api_port/health"
wrk_run "dravik POST /echo" "http://127.0.0.1:$api_port/echo" "$work/echo.lua"
wrk_run "nginx GET /health" "http://127.0.0.1:$nginx_port/health"
wrk_run "nginx POST /echo" "http://127.0.0.1:$nginx_port/echo" "$work/echo.lua"

bench_report
