#!/usr/bin/env bash
# System calls, futex calls and context switches per request: wrk drives each route of
# bench/resource_load.sh against a release build of dravik over the real PostgreSQL and memcached
# while `perf stat` counts the server's system calls (`strace -c -f` where perf cannot count
# them), and nginx answering a fixed 200 with 2 workers stands beside GET "/health". The counts
# hold for every thread of the server, its idle timers included; divided by the requests wrk
# completed in the same run, as is the server's processor time (user and system). Everything listens on 127.0.0.1 only; each run lasts DURATION.
#
#   bench/syscalls.sh
#   DURATION=20s CONNECTIONS=64 THREADS=4 bench/syscalls.sh
#   ROUTES="/health /account/current" bench/syscalls.sh      # only these routes
#   SETTINGS="QORVANTA_SERVICE_API_SERVER_WORKERS=8" bench/syscalls.sh
#
# Goals: GET /health at most 6 system calls and 2 futex calls per request, GET /account/current
# at most 30 system calls per request. System calls per request depend little on how busy the
# machine is, rates much more: the load average is printed with each run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=syscalls
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

bench_install wrk wrk psql postgresql-client nginx nginx-light perf linux-perf strace strace
bench_begin
bench_services
bench_account

counter=perf
perf stat -e raw_syscalls:sys_enter,syscalls:sys_enter_futex -o /dev/null -- true 2>/dev/null || counter=strace

# SETTINGS: more VAR=value settings of the server, e.g. QORVANTA_SERVICE_API_SERVER_WORKERS=8.
# shellcheck disable=SC2086
start_dravik "QORVANTA_DB_MAX_CONNECTIONS=$connections" ${SETTINGS:-}
start_nginx
routes=${ROUTES:-"/health /account/current /user?size=20 /tag?size=20"}
# A short untimed run per route, so that the counted runs find the database and memcache
# connections open and their statements prepared.
for route in $routes; do
  timeout 60 wrk -t"$threads" -c"$connections" -d2s -s "$work/token.lua" "http://127.0.0.1:$api_port$route" >/dev/null
done
timeout 60 wrk -t"$threads" -c"$connections" -d2s "http://127.0.0.1:$nginx_port/health" >/dev/null

# The processes of a server: the process itself and its direct children (nginx's workers).
server_pids() { { echo "$1"; pgrep -P "$1" || true; } | paste -sd, -; }

# Starts counting the system calls of the processes (a comma list) into the file.
count_start() {
  local pids=$1 out=$2
  if [ "$counter" = perf ]; then
    perf stat -x, -e raw_syscalls:sys_enter,syscalls:sys_enter_futex,context-switches -p "$pids" -o "$out" \
      2>"$out.err" &
  else
    local args=()
    for pid in ${pids//,/ }; do args+=(-p "$pid"); done
    strace -c -f -o "$out" "${args[@]}" 2>"$out.err" &
  fi
  count_pid=$!
  sleep 0.5
}

# Stops counting (in this shell, which alone can wait for the counter).
count_stop() {
  kill -INT "$count_pid" 2>/dev/null || true
  wait "$count_pid" 2>/dev/null || true
}

# Prints "system-calls futex-calls context-switches" from the file (the last "-" under strace).
count_read() {
  local out=$1
  if [ "$counter" = perf ]; then
    awk -F, '$3 == "raw_syscalls:sys_enter" {s=$1} $3 == "syscalls:sys_enter_futex" {f=$1}
             $3 == "context-switches" {c=$1} END {print s+0, f+0, c+0}' "$out"
  else
    awk '$NF == "total" {s=$(NF-2)} $NF == "futex" {f=$(NF-2)} END {print s+0, f+0, "-"}' "$out"
  fi
}

# The processes' user and system time so far, in clock ticks (a comma list of pids).
cpu_ticks() {
  local total=0 pid
  for pid in ${1//,/ }; do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

rows=()
measure() {
  local label=$1 url=$2 pids=$3 script=${4:-}
  local args=(-t"$threads" -c"$connections" -d"$duration" --latency --timeout 5s)
  [ -n "$script" ] && args+=(-s "$script")
  local load out requests rps p99 errors counts
  load=$(cut -d' ' -f1 /proc/loadavg)
  count_start "$pids" "$work/count.txt"
  local ticks
  ticks=$(cpu_ticks "$pids")
  out=$(timeout 300 wrk "${args[@]}" "$url")
  ticks=$(($(cpu_ticks "$pids") - ticks))
  count_stop
  counts=$(count_read "$work/count.txt")
  if [ "${counts%% *}" = 0 ]; then
    echo "$name: nothing counted for $label:" >&2
    cat "$work/count.txt" "$work/count.txt.err" >&2
  fi
  requests=$(awk '/ requests in / {print $1; exit}' <<<"$out")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  rows+=("$(python3 - "$label" "$requests" "$rps" "$p99" "${errors:-0}" "$load" "$ticks" "$(getconf CLK_TCK)" $counts <<'EOF'
import sys
label, requests, rps, p99, errors, load, ticks, hz, calls, futex, switches = sys.argv[1:12]
n = max(int(requests), 1)
per = lambda x: "-" if x == "-" else f"{int(x) / n:.1f}"
cpu = f"{int(ticks) / int(hz) / n * 1e6:.0f}"
print(f"| {label} | {float(rps):,.0f} | {p99} | {per(calls)} | {per(futex)} | {per(switches)} | {cpu} | {errors} | {load} |")
EOF
)")
}

measure "nginx fixed 200, 2 workers" "http://127.0.0.1:$nginx_port/health" "$(server_pids "$nginx_pid")"
for route in $routes; do
  measure "GET $route" "http://127.0.0.1:$api_port$route" "$dravik_pid" "$work/token.lua"
done

echo "$name: $threads threads, $connections connections, $duration per run, $(nproc) cores, counted by $counter"
echo "| route | req/s | p99 | system calls / request | futex calls / request | context switches / request | server CPU us / request | non-2xx/3xx | load average |"
echo "|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
