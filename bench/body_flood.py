#!/usr/bin/env python3
"""The client of bench/body_flood.sh: saves contact groups of external contacts through
POST /contact_group and reports each answer's status and time, and the server's resident memory.

  body_flood.py PORT TOKEN PID small|one N|flood COUNT BYTES [anonymous|chunked]|hostile SECONDS

flood sends its bodies with the token and a Content-Length, or without the token ("anonymous": each
is refused on its header), or chunked. hostile keeps open, beside small saves one after another, a
caller that announces 19 MiB and sends nothing, one that sends a byte every 2 s, and sixteen that
announce 1 MiB each and trickle: all with the token.
"""
import json
import socket
import statistics
import sys
import threading
import time

port, token, pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
CLIENT_LIMIT = 90  # seconds one request may take here, well past the server's deadline


def rss_kb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def thread_cpu_ms(name):
    """The processor time so far of the server's threads of that name, in ms."""
    import glob
    import os
    total = 0
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(f"{task}/comm") as f:
                if f.read().strip() != name:
                    continue
            with open(f"{task}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) * 1000 // os.sysconf("SC_CLK_TCK")
        except OSError:
            pass
    return total


def body_of(contacts, target_bytes=0):
    """A group of `contacts` small external contacts, or as many as make `target_bytes`."""
    item = '{"contact_info":"c%07d@x.io","method":"email"}'
    if target_bytes:
        contacts = (target_bytes - 64) // (len(item % 0) + 1)
    items = ",".join(item % i for i in range(contacts))
    return ('{"name":"flood","contacts":{"external":[' + items + '],"users":[]}}').encode(), contacts


def head_of(length=None, with_token=True):
    credentials = f"X-Qorvanta-Auth-Token: {token}\r\nX-Qorvanta-App-Name: bench\r\n" if with_token else ""
    framing = f"Content-Length: {length}\r\n" if length is not None else "Transfer-Encoding: chunked\r\n"
    return (f"POST /contact_group HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"{credentials}{framing}Connection: close\r\n\r\n").encode()


def chunks_of(body, size=1 << 16):
    for i in range(0, len(body), size):
        part = body[i:i + size]
        yield b"%x\r\n" % len(part) + part + b"\r\n"
    yield b"0\r\n\r\n"


def post(body, variant=""):
    """Status, seconds and the first bytes of the answer's body (status 0: no answer, why in the text).
    The variant's words: "chunked" sends the body in chunks, "anonymous" without the token, "plain"
    sends all of it before it reads anything, as the common HTTP client libraries do (else the
    answer is read while the body is sent)."""
    words = variant.split(",")
    chunked = "chunked" in words
    head = head_of(None if chunked else len(body), "anonymous" not in words)
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(CLIENT_LIMIT)
    send_error = []

    def send():
        try:
            if chunked:
                s.sendall(head)
                for chunk in chunks_of(body):
                    s.sendall(chunk)
            else:
                s.sendall(head + body)
        except OSError as e:
            send_error.append(e)  # refused before the body was read: the answer tells, if it came

    if "plain" in words:
        send()
        if send_error:
            # What such a client does: the send failed, so the request did.
            s.close()
            return 0, time.monotonic() - start, f"no answer: sending the body failed: {send_error[0]}"
    else:
        threading.Thread(target=send, daemon=True).start()
    data = b""
    try:
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    except OSError as e:
        if not data:
            return 0, time.monotonic() - start, f"no answer: {e}"
    finally:
        s.close()
    elapsed = time.monotonic() - start
    if not data.startswith(b"HTTP/1.1 "):
        return 0, elapsed, "no answer"
    status = int(data[9:12])
    text = data.split(b"\r\n\r\n", 1)[-1][:160].decode(errors="replace").strip()
    retry = b"\r\nretry-after:" in data.split(b"\r\n\r\n", 1)[0].lower()
    return status, elapsed, text + (" [Retry-After]" if retry else "")


def report_one(label, contacts=0, target=0):
    body, n = body_of(contacts, target)
    status, elapsed, text = post(body)
    print(f"{label}: {n} contacts, {len(body) / 1e6:.2f} MB: {status} in {elapsed:.2f} s"
          + ("" if status == 200 else f": {text}"))


mode = sys.argv[4]
if mode == "small":
    body, _ = body_of(3)
    times = []
    statuses = set()
    for _ in range(int(sys.argv[5])):
        status, elapsed, _ = post(body)
        statuses.add(status)
        times.append(elapsed)
    print(f"small group (3 contacts), {len(times)} saves one after another: median {statistics.median(times) * 1000:.1f} ms, "
          f"p90 {sorted(times)[int(len(times) * 0.9) - 1] * 1000:.1f} ms, statuses {sorted(statuses)}")
elif mode == "one":
    report_one(f"one group", contacts=int(sys.argv[5]))
elif mode == "hostile":
    seconds = float(sys.argv[5])
    stop = threading.Event()
    holders = []

    def hold(length, every):
        """Announces the length, sends a byte every `every` seconds (never with 0); the answer's
        status and when it came."""
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(0.2)
        s.sendall(head_of(length) + b"{")
        start = time.monotonic()
        outcome = [0, 0.0]
        holders.append(outcome)
        last = start
        while not stop.is_set():
            try:
                data = s.recv(4096)
                if data.startswith(b"HTTP/1.1 "):
                    outcome[0], outcome[1] = int(data[9:12]), time.monotonic() - start
                return
            except socket.timeout:
                pass
            except OSError:
                return
            if every and time.monotonic() - last >= every:
                last = time.monotonic()
                try:
                    s.sendall(b" ")
                except OSError:
                    return

    callers = [threading.Thread(target=hold, args=(19 << 20, 0), daemon=True),
               threading.Thread(target=hold, args=(1 << 20, 2.0), daemon=True)]
    callers += [threading.Thread(target=hold, args=(1 << 20, 2.0), daemon=True) for _ in range(16)]
    for t in callers:
        t.start()
    time.sleep(0.5)
    body, _ = body_of(3)
    times, statuses = [], {}
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        status, elapsed, _ = post(body)
        statuses[status] = statuses.get(status, 0) + 1
        times.append(elapsed)
        time.sleep(0.1)
    stop.set()
    for t in callers:
        t.join(1)
    times.sort()
    print(f"hostile: small saves beside 18 callers that announce bodies and send none or a byte every 2 s, "
          f"{seconds:.0f} s: {len(times)} saves, median {statistics.median(times) * 1000:.1f} ms, "
          f"p99 {times[max(0, int(len(times) * 0.99) - 1)] * 1000:.1f} ms, slowest {times[-1] * 1000:.1f} ms, "
          f"statuses {statuses}")
    ended = [o for o in holders if o[0]]
    print(f"  the announcing callers: {len(ended)} of {len(holders)} answered, statuses "
          f"{sorted(set(o[0] for o in ended))}, after {min((o[1] for o in ended), default=0):.1f} to "
          f"{max((o[1] for o in ended), default=0):.1f} s")
elif mode == "flood":
    count, target = int(sys.argv[5]), int(sys.argv[6])
    variant = sys.argv[7] if len(sys.argv) > 7 else ""
    body, n = body_of(0, target)
    start_kb = rss_kb()
    start_returns = thread_cpu_ms("dravik-pages")
    peak = [start_kb]
    done = threading.Event()

    trace = []

    def sample():
        while not done.is_set():
            kb = rss_kb()
            trace.append((time.monotonic() - begin, kb))
            peak[0] = max(peak[0], kb)
            time.sleep(0.05)

    results = [None] * count

    def one(i):
        results[i] = post(body, variant)

    # Small saves one after another while the flood runs: what the large bodies cost them.
    small_body, _ = body_of(3)
    small_times, small_statuses = [], {}

    def small_saves():
        while not done.is_set():
            status, elapsed, _ = post(small_body)
            small_statuses[status] = small_statuses.get(status, 0) + 1
            small_times.append(elapsed)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    begin = time.monotonic()
    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    saver = threading.Thread(target=small_saves, daemon=True)
    saver.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    sampler.join()
    saver.join()
    total = time.monotonic() - begin
    time.sleep(2)
    print(f"flood{' ' + variant if variant else ''}: {count} bodies at once of {n} contacts, {len(body) / 1e6:.1f} MB each, "
          f"all answered in {total:.1f} s")
    by_status = {}
    for status, elapsed, text in results:
        by_status.setdefault(status, []).append((elapsed, text))
    for status, items in sorted(by_status.items()):
        times = sorted(e for e, _ in items)
        print(f"  {status}: {len(items)} answers, {times[0]:.1f} to {times[-1]:.1f} s; {items[0][1][:120]}")
    print(f"  server memory: {start_kb / 1024:.0f} MiB before, peak {peak[0] / 1024:.0f} MiB, {rss_kb() / 1024:.0f} MiB 2 s after")
    at = max(trace, key=lambda p: p[1])[0] if trace else 0
    print(f"  peak at {at:.1f} s; each second: " + " ".join(f"{kb / 1024:.0f}" for t, kb in trace[::20]) + " MiB")
    print(f"  500 answers: {len(by_status.get(500, []))} (goal 0); slowest {max(e for _, e, _ in results):.1f} s")
    ok = len(by_status.get(200, []))
    returns = thread_cpu_ms("dravik-pages") - start_returns
    print(f"  returns of freed pages: {returns} ms of processor time in all, {ok} bodies saved"
          + (f" ({returns / ok:.0f} ms each)" if ok else ""))
    if small_times:
        small_times.sort()
        print(f"  small saves meanwhile: {len(small_times)}, median {statistics.median(small_times) * 1000:.1f} ms, "
              f"p99 {small_times[max(0, int(len(small_times) * 0.99) - 1)] * 1000:.1f} ms, "
              f"slowest {small_times[-1] * 1000:.1f} ms, statuses {small_statuses}")
