#!/usr/bin/env bash
# GET "/health" beside hostile callers: wrk measures "/health" on 4 kept-alive connections, first
# alone (the reference), then beside each form of callers named in FORMS. Goal: /health p99 at
# most 10 ms. Loopback only.
#
# The forms:
# - "issue": the slow and hostile callers the goal names, each at its own pace: 1,000 idle
#   connections, 8 callers trickling their header one byte a second, 20 bodies announced larger
#   (100000 bytes) than sent, a header block over the limit (2 MiB) sent again as soon as it is
#   answered, 3 pipelined GET "/health" per write again and again, and a caller that reads the
#   start of a GET "/user?size=20" answer and resets the connection mid-answer, in a loop.
# - "resets": HOSTILE loops (default 6) that each connect, send an authenticated GET
#   "/user?size=20" and reset the connection at once, as fast as they can. This was the only form
#   until the goal's own callers were added: six busy loops of the load generator on the server's
#   processors make it a processor-contention test rather than one of slow callers, and the
#   figure then mostly tells how long the server's and wrk's threads wait for a processor. It is
#   kept for comparison with the figures measured with it.
#
#   bench/hostile_health.sh
#   FORMS=resets DURATION=20s HOSTILE=12 bench/hostile_health.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=hostile_health
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

hostile=${HOSTILE:-6}
forms=${FORMS:-issue resets}
bench_install wrk wrk psql postgresql-client
bench_begin
bench_services
bench_account
start_dravik
curl -fsS -o /dev/null -H "X-Qorvanta-Auth-Token: $token" -H "X-Qorvanta-App-Name: bench" \
  "http://127.0.0.1:$api_port/user?size=20"

# wrk corrects its latencies for the requests a stalled connection did not send: an answer that took
# T adds samples at T minus each multiple of the mean interval between requests. At the rates here
# (one request per 0.2-0.5 ms per connection) a few answers of 50-100 ms in a run make the p99, so
# the slowest answer is printed beside it: a p99 far above what most answers took points at a few
# long stalls, not at a slow path.
health_run() {
  local label=$1 out p50 p99 max
  out=$(timeout 120 wrk -t2 -c4 -d"$duration" --latency --timeout 5s "http://127.0.0.1:$api_port/health")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  max=$(awk '$1 == "Latency" {print $4}' <<<"$out")
  results+=("$(printf '%-44s %10s req/s   p50 %9s   p99 %9s   max %9s' "$label" \
    "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" "$p50" "$p99" "$max")")
  last_p99=$p99
}

health_run "GET /health alone"
p99s=()

# Where a slow answer waited, when perf may trace the scheduler: how long the server's I/O threads
# ("dravik-io") and wrk's threads waited for a processor, recorded over 4 s in the middle of a run.
# A thread waits both after a wake-up (the scheduling delay) and after it was preempted while it
# still had work (counted as "wait time" by perf, not as delay): both are counted here, since
# under contention most of the waits are of the second kind.
sched_begin() {
  sched_pid=
  command -v perf >/dev/null 2>&1 || return 0
  (sleep 3; perf sched record -o "$work/sched.data" -- sleep 4 >/dev/null 2>&1 || true) &
  sched_pid=$!
}

sched_report() {
  [ -n "$sched_pid" ] || return 0
  wait "$sched_pid"
  perf sched timehist --state -i "$work/sched.data" 2>/dev/null | python3 -c '
import re, sys
waits = {"dravik-io": [], "wrk": []}
ran = {"dravik-io": 0.0, "wrk": 0.0}
waited = {"dravik-io": 0.0, "wrk": 0.0}
preempted = {}
row = re.compile(r"^\s*[\d.]+\s+\[\d+\]\s+(.+?)\[(\d+)/\d+\]\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+(\S+)")
for line in sys.stdin:
    m = row.match(line)
    if not m or m.group(1).strip() not in waits:
        continue
    name, tid = m.group(1).strip(), m.group(2)
    wait, delay, run = float(m.group(3)), float(m.group(4)), float(m.group(5))
    # After a preemption the whole wait was for a processor; after a sleep only the delay.
    w = wait + delay if preempted.get(tid) else delay
    preempted[tid] = m.group(6) == "R"
    waits[name].append(w)
    ran[name] += run
    waited[name] += w
for name, d in waits.items():
    if not d:
        continue
    d.sort()
    pick = lambda p: d[min(len(d) - 1, int(len(d) * p))]
    print(f"hostile_health: {name} threads waiting for a processor per switch-in: p50 {pick(.5):.3f} ms, "
          f"p99 {pick(.99):.3f} ms, max {d[-1]:.3f} ms, over 1 ms {sum(x > 1 for x in d)} of {len(d)}; "
          f"runnable but waiting {waited[name] / max(ran[name] + waited[name], 1e-9) * 100:.0f}% of their runnable time")
' || true
}

# The "resets" form: each loop connects, sends the request and resets (SO_LINGER 0), for as long as
# the run lasts.
cat >"$work/resets.py" <<PY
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

# The "issue" form: every caller in a thread of one process, each at its own pace; a caller the
# server closes (time-outs, refusals) starts over on a new connection.
cat >"$work/issue.py" <<PY
import resource, socket, struct, threading, time
end = time.time() + float("${duration%s}") + 1
addr = ("127.0.0.1", $api_port)
auth = b"X-Qorvanta-Auth-Token: $token\r\nX-Qorvanta-App-Name: bench\r\n"
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))

def connect():
    return socket.create_connection(addr, timeout=5)

def idle():
    held = [connect() for _ in range(1000)]
    while time.time() < end:
        time.sleep(0.2)

def trickle():
    head = b"GET /health HTTP/1.1\r\nHost: bench\r\n" + b"X-Pad: " + b"a" * 200 + b"\r\n\r\n"
    while time.time() < end:
        try:
            s = connect()
            for byte in head:
                if time.time() >= end:
                    return
                s.sendall(bytes([byte]))
                time.sleep(1)
            s.recv(4096)
        except OSError:
            pass

def short_body():
    head = (b"PUT /user/9101 HTTP/1.1\r\nHost: bench\r\n" + auth +
            b"Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{\"firstname\":")
    while time.time() < end:
        try:
            s = connect()
            s.sendall(head)
            while time.time() < end and s.recv(4096):
                pass
        except OSError:
            pass

def oversized():
    request = b"GET /health HTTP/1.1\r\nHost: bench\r\n" + b"X-Pad: " + b"a" * (2 << 20) + b"\r\n\r\n"
    while time.time() < end:
        try:
            with connect() as s:
                try:
                    s.sendall(request)
                except OSError:
                    pass
                while s.recv(65536):
                    pass
        except OSError:
            pass

def pipelined():
    three = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n" * 3
    while time.time() < end:
        try:
            s = connect()
            while time.time() < end:
                s.sendall(three)
                got = b""
                while got.count(b"HTTP/1.1 ") < 3 or not got.endswith(b"\n"):
                    chunk = s.recv(65536)
                    if not chunk:
                        raise OSError("closed")
                    got += chunk
        except OSError:
            pass

def mid_answer():
    request = b"GET /user?size=20 HTTP/1.1\r\nHost: bench\r\n" + auth + b"\r\n"
    while time.time() < end:
        try:
            s = connect()
            s.sendall(request)
            s.recv(16)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        except OSError:
            pass

callers = [idle, oversized, pipelined, mid_answer] + [trickle] * 8 + [short_body] * 20
threads = [threading.Thread(target=c, daemon=True) for c in callers]
for t in threads:
    t.start()
while time.time() < end:
    time.sleep(0.2)
PY

for form in $forms; do
  case $form in
    issue)
      python3 "$work/issue.py" &
      form_pids=("$!")
      label="GET /health beside the slow and hostile callers" ;;
    resets)
      form_pids=()
      for _ in $(seq 1 "$hostile"); do
        python3 "$work/resets.py" &
        form_pids+=("$!")
      done
      label="GET /health beside $hostile resetting callers" ;;
    *) echo "$name: unknown form $form (issue, resets)" >&2; exit 1 ;;
  esac
  pids+=("${form_pids[@]}")
  sleep 2
  sched_begin
  health_run "$label"
  sched_report
  p99s+=("$form $last_p99")
  for pid in "${form_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
done

bench_report
for entry in "${p99s[@]}"; do
  python3 - $entry <<'PY'
import re, sys
form, text = sys.argv[1], sys.argv[2]
value, unit = re.fullmatch(r"([\d.]+)(us|ms|s)", text).groups()
ms = float(value) * {"us": 0.001, "ms": 1, "s": 1000}[unit]
print(f"hostile_health: GET /health p99 beside the {form} callers {ms:.2f} ms (goal 10 ms): {'met' if ms <= 10 else 'NOT met'}")
PY
done
