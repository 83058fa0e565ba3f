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
health_run "GET /health beside $hostile resetting callers"

bench_report
python3 - "$last_p99" <<'PY'
import re, sys
value, unit = re.fullmatch(r"([\d.]+)(us|ms|s)", sys.argv[1]).groups()
ms = float(value) * {"us": 0.001, "ms": 1, "s": 1000}[unit]
print(f"hostile_health: GET /health p99 beside hostile callers {ms:.2f} ms (goal 10 ms): {'met' if ms <= 10 else 'NOT met'}")
PY
