#!/usr/bin/env bash
# GET "/health" beside hostile callers: while HOSTILE loops (default 6) each connect, send an
# authenticated GET "/user?size=20" and reset the connection at once (the answer's work is done for
# nobody), wrk measures "/health" on 4 kept-alive connections. Goal: /health p99 at most 10 ms.
# The same wrk run without the hostile loops comes first, as the reference. Loopback only.
#
#   bench/hostile_health.sh
#   DURATION=20s HOSTILE=12 bench/hostile_health.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=hostile_health
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

hostile=${HOSTILE:-6}
bench_install wrk wrk psql postgresql-client
bench_begin
bench_services
bench_account
start_dravik
curl -fsS -o /dev/null -H "X-Qorvanta-Auth-Token: $token" -H "X-Qorvanta-App-Name: bench" \
  "http://127.0.0.1:$api_port/user?size=20"

health_run() {
  local label=$1 out p50 p99
  out=$(timeout 120 wrk -t2 -c4 -d"$duration" --latency --timeout 5s "http://127.0.0.1:$api_port/health")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  results+=("$(printf '%-44s %10s req/s   p50 %9s   p99 %9s' "$label" \
    "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" "$p50" "$p99")")
  last_p99=$p99
}

health_run "GET /health alone"

# Each loop: connect, send the request, reset (SO_LINGER 0), for as long as the run lasts.
cat >"$work/hostile.py" <<PY
import socket, struct, time
end = time.time() + float("${duration%s}") + 1
request = (b"GET /user?size=20 HTTP/1.1\r\nHost: bench\r\nX-Qorvanta-Auth-Token: $token\r\n"
           b"X-Qorvanta-App-Name: bench\r\n\r\n")
while time.time() < end:
    s = socket.create_connection(("127.0.0.1", $api_port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.sendall(request)
    s.close()
PY
for _ in $(seq 1 "$hostile"); do
  python3 "$work/hostile.py" &
  pids+=("$!")
done
sleep 1
# Where a slow answer waited, when perf may trace the scheduler: the server's I/O threads
# ("dravik-io") or wrk's own threads, each waiting for a processor after a wake-up (the scheduling
# delay), recorded over 4 s in the middle of the run.
if command -v perf >/dev/null 2>&1; then
  (sleep 3; perf sched record -o "$work/sched.data" -- sleep 4 >/dev/null 2>&1 || true) &
  sched_pid=$!
fi
health_run "GET /health beside $hostile resetting callers"
if [ -n "${sched_pid:-}" ]; then
  wait "$sched_pid"
  perf sched timehist -i "$work/sched.data" 2>/dev/null | python3 -c '
import re, sys
delays = {"dravik-io": [], "wrk": []}
row = re.compile(r"^\s*[\d.]+\s+\[\d+\]\s+(.+?)\[\d+/\d+\]\s+[\d.]+\s+([\d.]+)\s+[\d.]+")
for line in sys.stdin:
    m = row.match(line)
    if m and m.group(1).strip() in delays:
        delays[m.group(1).strip()].append(float(m.group(2)))
for name, d in delays.items():
    if not d:
        continue
    d.sort()
    pick = lambda p: d[min(len(d) - 1, int(len(d) * p))]
    print(f"hostile_health: scheduling delay of {name} threads: p50 {pick(.5):.3f} ms, p99 {pick(.99):.3f} ms, "
          f"p99.9 {pick(.999):.3f} ms, max {d[-1]:.3f} ms, over 1 ms {sum(x > 1 for x in d)} of {len(d)}")
' || true
fi

bench_report
python3 - "$last_p99" <<'PY'
import re, sys
value, unit = re.fullmatch(r"([\d.]+)(us|ms|s)", sys.argv[1]).groups()
ms = float(value) * {"us": 0.001, "ms": 1, "s": 1000}[unit]
print(f"hostile_health: GET /health p99 beside hostile callers {ms:.2f} ms (goal 10 ms): {'met' if ms <= 10 else 'NOT met'}")
PY
