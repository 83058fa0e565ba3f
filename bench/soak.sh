#!/usr/bin/env bash
# Soak of a release build of dravik over the real PostgreSQL and memcached: wrk at about 80% of the
# measured peak rate on GET "/health", GET "/account/current" and GET "/user?size=20" together (one
# request of each in turn on every connection), for SOAK seconds. Reports the errors (goal 0), the
# resident memory at the start, after one minute and at the end (goal: under 5% growth after the
# first minute), and the resident memory idle and with 1,000 open connections (goals 50 MB and
# 200 MB).
#
#   bench/soak.sh                               # ten minutes
#   SOAK=120 bench/soak.sh                      # a short run
#   DRAVIK_BINARY=$PWD/build/sanitize/cmd/dravik/dravik SOAK=120 bench/soak.sh   # leaks under load
#   DRAVIK_BINARY=$PWD/build/tsan/cmd/dravik/dravik SOAK=60 bench/soak.sh        # data races under load
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=soak
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

soak=${SOAK:-600}
share=${SHARE:-80}
peak_duration=${PEAK_DURATION:-10s}

bench_install wrk wrk psql postgresql-client
bench_begin
bench_services
bench_account

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$dravik_pid/status"; }
mb() { awk -v kb="$1" 'BEGIN {printf "%.1f MB", kb / 1024}'; }

# The three routes in turn; with a rate, each connection waits between its requests so that all
# of them together send about that many per second.
mixed_script() { # file [rate]
  local file=$1 rate=${2:-}
  cat >"$file" <<LUA
wrk.headers["X-Qorvanta-Auth-Token"] = "$token"
wrk.headers["X-Qorvanta-App-Name"] = "soak"
local paths = {"/health", "/account/current", "/user?size=20"}
local n = 0
request = function()
  n = n % #paths + 1
  return wrk.format("GET", paths[n])
end
LUA
  if [ -n "$rate" ]; then
    awk -v c="$connections" -v r="$rate" 'BEGIN {printf "delay = function() return %d end\n", c * 1000 / r}' >>"$file"
  fi
}

errors_of() { # wrk output
  awk '/Non-2xx or 3xx responses:/ {n += $5} /Socket errors:/ {gsub(",", ""); n += $4 + $6 + $8 + $10} END {print n + 0}' <<<"$1"
}

start_dravik "QORVANTA_DB_MAX_CONNECTIONS=$connections"
url="http://127.0.0.1:$api_port"
curl -fsS -o /dev/null -H "X-Qorvanta-Auth-Token: $token" -H "X-Qorvanta-App-Name: soak" "$url/user?size=20"
idle_kb=$(rss_kb)

# --- 1,000 open connections, each with a request begun, so no idle time-out closes them -----------
python3 - "$api_port" "$work/held" <<'PY' &
import socket, sys, time
held = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")
    held.append(s)
open(sys.argv[2], "w").write(str(len(held)))
time.sleep(3)
PY
holder=$!
for _ in $(seq 1 300); do [ -s "$work/held" ] && break; sleep 0.1; done
sleep 0.5
open_kb=$(rss_kb)
held=$(cat "$work/held" 2>/dev/null || echo 0)
wait "$holder" || true

# --- the peak rate of the mix, then the soak at a share of it ----------------------------------------
mixed_script "$work/peak.lua"
timeout 120 wrk -t"$threads" -c"$connections" -d2s -s "$work/peak.lua" "$url" >/dev/null
out=$(timeout 300 wrk -t"$threads" -c"$connections" -d"$peak_duration" -s "$work/peak.lua" "$url")
peak=$(awk '/^Requests\/sec:/ {printf "%d", $2}' <<<"$out")
rate=$((peak * share / 100))
((rate > 0)) || { echo "$name: no peak rate measured:" >&2; echo "$out" >&2; exit 1; }
mixed_script "$work/soak.lua" "$rate"

start_kb=$(rss_kb)
timeout $((soak + 120)) wrk -t"$threads" -c"$connections" -d"${soak}s" --latency --timeout 5s -s "$work/soak.lua" "$url" \
  >"$work/soak.out" &
wrk_pid=$!
minute_kb=""
elapsed=0
while kill -0 "$wrk_pid" 2>/dev/null; do
  sleep 5
  elapsed=$((elapsed + 5))
  if [ -z "$minute_kb" ] && ((elapsed >= 60)); then minute_kb=$(rss_kb); fi
  kill -0 "$dravik_pid" 2>/dev/null || { echo "$name: the server ended during the soak" >&2; exit 1; }
done
wait "$wrk_pid"
end_kb=$(rss_kb)
out=$(cat "$work/soak.out")
errors=$(errors_of "$out")
achieved=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
minute_kb=${minute_kb:-$end_kb}

echo "$name: $threads threads, $connections connections, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "binary                 $binary"
echo "peak rate of the mix   $peak req/s ($peak_duration)"
echo "soak                   ${soak}s at $rate req/s asked, $achieved req/s done, p99 $p99"
echo "errors                 $errors (goal 0)"
echo "memory idle            $(mb "$idle_kb") (goal at most 50 MB)"
echo "memory, $held open      $(mb "$open_kb") (goal at most 200 MB with 1,000)"
echo "memory at soak start   $(mb "$start_kb")"
echo "memory after 1 minute  $(mb "$minute_kb")"
echo "memory at the end      $(mb "$end_kb")"
awk -v a="$minute_kb" -v b="$end_kb" 'BEGIN {printf "growth after minute 1  %.1f%% (goal under 5%%)\n", (b - a) * 100 / a}'
grep -i 'leak\|runtime error\|ERROR: AddressSanitizer\|WARNING: ThreadSanitizer' "$work/dravik.out" | head -20 || true
