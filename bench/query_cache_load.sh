#!/usr/bin/env bash
# Load benchmark of the two query routes answered from the gateway's warm result cache: GET "/zelk"
# and the form-encoded POST of an instant query to "/promql/api/v1/query" (the form a PromQL client
# sends), each against the API-token GET "/echo/redirect" of bench/auth_load.sh in the same run.
# A release dravik runs on the real PostgreSQL and memcached with result caching on (expiration
# 300 s, minimum run time 0); a small fake time-series node on loopback answers the one run that
# fills each cache entry. Every run sends the tokens of several accounts in turn (ACCOUNTS, 8),
# each with its own cache entries, in rounds of the three runs (ROUNDS, 3). Goal: each query route
# at least 0.8 of the baseline's rate (the median of the rounds' shares).
#
# Each run also counts the server's system calls (perf, else strace) and divides them by the
# requests wrk completed: a route's count above the baseline's is what the route adds, and it
# depends far less on how busy the machine is than the rates do.
#
#   bench/query_cache_load.sh
#   DURATION=20s CONNECTIONS=64 THREADS=4 bench/query_cache_load.sh
#   ACCOUNTS=1 bench/query_cache_load.sh   # one account: the figure of one draw of the key layout
#   ROUNDS=5 bench/query_cache_load.sh     # rounds of the three runs (3)
#   PROFILE=1 bench/query_cache_load.sh   # perf record of each run into perf-<n>.data here
#   PROFILE=1 PROFILE_ARGS="--call-graph dwarf -F 499" bench/query_cache_load.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=query_cache_load
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

bench_install wrk wrk psql postgresql-client perf linux-perf strace strace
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

# ACCOUNTS accounts on the node's cluster, each with its user and API token; every run sends their
# tokens in turn. memcached's server of a key follows the key's hash, so an account's token, cluster
# record and result entries land on one server or on two by the draw of its ids, and a route that
# needs a second server where the baseline needs one costs more per request: with one account the
# figure is that draw's. Several accounts weigh the layouts as a server with many callers meets
# them; ACCOUNTS=1 measures a single draw. Ids differ from run to run: the server keeps each
# account's cluster and the cluster's hosts in memcached, and the node's port changes.
accounts=${ACCOUNTS:-8}
rounds=${ROUNDS:-3}
first_id=$((920000 + RANDOM % 50000))
tokens=()
for ((k = 0; k < accounts; k++)); do
  id=$((first_id + k))
  token=$(python3 -c 'import uuid; print(uuid.uuid4())')
  tokens+=("$token")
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
done

start_dravik QORVANTA_SERVICE_API_LUMBRA_ZELK_CACHE_EXPIRATION=300 \
  QORVANTA_SERVICE_API_LUMBRA_ZELK_CACHE_MIN_EXECUTION_TIME=0s
# Fixed times, so every request of an account names the same cache entry.
zelk="http://127.0.0.1:$api_port/zelk?q=find(%27cpu%27)%20|%20stats&start=1700000000&end=1700000120&period=60"
promql="http://127.0.0.1:$api_port/promql/api/v1/query"
form="query=up&time=1700000000"

# A wrk script that sends the accounts' tokens in turn, each thread from a place of its own. The
# requests are formatted once, so one costs wrk little more than a fixed request does.
# rotating_script FILE [METHOD BODY CONTENT-TYPE]
rotating_script() {
  local file=$1 method=${2:-} body=${3:-} type=${4:-}
  {
    printf 'local tokens = {'
    printf '"%s",' "${tokens[@]}"
    printf '}\n'
    if [ -n "$method" ]; then
      printf 'wrk.method = "%s"\nwrk.body = "%s"\nwrk.headers["Content-Type"] = "%s"\n' "$method" "$body" "$type"
    fi
    cat <<'LUA'
wrk.headers["X-Qorvanta-App-Name"] = "bench"
local started = 0
function setup(thread)
  thread:set("first", started)
  started = started + 1
end
local requests = {}
local n = 0
function init(args)
  for i, t in ipairs(tokens) do
    wrk.headers["X-Qorvanta-Auth-Token"] = t
    requests[i] = wrk.format()
  end
  n = (first or 0) % #requests
end
function request()
  n = n % #requests + 1
  return requests[n]
end
LUA
  } >"$file"
}
rotating_script "$work/token.lua"
rotating_script "$work/promql.lua" POST "$form" "application/x-www-form-urlencoded"

# One request of a route with an account's token: cached_answer TOKEN URL [FORM] prints the value
# of the answer's cached-result header.
cached_answer() {
  local args=(-fsS -o /dev/null -D - -H "X-Qorvanta-Auth-Token: $1" -H "X-Qorvanta-App-Name: bench")
  [ -n "${3:-}" ] && args+=(-H "Content-Type: application/x-www-form-urlencoded" --data "$3")
  curl "${args[@]}" "$2" | tr -d '\r' | awk -F': ' 'tolower($1) == "x-qorvanta-cached-result" {print $2}'
}
# The first request of each account runs the query on the node and stores the result; the runs
# then find it in the cache (the writer stores after answering, so wait for the entries).
for token in "${tokens[@]}"; do
  curl -fsS -o /dev/null -H "X-Qorvanta-Auth-Token: $token" -H "X-Qorvanta-App-Name: bench" \
    "http://127.0.0.1:$api_port/echo/redirect"
  cached_answer "$token" "$zelk" >/dev/null
  cached_answer "$token" "$promql" "$form" >/dev/null
done
for _ in $(seq 1 10); do
  sleep 0.5
  cached=0
  for token in "${tokens[@]}"; do
    [ "$(cached_answer "$token" "$zelk")" = true ] && [ "$(cached_answer "$token" "$promql" "$form")" = true ] &&
      cached=$((cached + 1))
  done
  ((cached == accounts)) && break
done
echo "$name: $accounts accounts; $cached of them answered from the result cache on both routes"

counter=perf
perf stat -e raw_syscalls:sys_enter -o /dev/null -- true 2>/dev/null || counter=strace
here=$(pwd)
calls=()
cpu=()
# The server's processor time so far (user and system, in clock ticks): per request it is far
# steadier than the rate on a machine busy with other work.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$dravik_pid/stat"; }
# One wrk run with the server's system calls counted, or its profile recorded under PROFILE.
counted_run() {
  local label=$1 url=$2 script=$3 recorder
  if [ -n "${PROFILE:-}" ]; then
    perf record ${PROFILE_ARGS:--g} -p "$dravik_pid" -o "$here/perf-${#calls[@]}.data" 2>/dev/null &
  elif [ "$counter" = perf ]; then
    perf stat -x, -e raw_syscalls:sys_enter -p "$dravik_pid" -o "$work/count.txt" 2>/dev/null &
  else
    strace -c -f -p "$dravik_pid" -o "$work/count.txt" 2>/dev/null &
  fi
  recorder=$!
  sleep 0.5
  local cpu_before cpu_after
  cpu_before=$(cpu_ticks)
  wrk_run "$label" "$url" "$script"
  cpu_after=$(cpu_ticks)
  cpu+=("$((cpu_after - cpu_before))")
  kill -INT "$recorder" 2>/dev/null || true
  wait "$recorder" 2>/dev/null || true
  local n=0
  if [ -z "${PROFILE:-}" ]; then
    if [ "$counter" = perf ]; then
      n=$(awk -F, '$3 == "raw_syscalls:sys_enter" {print $1 + 0}' "$work/count.txt")
    else
      n=$(awk '$NF == "total" {print $(NF-2)}' "$work/count.txt")
    fi
  fi
  calls+=("${n:-0}")
}

# Warm the connections of every route before anything is counted.
for target in "/echo/redirect" "$zelk"; do
  timeout 60 wrk -t"$threads" -c"$connections" -d2s -s "$work/token.lua" "${target/#\//http://127.0.0.1:$api_port/}" >/dev/null
done
timeout 60 wrk -t"$threads" -c"$connections" -d2s -s "$work/promql.lua" "$promql" >/dev/null

# Rounds of the three runs one after the other: a route is compared with the baseline run just
# before it, so a spell of other work on the machine moves one round's pair, not the verdict, which
# takes the median of the rounds' shares.
for ((round = 1; round <= rounds; round++)); do
  counted_run "GET /echo/redirect, API token" "http://127.0.0.1:$api_port/echo/redirect" "$work/token.lua"
  counted_run "GET /zelk, cached" "$zelk" "$work/token.lua"
  counted_run "POST /promql/api/v1/query form, cached" "$promql" "$work/promql.lua"
done

bench_report
python3 - "$counter" "$duration" "$(getconf CLK_TCK)" "$rounds" "${rates[@]}" "${calls[@]}" "${cpu[@]}" <<'EOF'
import re, statistics, sys
counter, duration, tick, rounds = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
seconds = float(re.sub(r"[a-z]+$", "", duration)) * {"s": 1, "m": 60, "h": 3600}.get(re.sub(r"^[0-9.]+", "", duration) or "s", 1)
n = 3 * rounds
rates = [float(x) for x in sys.argv[5:5 + n]]
calls = [int(x or 0) for x in sys.argv[5 + n:5 + 2 * n]]
ticks = [int(x or 0) for x in sys.argv[5 + 2 * n:5 + 3 * n]]
# Run k of a round is route k (0: the baseline); requests are the rate over the run's length, as
# wrk's own count is not kept by the shared runner.
def route(values, k):
    return values[k::3]
labels = ("GET /echo/redirect", "GET /zelk", "POST /promql/api/v1/query")
for k, label in enumerate(labels):
    requests = sum(r * seconds for r in route(rates, k))
    shown = (f"{sum(route(calls, k)) / requests:.1f} system calls per request ({counter})"
             if requests and all(route(calls, k)) else "system calls not counted")
    shown += f", {sum(route(ticks, k)) / tick * 1e6 / requests:.0f} µs of server processor time per request" if requests else ""
    if k == 0:
        print(f"query_cache_load: {label}: {shown}")
        continue
    shares = [r / e if e else 0 for r, e in zip(route(rates, k), route(rates, 0))]
    share = statistics.median(shares)
    print(f"query_cache_load: {label}: {share:.2f} of the baseline's rate (goal 0.8; rounds "
          f"{', '.join(f'{x:.2f}' for x in shares)}): {'met' if share >= 0.8 else 'missed'}; {shown}")
EOF
