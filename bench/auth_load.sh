#!/usr/bin/env bash
# Load benchmark of the authentication stage: wrk against a release build of dravik with the real
# PostgreSQL and memcached of scripts/services. It compares the unauthenticated GET "/health" with
# an authenticated GET through the whole chain ("/echo/redirect") carrying an API token whose
# cache record is in memcache, and the same route with a caller's own JWT. Everything listens on
# 127.0.0.1 only; each run lasts DURATION.
#
#   bench/auth_load.sh
#   DURATION=20s CONNECTIONS=64 THREADS=4 bench/auth_load.sh
#
# Prints requests per second and the 99th-percentile latency of each run, and the share the
# authentication stage adds to a request's cost (from the mean time per request).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-4}
binary=${DRAVIK_BINARY:-$root/build/release/cmd/dravik/dravik}

command -v wrk >/dev/null 2>&1 || {
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends wrk >/dev/null
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {
  local port=$1
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "auth_load: nothing listens on 127.0.0.1:$port" >&2
  return 1
}

b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }

make_jwt() {
  local key=$1 now header payload signature
  now=$(date +%s)
  header=$(printf '{"alg":"HS512","typ":"JWT"}' | b64url)
  payload=$(printf '{"exp":%d,"iat":%d,"iss":"dravik","aid":9001,"uid":9001,"tid":9001,"perm":6}' $((now + 3600)) "$now" | b64url)
  signature=$(printf '%s.%s' "$header" "$payload" | openssl dgst -sha512 -hmac "$key" -binary | b64url)
  printf '%s.%s.%s' "$header" "$payload" "$signature"
}

if [ ! -x "$binary" ]; then
  "$root/scripts/build" release dravik
fi

work=$(mktemp -d /tmp/dravik-auth-load.XXXXXX)
pids=()
own_services=""
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "$own_services" ] && "$root/scripts/services" stop "$own_services" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${DRAVIK_PG_URL:-}" ] || [ -z "${DRAVIK_TEST_MEMCACHE:-}" ]; then
  own_services="$work/services"
  DRAVIK_NO_RABBITMQ=1 "$root/scripts/services" start "$own_services" >/dev/null
  # shellcheck disable=SC1091
  source "$own_services/env"
fi

# One account, user and API token of the benchmark's own.
token=$(python3 -c 'import uuid; print(uuid.uuid4())')
psql -q -v ON_ERROR_STOP=1 "$DRAVIK_PG_URL" <<EOF
DELETE FROM api_applications WHERE auth_token_id = 9001;
DELETE FROM api_auth_tokens WHERE auth_token_id = 9001;
DELETE FROM user_account_role WHERE user_id = 9001;
DELETE FROM users WHERE user_id = 9001;
DELETE FROM accounts WHERE account_id = 9001;
INSERT INTO accounts (account_id, status) VALUES (9001, 'active');
INSERT INTO users (user_id, email, active, confirmed_on) VALUES (9001, 'bench@example.test', true, now());
INSERT INTO user_account_role (user_id, account_id, role_id) VALUES (9001, 9001, 2);
INSERT INTO api_auth_tokens (auth_token_id, auth_token, account_id, role_id, status, user_id)
  VALUES (9001, '$token', 9001, 2, 'active', 9001);
INSERT INTO api_applications (auth_token_id, app_name) VALUES (9001, 'bench');
EOF

api_port=$(free_port)
hmac_key="auth-load-$(date +%s%N)"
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
  export QORVANTA_SERVICE_API_CACHE_SERVERS="${DRAVIK_TEST_MEMCACHE//,/ }"
  export QORVANTA_DB_CONNECTION="$DRAVIK_PG_URL"
  exec "$binary" >"$work/dravik.out" 2>&1
) &
pids+=($!)
wait_port "$api_port"
jwt=$(make_jwt "$hmac_key")

cat >"$work/token.lua" <<EOF
wrk.headers["X-Qorvanta-Auth-Token"] = "$token"
wrk.headers["X-Qorvanta-App-Name"] = "bench"
EOF
cat >"$work/jwt.lua" <<EOF
wrk.headers["X-Qorvanta-JWT"] = "$jwt"
EOF

results=()
means=()
run() {
  local name=$1 url=$2 script=${3:-}
  local args=(-t"$threads" -c"$connections" -d"$duration" --latency --timeout 5s)
  [ -n "$script" ] && args+=(-s "$script")
  local out
  out=$(timeout 300 wrk "${args[@]}" "$url")
  local rps p99 errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  results+=("$(printf '%-34s %12s req/s   p99 %10s   non-2xx/3xx %s' "$name" "$rps" "$p99" "${errors:-0}")")
  means+=("$rps")
}

# The first authenticated request writes the token's cache record; the runs then find it there.
curl -fsS -o /dev/null -H "X-Qorvanta-Auth-Token: $token" -H "X-Qorvanta-App-Name: bench" \
  -w 'auth_load: first authenticated answer %{http_code}\n' "http://127.0.0.1:$api_port/echo/redirect"
curl -fsS -o /dev/null "http://127.0.0.1:$api_port/health"

run "GET /health (no authentication)" "http://127.0.0.1:$api_port/health"
run "GET /echo/redirect, API token" "http://127.0.0.1:$api_port/echo/redirect" "$work/token.lua"
run "GET /echo/redirect, caller JWT" "http://127.0.0.1:$api_port/echo/redirect" "$work/jwt.lua"

echo "auth_load: $threads threads, $connections connections, $duration per run, $(nproc) cores"
printf '%s\n' "${results[@]}"
python3 - "${means[@]}" <<'EOF'
import sys
health, token, jwt = (float(x) for x in sys.argv[1:4])
print(f"auth_load: cost per request vs /health: API token +{(health / token - 1) * 100:.1f}%, caller JWT +{(health / jwt - 1) * 100:.1f}%")
EOF
