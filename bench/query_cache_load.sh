#!/usr/bin/env bash
# Load benchmark of the two query routes answered from the gateway's warm result cache: GET "/zelk"
# and the form-encoded POST of an instant query to "/promql/api/v1/query" (the form a PromQL client
# sends), each against the API-token GET "/echo/redirect" of bench/auth_load.sh in the same run.
# A release dravik runs on the real PostgreSQL and memcached with result caching on (expiration
# 300 s, minimum run time 0); a small fake time-series node on loopback answers the one run that
# fills each cache entry. Goal: each query route at least 0.8 of the baseline's rate.
#
#   bench/query_cache_load.sh
#   DURATION=20s CONNECTIONS=64 THREADS=4 bench/query_cache_load.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=query_cache_load
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

bench_install wrk wrk psql postgresql-client
bench_begin
bench_services

# The node: a DF4 answer for ZELK, the query envelope for a query marked as PromQL.
node_port=$(free_port)
cat >"$work/node.py" <<'EOF'
import http.server, sys

DF4 = b'{"version":"DF4","head":{"count":2,"start":1700000000,"period":60},"meta":[{"kind":"numeric","label":"cpu"}],"data":[[1.5,2.5]]}'
PROMQL = b'{"status":"success","data":{"resultType":"vector","result":[{"metric":{"__name__":"up"},"value":[1700000000,"1"]}]}}'

class Node(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        # The client's look at the node's state when it is made: any JSON object will do.
        self.answer(b'{}')
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.answer(PROMQL if b'promql' in body else DF4)
    def answer(self, answer):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
    def log_message(self, *args):
        pass

http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Node).serve_forever()
EOF
python3 "$work/node.py" "$node_port" &
pids+=($!)
wait_port "$node_port"

# One account on the node's cluster, its user and an API token. Ids differ from run to run: the
# server keeps the account's cluster and the cluster's hosts in memcached, and the node's port
# changes.
id=$((920000 + RANDOM % 50000))
token=$(python3 -c 'import uuid; print(uuid.uuid4())')
psql -q -v ON_ERROR_STOP=1 "$DRAVIK_PG_URL" <<EOF
DELETE FROM api_applications WHERE auth_token_id = $id;
DELETE FROM api_auth_tokens WHERE auth_token_id = $id;
DELETE FROM user_account_role WHERE user_id = $id;
DELETE FROM users WHERE user_id = $id;
DELETE FROM accounts WHERE account_id = $id;
DELETE FROM tolvar_clusters WHERE tolvar_cluster_id = $id;
INSERT INTO tolvar_clusters (tolvar_cluster_id, owner_account_id, hosts, description)
  VALUES ($id, $id, '{"127.0.0.1:$node_port"}', 'bench');
INSERT INTO accounts (account_id, status, tolvar_cluster_id) VALUES ($id, 'active', $id);
INSERT INTO users (user_id, email, active, confirmed_on) VALUES ($id, 'bench$id@example.test', true, now());
INSERT INTO user_account_role (user_id, account_id, role_id) VALUES ($id, $id, 1);
INSERT INTO api_auth_tokens (auth_token_id, auth_token, account_id, role_id, status, user_id)
  VALUES ($id, '$token', $id, 1, 'active', $id);
INSERT INTO api_applications (auth_token_id, app_name) VALUES ($id, 'bench');
EOF

start_dravik QORVANTA_SERVICE_API_LUMBRA_ZELK_CACHE_EXPIRATION=300 \
  QORVANTA_SERVICE_API_LUMBRA_ZELK_CACHE_MIN_EXECUTION_TIME=0s
auth=("X-Qorvanta-Auth-Token: $token" "X-Qorvanta-App-Name: bench")
# Fixed times, so every request names the same cache entry.
zelk="http://127.0.0.1:$api_port/zelk?q=find(%27cpu%27)%20|%20stats&start=1700000000&end=1700000120&period=60"
promql="http://127.0.0.1:$api_port/promql/api/v1/query"
form="query=up&time=1700000000"
wrk_script "$work/token.lua" "${auth[@]}"
wrk_script "$work/promql.lua" --method POST --body "$form" "${auth[@]}" \
  "Content-Type: application/x-www-form-urlencoded"

# The first request of each runs the query on the node and stores the result; the runs then find
# it in the cache (the writer stores after answering, so wait for the entry).
curl -fsS -o /dev/null -H "${auth[0]}" -H "${auth[1]}" "http://127.0.0.1:$api_port/echo/redirect"
for _ in 1 2 3; do
  curl -fsS -o /dev/null -H "${auth[0]}" -H "${auth[1]}" "$zelk"
  curl -fsS -o /dev/null -H "${auth[0]}" -H "${auth[1]}" -H "Content-Type: application/x-www-form-urlencoded" \
    --data "$form" "$promql"
  sleep 0.5
done
cached=$(curl -fsS -o /dev/null -D - -H "${auth[0]}" -H "${auth[1]}" "$zelk" | tr -d '\r' | awk -F': ' 'tolower($1) ~ /cache/ {print $1 ": " $2}')
echo "$name: GET /zelk answer headers of the cache: ${cached:-none}"

wrk_run "GET /echo/redirect, API token" "http://127.0.0.1:$api_port/echo/redirect" "$work/token.lua"
wrk_run "GET /zelk, cached" "$zelk" "$work/token.lua"
wrk_run "POST /promql/api/v1/query form, cached" "$promql" "$work/promql.lua"

bench_report
python3 - "${rates[@]}" <<'EOF'
import sys
echo, zelk, promql = (float(x) for x in sys.argv[1:4])
for label, rate in (("GET /zelk", zelk), ("POST /promql/api/v1/query", promql)):
    share = rate / echo
    print(f"query_cache_load: {label}: {share:.2f} of the baseline's rate (goal 0.8): {'met' if share >= 0.8 else 'missed'}")
EOF
