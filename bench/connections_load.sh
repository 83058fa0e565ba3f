#!/usr/bin/env bash
# How the authenticated reads scale with callers: wrk drives GET "/health" (no authentication), GET
# "/echo/redirect" and GET "/account/current" (both with an API token whose cache record is in
# memcache) at 16, 64 and 256 connections, one server for the whole run, against a release build
# of dravik over the real PostgreSQL and memcached. Beside each run `perf stat` counts the server's
# system calls, futex calls and context switches per request (where perf may count them): a lock
# that every request takes shows there as futex calls and switches that grow with the connections,
# long before the rate says so on a busy machine. Everything listens on 127.0.0.1 only; each run
# lasts DURATION.
#
#   bench/connections_load.sh
#   DURATION=20s LEVELS="16 64 256" THREADS=4 bench/connections_load.sh
#
# Goals: the rate of "/account/current" grows from 16 to 64 connections (until the server or
# PostgreSQL is processor-bound), and reaches at least 0.6 of "/echo/redirect" at 64 connections.
# Rates depend on how busy the machine is: the load average is printed with each run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=connections_load
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

levels=${LEVELS:-"16 64 256"}
bench_install wrk wrk psql postgresql-client perf linux-perf
bench_begin
bench_services
bench_account

counting=1
perf stat -e raw_syscalls:sys_enter,syscalls:sys_enter_futex -o /dev/null -- true 2>/dev/null || counting=0

# As many database connections as the server runs handlers at once (its 64 workers).
start_dravik "QORVANTA_DB_MAX_CONNECTIONS=64"
routes=("/health" "/echo/redirect" "/account/current")
for route in "${routes[@]}"; do
  timeout 60 wrk -t"$threads" -c64 -d2s -s "$work/token.lua" "http://127.0.0.1:$api_port$route" >/dev/null
done

rows=()
declare -A rate
measure() {
  local route=$1 level=$2 load out requests rps p99 errors counts="- - -"
  local args=(-t"$threads" -c"$level" -d"$duration" --latency --timeout 5s -s "$work/token.lua")
  load=$(cut -d' ' -f1 /proc/loadavg)
  if ((counting)); then
    perf stat -x, -e raw_syscalls:sys_enter,syscalls:sys_enter_futex,context-switches -p "$dravik_pid" \
      -o "$work/count.txt" 2>/dev/null &
    local count_pid=$!
    sleep 0.3
  fi
  out=$(timeout 300 wrk "${args[@]}" "http://127.0.0.1:$api_port$route")
  if ((counting)); then
    kill -INT "$count_pid" 2>/dev/null || true
    wait "$count_pid" 2>/dev/null || true
    counts=$(awk -F, '$3 == "raw_syscalls:sys_enter" {s=$1} $3 == "syscalls:sys_enter_futex" {f=$1}
                     $3 == "context-switches" {c=$1} END {print s+0, f+0, c+0}' "$work/count.txt")
  fi
  requests=$(awk '/ requests in / {print $1; exit}' <<<"$out")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  rate[$route/$level]=$rps
  # shellcheck disable=SC2086
  rows+=("$(python3 - "GET $route" "$level" "$requests" "$rps" "$p99" "${errors:-0}" "$load" $counts <<'EOF'
import sys
label, level, requests, rps, p99, errors, load, calls, futex, switches = sys.argv[1:11]
n = max(int(requests), 1)
per = lambda x: "-" if x == "-" else f"{int(x) / n:.1f}"
print(f"| {label} | {level} | {float(rps):,.0f} | {p99} | {per(calls)} | {per(futex)} | {per(switches)} | {errors} | {load} |")
EOF
)")
}

for level in $levels; do
  for route in "${routes[@]}"; do
    measure "$route" "$level"
  done
done

echo "$name: $threads wrk threads, $duration per run, $(nproc) cores"
echo "| route | connections | req/s | p99 | system calls / request | futex calls / request | context switches / request | non-2xx/3xx | load average |"
echo "|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"

summary=()
for level in $levels; do summary+=("$level" "${rate[/echo/redirect/$level]}" "${rate[/account/current/$level]}"); done
python3 - "$name" "${summary[@]}" <<'EOF'
import sys
name, rest = sys.argv[1], sys.argv[2:]
levels = {int(rest[i]): (float(rest[i + 1]), float(rest[i + 2])) for i in range(0, len(rest), 3)}
for level, (echo, account) in sorted(levels.items()):
    print(f"{name}: {level} connections: GET /account/current at {account / echo:.2f} of GET /echo/redirect")
if 64 in levels:
    echo, account = levels[64]
    share = account / echo
    print(f"{name}: GET /account/current at 64 connections {share:.2f} of echo (goal 0.60): {'met' if share >= 0.6 else 'NOT met'}")
if 16 in levels and 64 in levels:
    grew = levels[64][1] / levels[16][1]
    print(f"{name}: GET /account/current from 16 to 64 connections: x{grew:.2f}")
EOF
