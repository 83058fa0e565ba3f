#!/usr/bin/env bash
# Load benchmark of the HTTP frame: wrk against GET "/health" and POST "/echo" of a release build of
# dravik, and against nginx answering the same bodies from its configuration on the same machine,
# as the baseline. Everything listens on 127.0.0.1 only; each run lasts DURATION.
#
#   bench/http_load.sh            # builds the release binary when missing; uses the database of
#                                 # scripts/services (DRAVIK_PG_URL) or starts its own
#   DURATION=20s CONNECTIONS=128 THREADS=8 bench/http_load.sh
#
# Prints requests per second and the 99th-percentile latency of each run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-4}
binary=${DRAVIK_BINARY:-$root/build/release/cmd/dravik/dravik}

install_missing() {
  local missing=()
  command -v wrk >/dev/null 2>&1 || missing+=(wrk)
  command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
  if ((${#missing[@]})); then
    echo "http_load: installing ${missing[*]}"
    local sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {
  local port=$1
  for _ in $(seq 1 600); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "http_load: nothing listens on 127.0.0.1:$port" >&2
  return 1
}

b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }

# A request JWT of the super user with every right, signed with the benchmark's own key.
make_jwt() {
  local key=$1 now header payload signature
  now=$(date +%s)
  header=$(printf '{"alg":"HS512","typ":"JWT"}' | b64url)
  payload=$(printf '{"exp":%d,"iat":%d,"iss":"dravik","aid":1,"uid":1,"perm":7}' $((now + 3600)) "$now" | b64url)
  signature=$(printf '%s.%s' "$header" "$payload" | openssl dgst -sha512 -hmac "$key" -binary | b64url)
  printf '%s.%s.%s' "$header" "$payload" "$signature"
}

install_missing
if [ ! -x "$binary" ]; then
  "$root/scripts/build" release dravik
fi

work=$(mktemp -d /tmp/dravik-http-load.XXXXXX)
pids=()
own_services=""
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "$own_services" ] && "$root/scripts/services" stop "$own_services" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# The server needs its database at start; use the one scripts/services exported, else start one.
if [ -z "${DRAVIK_PG_URL:-}" ]; then
  own_services="$work/services"
  DRAVIK_NO_RABBITMQ=1 "$root/scripts/services" start "$own_services" >/dev/null
  # shellcheck disable=SC1091
  source "$own_services/env"
fi

# --- dravik --------------------------------------------------------------------------------------
api_port=$(free_port)
hmac_key="http-load-$(date +%s%N)"
(
  cd "$work"
  export QORVANTA_SERVICE_API_SERVER_ADDRESS="127.0.0.1:$api_port"
  export QORVANTA_SERVICE_API_SERVER_INTERNAL=""
  export QORVANTA_SERVICE_API_PROXY_LUMBRA_ADDRESS=""
  export QORVANTA_SERVICE_API_LOG_FILE="$work/dravik.log"
  export QORVANTA_SERVICE_API_LOG_LEVEL="warn"
  export QORVANTA_SERVICE_API_STATS_FILE=""
  export QORVANTA_SERVICE_API_TOKEN_HMAC_KEY="$hmac_key"
  export QORVANTA_SERVICE_API_TOKEN_SIGNING_METHOD="HS512"
  export QORVANTA_DB_CONNECTION="$DRAVIK_PG_URL"
  exec "$binary" >"$work/dravik.out" 2>&1
) &
pids+=($!)
wait_port "$api_port" || { tail -20 "$work/dravik.out" "$work/dravik.log" >&2 2>/dev/null; exit 1; }
jwt=$(make_jwt "$hmac_key")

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

cat >"$work/echo.lua" <<EOF
wrk.method = "POST"
wrk.body = "hello"
wrk.headers["Content-Type"] = "text/plain"
wrk.headers["X-Qorvanta-JWT"] = "$jwt"
EOF

# --- runs ----------------------------------------------------------------------------------------
results=()
run() {
  local name=$1 url=$2 script=${3:-}
  local args=(-t"$threads" -c"$connections" -d"$duration" --latency --timeout 5s)
  [ -n "$script" ] && args+=(-s "$script")
  local out
  out=$(timeout 300 wrk "${args[@]}" "$url")
  echo "$out" >"$work/${name//[ \/]/_}.txt"
  local rps p99 errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  results+=("$(printf '%-22s %12s req/s   p99 %10s   non-2xx %s' "$name" "$rps" "$p99" "${errors:-0}")")
}

# Both servers answer once before the timed runs.
curl -fsS "http://127.0.0.1:$api_port/health" >/dev/null
curl -fsS -X POST -H "X-Qorvanta-JWT: $jwt" --data hello "http://127.0.0.1:$api_port/echo" >/dev/null

run "dravik GET /health" "http://127.0.0.1:$api_port/health"
run "dravik POST /echo" "http://127.0.0.1:$api_port/echo" "$work/echo.lua"
run "nginx GET /health" "http://127.0.0.1:$nginx_port/health"
run "nginx POST /echo" "http://127.0.0.1:$nginx_port/echo" "$work/echo.lua"

echo "http_load: $threads threads, $connections connections, $duration per run, $(nproc) cores"
printf '%s\n' "${results[@]}"
