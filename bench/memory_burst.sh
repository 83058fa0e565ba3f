#!/usr/bin/env bash
# Whether the server gives back the memory of a burst of large answers, and what it costs the hot
# path: against a release build of dravik over the real PostgreSQL and memcached, one account with
# CONTACT_GROUPS active contact groups (GET "/account/current" lists them all: some 3 MB with 160,000),
# 100 checks and an API token.
#   1. GET "/health" (beside nginx answering a fixed 200 with 2 workers) and GET "/check?size=100"
#      (an answer of some 60 KB) under wrk, with `perf stat` counting the server's system calls,
#      futex, madvise and munmap calls per request, and its processor time per request.
#   2. The burst: GET "/account/current" from 16 connections for BURST, resident memory sampled
#      every 0.2 s; then the server left idle. Reports resident memory at the start (before the
#      burst), its peak, and 10 s after the burst (goal: within 32 MB of the start), and the
#      server's processor time per GET "/account/current".
# Everything listens on 127.0.0.1 only; each wrk run is bounded in time.
#
#   bench/memory_burst.sh
#   CONTACT_GROUPS=260000 BURST=60s bench/memory_burst.sh
#   SETTINGS="LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2 MALLOC_CONF=background_thread:true" bench/memory_burst.sh
#   SETTINGS="QORVANTA_SERVICE_API_SERVER_MEMORY_RETURN=0" bench/memory_burst.sh   # without giving memory back
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=memory_burst
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

groups=${CONTACT_GROUPS:-160000}
burst=${BURST:-30s}
after=${AFTER:-10}

bench_install wrk wrk psql postgresql-client nginx nginx-light perf linux-perf
bench_begin
bench_services

counting=1
perf stat -e raw_syscalls:sys_enter,syscalls:sys_enter_madvise,syscalls:sys_enter_munmap -o /dev/null -- true \
  2>/dev/null || counting=0

account=9310
bench_token
psql -q -v ON_ERROR_STOP=1 "$DRAVIK_PG_URL" <<EOF
BEGIN;
SET CONSTRAINTS ALL DEFERRED;
$(bench_owner_delete_sql $account)
DELETE FROM contact_groups WHERE account_id = $account;
$(bench_checks_delete_sql $account)
$(bench_owner_insert_sql $account)
-- Ids of their own, so that every run answers the same bytes.
INSERT INTO contact_groups (contact_group_id, name, account_id, active, last_modified_by, tags)
  SELECT 20000000 + n, 'group ' || n, $account, true, $account, ARRAY['bench'] FROM generate_series(1, $groups) AS n;
INSERT INTO tavo_groups (name, account_id, active) VALUES ('bench-group', $account, true);
INSERT INTO tavos (tavo_group_id, name, cn, status, ipaddress, port)
  SELECT tavo_group_id, 'agent', 'bench$account-' || tavo_group_id, 'active', '10.1.0.1', 43191
  FROM tavo_groups WHERE account_id = $account;
INSERT INTO checks (account_id, tavo_id, check_module, target, active, status, current_definition, metric_limit)
  SELECT $account, t.tavo_id, 'http', 'host' || n || '.example.test', true, 'active',
         ('<check><attributes><name>c' || n || '</name></attributes></check>')::xml, 0
  FROM generate_series(1, 100) AS n, tavos t JOIN tavo_groups g USING (tavo_group_id) WHERE g.account_id = $account;
INSERT INTO check_bundles (display_name, parent_check_id, status, tags)
  SELECT 'bundle ' || check_id, check_id, 'active', '{bench:yes}' FROM checks WHERE account_id = $account;
UPDATE checks c SET check_bundle_id = b.check_bundle_id FROM check_bundles b
  WHERE b.parent_check_id = c.check_id AND c.account_id = $account;
COMMIT;
ANALYZE contact_groups;
ANALYZE checks;
EOF

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$dravik_pid/status"; }
mb() { awk -v kb="$1" 'BEGIN {printf "%.1f MB", kb / 1024}'; }
cpu_ticks() {
  local total=0 pid
  for pid in ${1//,/ }; do total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0))); done
  echo "$total"
}

# SETTINGS: more VAR=value settings of the server (an allocator to preload, say).
# shellcheck disable=SC2086
start_dravik "QORVANTA_DB_MAX_CONNECTIONS=$connections" ${SETTINGS:-}
start_nginx
url="http://127.0.0.1:$api_port"
for route in /health "/check?size=100"; do
  timeout 60 wrk -t"$threads" -c"$connections" -d2s -s "$work/token.lua" "$url$route" >/dev/null
done
timeout 60 wrk -t"$threads" -c"$connections" -d2s "http://127.0.0.1:$nginx_port/health" >/dev/null

rows=()
measure() { # label url pids [script]
  local label=$1 target=$2 pids=$3 script=${4:-}
  local args=(-t"$threads" -c"$connections" -d"$duration" --latency --timeout 5s) counts="- - - -" count_pid out ticks
  [ -n "$script" ] && args+=(-s "$script")
  if ((counting)); then
    perf stat -x, -e raw_syscalls:sys_enter,syscalls:sys_enter_futex,syscalls:sys_enter_madvise,syscalls:sys_enter_munmap \
      -p "$pids" -o "$work/count.txt" 2>/dev/null &
    count_pid=$!
    sleep 0.3
  fi
  ticks=$(cpu_ticks "$pids")
  out=$(timeout 300 wrk "${args[@]}" "$target")
  ticks=$(($(cpu_ticks "$pids") - ticks))
  if ((counting)); then
    kill -INT "$count_pid" 2>/dev/null || true
    wait "$count_pid" 2>/dev/null || true
    counts=$(awk -F, '$3 == "raw_syscalls:sys_enter" {s=$1} $3 == "syscalls:sys_enter_futex" {f=$1}
                     $3 == "syscalls:sys_enter_madvise" {m=$1} $3 == "syscalls:sys_enter_munmap" {u=$1}
                     END {print s+0, f+0, m+0, u+0}' "$work/count.txt")
  fi
  # shellcheck disable=SC2086
  rows+=("$(python3 - "$label" "$(awk '/ requests in / {print $1; exit}' <<<"$out")" \
    "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" "$(awk '$1 == "99%" {print $2}' <<<"$out")" \
    "$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")" "$ticks" "$(getconf CLK_TCK)" $counts <<'EOF'
import sys
label, requests, rps, p99, errors, ticks, hz, calls, futex, madvise, munmap = sys.argv[1:12]
n = max(int(requests), 1)
per = lambda x: "-" if x == "-" else f"{int(x) / n:.2f}"
print(f"| {label} | {float(rps):,.0f} | {p99} | {per(calls)} | {per(futex)} | {per(madvise)} | {per(munmap)} | "
      f"{int(ticks) / int(hz) / n * 1e6:.0f} | {errors or 0} |")
EOF
)")
  last_rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
}

measure "nginx fixed 200, 2 workers" "http://127.0.0.1:$nginx_port/health" "$({ echo "$nginx_pid"; pgrep -P "$nginx_pid"; } | paste -sd, -)"
nginx_rate=$last_rate
measure "GET /health" "$url/health" "$dravik_pid" "$work/token.lua"
health_rate=$last_rate
measure "GET /check?size=100" "$url/check?size=100" "$dravik_pid" "$work/token.lua"
check_bytes=$(curl -fsS -H "X-Qorvanta-Auth-Token: $token" -H "X-Qorvanta-App-Name: bench" "$url/check?size=100" | wc -c)
account_bytes=$(curl -fsS -H "X-Qorvanta-Auth-Token: $token" -H "X-Qorvanta-App-Name: bench" "$url/account/current" | wc -c)

# --- the burst --------------------------------------------------------------------------------------
sleep 2
start_kb=$(rss_kb)
peak_kb=$start_kb
ticks=$(cpu_ticks "$dravik_pid")
timeout 600 wrk -t4 -c16 -d"$burst" --timeout 30s -s "$work/token.lua" "$url/account/current" >"$work/burst.out" &
wrk_pid=$!
while kill -0 "$wrk_pid" 2>/dev/null; do
  kb=$(rss_kb)
  ((kb > peak_kb)) && peak_kb=$kb
  sleep 0.2
done
wait "$wrk_pid"
ticks=$(($(cpu_ticks "$dravik_pid") - ticks))
burst_requests=$(awk '/ requests in / {print $1; exit}' "$work/burst.out")
burst_errors=$(awk '/Non-2xx or 3xx responses:/ {print $5}' "$work/burst.out")
samples=()
for second in $(seq 1 "$after"); do
  sleep 1
  samples+=("$(rss_kb)")
done
after_kb=${samples[-1]}

echo "$name: $threads threads, $connections connections, $duration per run, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "binary: $binary ${SETTINGS:-}"
echo "| route | req/s | p99 | system calls / request | futex / request | madvise / request | munmap / request | server CPU us / request | non-2xx/3xx |"
echo "|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
awk -v d="$health_rate" -v n="$nginx_rate" 'BEGIN {printf "GET /health at %.2f of nginx\n", d / n}'
echo "answers: GET /check?size=100 $check_bytes bytes, GET /account/current $account_bytes bytes ($groups contact groups)"
echo "burst: GET /account/current, 16 connections, $burst: $burst_requests answers, ${burst_errors:-0} non-2xx/3xx"
awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v n="$burst_requests" \
  'BEGIN {printf "server CPU per GET /account/current  %.1f ms\n", t / hz / (n > 0 ? n : 1) * 1000}'
echo "memory at the start                 $(mb "$start_kb")"
echo "memory at the peak                  $(mb "$peak_kb")"
echo "memory each second after the burst  $(for kb in "${samples[@]}"; do awk -v kb="$kb" 'BEGIN {printf "%.0f ", kb / 1024}'; done)MB"
echo "memory ${after} s after the burst      $(mb "$after_kb")"
awk -v a="$start_kb" -v b="$after_kb" 'BEGIN {d = (b - a) / 1024; printf "after the burst - start             %.1f MB (goal at most 32 MB): %s\n", d, d <= 32 ? "met" : "NOT met"}'
