#!/usr/bin/env bash
# scripts/run as a new user meets it, on an already-built binary (the first argument): it answers
# GET /health on loopback only, its printed curl command reads the local account, a second start
# on the same ports fails with the reason on standard error, and SIGINT leaves neither the server
# nor the PostgreSQL and memcached it started behind. A start against an unreachable database
# exits non-zero with the reason on standard error.
set -uo pipefail
binary=${1:?usage: run_command_test.sh DRAVIK_BINARY}
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/dravik-run-test.XXXXXX)
failures=0
runs=()

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Whatever a failed check left running is stopped through the run command's own signal path.
finish() {
  local pid
  for pid in "${runs[@]}"; do
    kill -INT "$pid" 2>/dev/null && wait_gone 60 "$pid"
  done
  rm -rf "$work"
}
trap finish EXIT

port_open() { (exec 3<>"/dev/tcp/$2/$1") 2>/dev/null; }

# Below the kernel's range of ephemeral ports, as scripts/services picks them: the suites beside
# this one open many outgoing connections, and one of those could take a port in that range
# between its choice and the server's bind.
free_port() {
  local p low high
  read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || { low=32768; high=60999; }
  for _ in $(seq 1 200); do
    if ((low > 12000)); then p=$((10000 + RANDOM % (low - 10000))); else p=$((high + 1 + RANDOM % (65535 - high))); fi
    if ! port_open "$p" 127.0.0.1 && ! grep -qx "$p" "$work/ports" 2>/dev/null; then
      echo "$p" >>"$work/ports"
      echo "$p"
      return 0
    fi
  done
  return 1
}

wait_gone() { # seconds pid
  local deadline=$((SECONDS + $1))
  while kill -0 "$2" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# Starts scripts/run in the background with its output in $work/<name>.out and .err; the extra
# arguments are settings (NAME=value).
start_run() { # name settings...
  local name=$1
  shift
  env DRAVIK_BINARY="$binary" QORVANTA_SERVICE_API_LOG_FILE="$work/$name/dravik.log" \
    QORVANTA_SERVICE_API_STATS_FILE="$work/$name/stats.json" "$@" \
    "$root/scripts/run" >"$work/$name.out" 2>"$work/$name.err" </dev/null &
  run_pid=$!
  runs+=("$run_pid")
}

# Sets `status` to the exit status of a run that must end within the time; -1 if it does not.
run_status() { # seconds pid
  status=-1
  wait_gone "$1" "$2" || return 0
  status=0
  wait "$2" || status=$?
}

show() { # name
  echo "--- $1 standard output:" >&2
  cat "$work/$1.out" >&2
  echo "--- $1 standard error:" >&2
  cat "$work/$1.err" >&2
}

# The ports are free when picked, but a suite running beside this one may take one before the
# server binds it: a first start that fails on a port in use is tried again on fresh ports.
for attempt in 1 2 3; do
  public=$(free_port)
  internal=$(free_port)
  proxy=$(free_port)
  listeners=(QORVANTA_SERVICE_API_SERVER_ADDRESS="127.0.0.1:$public"
    QORVANTA_SERVICE_API_SERVER_INTERNAL="127.0.0.1:$internal"
    QORVANTA_SERVICE_API_PROXY_LUMBRA_ADDRESS="127.0.0.1:$proxy")

  # --- A start, the printed curl, a refused second start, Ctrl-C ------------------------------

  start_run first "${listeners[@]}"
  first=$run_pid
  deadline=$((SECONDS + 240))
  until grep -q '^  curl ' "$work/first.out"; do
    if ! kill -0 "$first" 2>/dev/null || ((SECONDS > deadline)); then break; fi
    sleep 0.5
  done
  grep -q '^  curl ' "$work/first.out" && break
  if ((attempt < 3)) && ! kill -0 "$first" 2>/dev/null && grep -qi 'in use' "$work/first.err"; then
    echo "a listener port was taken before the server bound it; trying fresh ports" >&2
    continue
  fi
  show first
  fail "scripts/run printed no curl command"
  exit 1
done

health=$(curl -sS -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$public/health")
[ "$health" = 200 ] || fail "GET /health answered $health"

# Listeners face loopback only.
for address in $(hostname -I 2>/dev/null); do
  case "$address" in 127.* | *:*) continue ;; esac
  for port in "$public" "$internal" "$proxy"; do
    if port_open "$port" "$address"; then fail "a listener answers on $address:$port"; fi
  done
done

command=$(grep -m1 '^  curl ' "$work/first.out")
code=$(bash -c "$command -sS --max-time 10 -o '$work/account.json' -w '%{http_code}'")
[ "$code" = 200 ] || fail "the printed curl answered $code: $(cat "$work/account.json")"
grep -q '^{.*"_cid":"/account/[0-9][0-9]*".*"name":"Local".*}$' "$work/account.json" ||
  fail "the printed curl did not read the local account: $(cat "$work/account.json")"

server=$(sed -n 's/^dravik (pid \([0-9]*\)) is ready.*/\1/p' "$work/first.out")
state=$(sed -n 's/^  services. state *//p' "$work/first.out")
[ -n "$server" ] && [ -d "$state" ] || { show first; fail "no server pid or services' directory printed"; exit 1; }
pids=("$server" "$(head -1 "$state/pg/data/postmaster.pid")")
mapfile -t -O 2 pids <"$state/pids"
# shellcheck disable=SC1091
ports=("$public" "$internal" "$proxy" "$(source "$state/env"; echo "$DRAVIK_PG_PORT")")
for server_address in $(source "$state/env"; echo "${DRAVIK_TEST_MEMCACHE//,/ }"); do ports+=("${server_address##*:}"); done
((${#pids[@]} == 4)) || fail "expected the server, PostgreSQL and two memcached, found pids ${pids[*]}"
for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null || fail "process $pid is not running"; done

# A second start on the same listener ports fails with the reason.
start_run second "${listeners[@]}"
run_status 240 "$run_pid"
if ((status == 0 || status == -1)); then fail "a start on ports in use ended with status $status"; fi
grep -q "127.0.0.1:$public" "$work/second.err" && grep -qi 'in use' "$work/second.err" ||
  { show second; fail "a start on ports in use gave no reason on standard error"; }

kill -INT "$first"
run_status 120 "$first"
((status == 0)) || { show first; fail "scripts/run ended with status $status after SIGINT"; }
# A killed process lingers until its new parent reaps it.
for pid in "${pids[@]}"; do wait_gone 15 "$pid" || fail "process $pid is still running after SIGINT"; done
for port in "${ports[@]}"; do
  if port_open "$port" 127.0.0.1; then fail "port $port is still open after SIGINT"; fi
done
[ ! -e "$state" ] || fail "the services' directory $state is still there"

# --- A database that does not answer ------------------------------------------------------------

closed=$(free_port)
start_run unreachable "${listeners[@]}" \
  QORVANTA_DB_CONNECTION="postgres://postgres@127.0.0.1:$closed/dravik?sslmode=disable&connect_timeout=2"
run_status 240 "$run_pid"
if ((status == 0 || status == -1)); then fail "a start without a database ended with status $status"; fi
grep -q '\[ERROR\]' "$work/unreachable.err" && grep -q "$closed" "$work/unreachable.err" ||
  { show unreachable; fail "a start without a database gave no reason on standard error"; }
state=$(sed -n 's/^  services. state *//p' "$work/unreachable.out")
[ -n "$state" ] && [ ! -e "$state" ] || fail "the services of the failed start were not stopped ($state)"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "scripts/run smoke test passed"
