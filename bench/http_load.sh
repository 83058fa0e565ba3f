#!/usr/bin/env bash
# Load benchmark of the HTTP frame: wrk against GET "/health" and POST "/echo" of a release build of
# dravik, and against nginx answering the same bodies from its configuration on the same machine,
# as the baseline. Everything listens on 127.0.0.1 only; each run lasts DURATION.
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
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    default_type "application/json; charset=utf-8";
    location = /health { return 200 '{"service":"dravik","maintenance":"0","health":200}\n'; }
    location = /echo { return 200 '{"message":"hello"}\n'; }
  }
}
EOF
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_port "$nginx_port"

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
