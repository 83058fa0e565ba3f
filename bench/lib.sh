# What the load benchmarks share: tools, free ports, the real services, a release server on
# loopback, request JWTs and wrk runs. Sourced by the scripts of bench/, after they set `root` and
# `name` (the prefix of their messages and temporary directory).
# shellcheck shell=bash

duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-4}
binary=${DRAVIK_BINARY:-$root/build/release/cmd/dravik/dravik}

# Installs the Debian packages of the commands that are missing: "command package" pairs.
bench_install() {
  local missing=()
  while (($#)); do
    command -v "$1" >/dev/null 2>&1 || [ -x "/usr/sbin/$1" ] || missing+=("$2")
    shift 2
  done
  ((${#missing[@]})) || return 0
  echo "$name: installing ${missing[*]}"
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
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
  echo "$name: nothing listens on 127.0.0.1:$port" >&2
  return 1
}

b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }

# A request JWT for the claims (a JSON text without "exp", "iat" and "iss"), signed with the key.
make_jwt() {
  local key=$1 claims=$2 now header payload signature
  now=$(date +%s)
  header=$(printf '{"alg":"HS512","typ":"JWT"}' | b64url)
  payload=$(printf '{"exp":%d,"iat":%d,"iss":"dravik",%s' $((now + 3600)) "$now" "${claims#\{}" | b64url)
  signature=$(printf '%s.%s' "$header" "$payload" | openssl dgst -sha512 -hmac "$key" -binary | b64url)
  printf '%s.%s.%s' "$header" "$payload" "$signature"
}

# The work directory, the release binary, and what the exit stops and removes.
bench_begin() {
  if [ ! -x "$binary" ]; then
    "$root/scripts/build" release dravik
  fi
  work=$(mktemp -d "/tmp/dravik-$name.XXXXXX")
  chmod 755 "$work"  # the database server's own user must reach the services below it
  pids=()
  own_services=""
  trap bench_cleanup EXIT
}

# bench_begin and bench_services for the benchmarks that compare a route with pgbench running the
# statements one request sends: installs what they use (more "command package" pairs may follow)
# and sets pg_log, the statement log of the services' PostgreSQL.
bench_begin_with_statement_log() {
  bench_install wrk wrk pgbench postgresql-client psql postgresql-client "$@"
  bench_begin
  bench_services
  pg_log=${DRAVIK_SERVICES_DIR:-$own_services}/pg/server.log
  [ -f "$pg_log" ] || { echo "$name: the statement log of scripts/services ($pg_log) is not there" >&2; exit 1; }
}

bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "$own_services" ] && "$root/scripts/services" stop "$own_services" >/dev/null 2>&1
  rm -rf "$work"
}

# The database and memcached of scripts/services when exported, else ones of our own.
bench_services() {
  if [ -z "${DRAVIK_PG_URL:-}" ] || [ -z "${DRAVIK_TEST_MEMCACHE:-}" ]; then
    own_services="$work/services"
    DRAVIK_NO_RABBITMQ=1 "$root/scripts/services" start "$own_services" >/dev/null
    # shellcheck disable=SC1091
    source "$own_services/env"
  fi
}

# Starts the server on a free loopback port (api_port) with the request-JWT key hmac_key, the
# database and memcached; extra VAR=value settings may follow. The previous one started is
# stopped first.
start_dravik() {
  if [ -n "${dravik_pid:-}" ]; then
    kill "$dravik_pid" 2>/dev/null || true
    wait "$dravik_pid" 2>/dev/null || true
  fi
  api_port=$(free_port)
  # An empty address counts as unset and gives the default (":8089", ":7111"), which another server
  # on this machine may hold: the internal listener gets a free loopback port of its own, and the
  # proxy's address is the public one, which opens no listener of its own.
  internal_port=$(free_port)
  hmac_key=${hmac_key:-"$name-$(date +%s%N)"}
  (
    cd "$work"
    export QORVANTA_SERVICE_API_SERVER_ADDRESS="127.0.0.1:$api_port"
    export QORVANTA_SERVICE_API_SERVER_INTERNAL="127.0.0.1:$internal_port"
    export QORVANTA_SERVICE_API_PROXY_LUMBRA_ADDRESS="127.0.0.1:$api_port"
    export QORVANTA_SERVICE_API_LOG_FILE="$work/dravik.log"
    export QORVANTA_SERVICE_API_LOG_LEVEL="warn"
    export QORVANTA_SERVICE_API_STATS_FILE=""
    export QORVANTA_SERVICE_API_TOKEN_HMAC_KEY="$hmac_key"
    export QORVANTA_SERVICE_API_TOKEN_SIGNING_METHOD="HS512"
    export QORVANTA_SERVICE_API_CACHE_SERVERS="${DRAVIK_TEST_MEMCACHE//,/ }"
    export QORVANTA_DB_CONNECTION="$DRAVIK_PG_URL"
    for setting in "$@"; do export "${setting?}"; done
    exec "$binary" >"$work/dravik.out" 2>&1
  ) &
  dravik_pid=$!
  pids+=("$dravik_pid")
  wait_port "$api_port" || { tail -20 "$work/dravik.out" "$work/dravik.log" >&2 2>/dev/null; exit 1; }
}

# Lua scripts of wrk that send the given headers ("Name: value" each) and, optionally, a method
# and body: wrk_script file [--method M --body B] header...
wrk_script() {
  local file=$1
  shift
  : >"$file"
  while (($#)); do
    case $1 in
      --method) printf 'wrk.method = "%s"\n' "$2" >>"$file"; shift 2 ;;
      --body) printf 'wrk.body = "%s"\n' "$2" >>"$file"; shift 2 ;;
      *) printf 'wrk.headers["%s"] = "%s"\n' "${1%%: *}" "${1#*: }" >>"$file"; shift ;;
    esac
  done
}

# One wrk run: a line of results (rate, p99, answers outside 2xx/3xx); the rate goes to rates.
results=()
rates=()
wrk_run() {
  local label=$1 url=$2 script=${3:-}
  local args=(-t"$threads" -c"$connections" -d"$duration" --latency --timeout 5s)
  [ -n "$script" ] && args+=(-s "$script")
  local out rps p99 errors
  out=$(timeout 300 wrk "${args[@]}" "$url")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  results+=("$(printf '%-38s %12s req/s   p99 %10s   non-2xx/3xx %s' "$label" "$rps" "$p99" "${errors:-0}")")
  rates+=("$rps")
}

# nginx answering a fixed 200 from its configuration on a free loopback port (nginx_port), with 2
# worker processes: the baseline of GET "/health". It answers "/health" and "/echo" with the
# bodies dravik gives them; it is stopped with the other processes at exit.
start_nginx() {
  nginx_port=$(free_port)
  mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 2;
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
  local nginx_bin
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_port "$nginx_port"
}

# One account (9101) with 30 users and 30 tags, and an API token of its admin in token; the wrk
# script "$work/token.lua" sends it.
bench_account() {
  token=$(python3 -c 'import uuid; print(uuid.uuid4())')
  psql -q -v ON_ERROR_STOP=1 "$DRAVIK_PG_URL" <<EOF
DELETE FROM api_auth_tokens WHERE account_id = 9101;
DELETE FROM user_account_role WHERE account_id = 9101;
DELETE FROM users WHERE user_id BETWEEN 9101 AND 9130;
DELETE FROM tag_codes WHERE account_id = 9101;
DELETE FROM accounts WHERE account_id = 9101;
INSERT INTO accounts (account_id, account_name, account_url, status) VALUES (9101, 'Bench', 'bench9101', 'active');
INSERT INTO users (user_id, email, firstname, lastname, password, active, confirmed_on)
  SELECT id, 'bench' || id || '@example.test', 'First' || id, 'Last' || id, 'h', true, now()
  FROM generate_series(9101, 9130) AS id;
INSERT INTO user_account_role (user_id, account_id, role_id)
  SELECT id, 9101, CASE WHEN id = 9101 THEN 1 ELSE 2 END FROM generate_series(9101, 9130) AS id;
INSERT INTO tag_codes (tag_category, tag_value, account_id)
  SELECT 'bench' || (n % 5), 'value' || n, 9101 FROM generate_series(1, 30) AS n;
INSERT INTO api_auth_tokens (auth_token, account_id, role_id, status, user_id, is_account_token)
  VALUES ('$token', 9101, 1, 'active', 9101, false);
EOF
  wrk_script "$work/token.lua" "X-Qorvanta-Auth-Token: $token" "X-Qorvanta-App-Name: bench"
}

# What every benchmark account reached with an API token holds: bench_token makes the token (in
# token), the wrk script "$work/token.lua" that sends it, and get (one request of a route with it);
# inside the fixture's SQL, bench_owner_delete_sql ID removes the owner's rows of account ID (before
# the benchmark's own rows and the account) and bench_owner_insert_sql ID adds the account, its
# owner (user ID) as admin and the token.
bench_token() {
  token=$(python3 -c 'import uuid; print(uuid.uuid4())')
  wrk_script "$work/token.lua" "X-Qorvanta-Auth-Token: $token" "X-Qorvanta-App-Name: bench"
  get() { curl -fsS -o /dev/null -H "X-Qorvanta-Auth-Token: $token" -H "X-Qorvanta-App-Name: bench" "http://127.0.0.1:$api_port$1"; }
}

bench_owner_delete_sql() {
  cat <<SQL
DELETE FROM api_auth_tokens WHERE account_id = $1;
DELETE FROM user_account_role WHERE account_id = $1;
DELETE FROM users WHERE user_id = $1;
SQL
}

bench_owner_insert_sql() {
  cat <<SQL
INSERT INTO accounts (account_id, account_name, account_url, status) VALUES ($1, 'Bench', 'bench$1', 'active');
INSERT INTO users (user_id, email, firstname, lastname, password, active, confirmed_on)
  VALUES ($1, 'bench$1@example.test', 'Bench', 'User', 'h', true, now());
INSERT INTO user_account_role (user_id, account_id, role_id) VALUES ($1, $1, 1);
INSERT INTO api_auth_tokens (auth_token, account_id, role_id, status, user_id, is_account_token)
  VALUES ('$token', $1, 1, 'active', $1, false);
SQL
}

# The rows of an account that holds checks, for its fixture to start clean (after bench_owner_delete_sql
# ID): the metrics, bundles and checks of account ID, its broker groups with their agents, the account.
bench_checks_delete_sql() {
  cat <<SQL
DELETE FROM check_metrics WHERE check_uuid IN (SELECT check_uuid FROM checks WHERE account_id = $1);
DELETE FROM check_bundles WHERE parent_check_id IN (SELECT check_id FROM checks WHERE account_id = $1);
DELETE FROM checks WHERE account_id = $1;
DELETE FROM tavos WHERE tavo_group_id IN (SELECT tavo_group_id FROM tavo_groups WHERE account_id = $1);
DELETE FROM tavo_groups WHERE account_id = $1;
DELETE FROM accounts WHERE account_id = $1;
SQL
}

bench_report() {
  echo "$name: $threads threads, $connections connections, $duration per run, $(nproc) cores"
  printf '%s\n' "${results[@]}"
}

# Writes the statements that one request of the route sends, taken from PostgreSQL's statement log
# after a warm-up request has filled the caches, as a pgbench script of one transaction. Needs the
# caller's get (one request of a route) and pg_log (the server's log file).
bench_capture() {
  local route=$1 out=$2 offset
  get "$route"
  sleep 0.5
  offset=$(stat -c %s "$pg_log")
  get "$route"
  sleep 0.5
  tail -c +"$((offset + 1))" "$pg_log" | python3 "$root/bench/statement_log.py" >"$out"
  echo "$name: $route sends $(grep -c ';$' "$out") statements (in $out, BEGIN and COMMIT included)"
}

# Runs pgbench on a script of one transaction at the benchmark's concurrency, logging every
# transaction, and adds its rate and 99th-percentile latency to the results; pg_tps holds the rate.
pgbench_p99() {
  local label=$1 script=$2 out p99
  mkdir -p "$work/pgbench"
  rm -f "$work"/pgbench/pgbench_log.*
  out=$(cd "$work/pgbench" && pgbench -n -M prepared -c "$connections" -j "$threads" -T "${duration%s}" -l \
          -f "$script" "$DRAVIK_PG_URL" 2>&1)
  pg_tps=$(awk '/^tps = / {print $3; exit}' <<<"$out")
  p99=$(cat "$work"/pgbench/pgbench_log.* | python3 -c '
import sys
v = sorted(int(line.split()[2]) for line in sys.stdin if line.strip())
print(f"{v[int(len(v) * 0.99) - 1] / 1000:.2f}ms" if v else "-")')
  results+=("$(printf '%-38s %12s tx/s    p99 %10s' "$label" "$pg_tps" "$p99")")
}

# Captures the statements that one request of ROUTE sends (after a warm-up request has filled the
# caches), then measures the route with wrk against pgbench running those statements as one
# transaction at the same concurrency, and says whether the route reaches GOAL percent of it.
bench_route_vs_pgbench() { # route sql-file goal-percent
  local route=$1 sql=$2 goal=$3 database
  database=$(psql -Atq "$DRAVIK_PG_URL" -c 'SELECT current_database()')
  psql -q "$DRAVIK_PG_URL" -c "ALTER DATABASE \"$database\" SET log_statement = 'all'"
  start_dravik
  bench_capture "$route" "$sql"
  psql -q "$DRAVIK_PG_URL" -c "ALTER DATABASE \"$database\" RESET log_statement"
  if [ -n "${KEEP_SCRIPTS:-}" ]; then cp "$sql" "$KEEP_SCRIPTS"/; fi

  start_dravik "QORVANTA_DB_MAX_CONNECTIONS=$connections"
  timeout 60 wrk -t"$threads" -c"$connections" -d2s -s "$work/token.lua" "http://127.0.0.1:$api_port$route" >/dev/null
  wrk_run "GET $route, API token" "http://127.0.0.1:$api_port$route" "$work/token.lua"
  pgbench_p99 "pgbench, the statements of GET ${route%%\?*}" "$sql"

  bench_report
  python3 - "${rates[0]}" "$pg_tps" "$name" "GET $route" "$goal" <<'EOF'
import sys
rate, base = (float(x) for x in sys.argv[1:3])
name, what, goal = sys.argv[3], sys.argv[4], float(sys.argv[5])
share = rate / base * 100
print(f"{name}: {what} vs pgbench: {share:.0f}% of its baseline (goal {goal:.0f}%): {'met' if share >= goal else 'NOT met'}")
EOF
}
