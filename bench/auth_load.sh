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
name=auth_load
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

bench_install wrk wrk psql postgresql-client
bench_begin
bench_services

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

start_dravik
jwt=$(make_jwt "$hmac_key" '{"aid":9001,"uid":9001,"tid":9001,"perm":6}')
wrk_script "$work/token.lua" "X-Qorvanta-Auth-Token: $token" "X-Qorvanta-App-Name: bench"
wrk_script "$work/jwt.lua" "X-Qorvanta-JWT: $jwt"

# The first authenticated request writes the token's cache record; the runs then find it there.
curl -fsS -o /dev/null -H "X-Qorvanta-Auth-Token: $token" -H "X-Qorvanta-App-Name: bench" \
  -w "$name: first authenticated answer %{http_code}\n" "http://127.0.0.1:$api_port/echo/redirect"
curl -fsS -o /dev/null "http://127.0.0.1:$api_port/health"

wrk_run "GET /health (no authentication)" "http://127.0.0.1:$api_port/health"
wrk_run "GET /echo/redirect, API token" "http://127.0.0.1:$api_port/echo/redirect" "$work/token.lua"
wrk_run "GET /echo/redirect, caller JWT" "http://127.0.0.1:$api_port/echo/redirect" "$work/jwt.lua"

bench_report
python3 - "${rates[@]}" <<'EOF'
import sys
health, token, jwt = (float(x) for x in sys.argv[1:4])
print(f"auth_load: cost per request vs /health: API token +{(health / token - 1) * 100:.1f}%, caller JWT +{(health / jwt - 1) * 100:.1f}%")
EOF
