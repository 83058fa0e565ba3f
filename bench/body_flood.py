#!/usr/bin/env python3
"""The client of bench/body_flood.sh: saves contact groups of external contacts through
POST /contact_group and reports each answer's status and time, and the server's resident memory.

  body_flood.py PORT TOKEN PID small|one N|flood COUNT BYTES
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


def body_of(contacts, target_bytes=0):
    """A group of `contacts` small external contacts, or as many as make `target_bytes`."""
    item = '{"contact_info":"c%07d@x.io","method":"email"}'
    if target_bytes:
        contacts = (target_bytes - 64) // (len(item % 0) + 1)
    items = ",".join(item % i for i in range(contacts))
    return ('{"name":"flood","contacts":{"external":[' + items + '],"users":[]}}').encode(), contacts


def post(body):
    """Status, seconds and the first bytes of the answer's body (status 0: no answer, why in the text)."""
    head = (f"POST /contact_group HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"X-Qorvanta-Auth-Token: {token}\r\nX-Qorvanta-App-Name: bench\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(CLIENT_LIMIT)

    def send():
        try:
            s.sendall(head + body)
        except OSError:
            pass  # refused before the body was read: the answer tells

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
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
elif mode == "flood":
    count, target = int(sys.argv[5]), int(sys.argv[6])
    body, n = body_of(0, target)
    start_kb = rss_kb()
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
        results[i] = post(body)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    begin = time.monotonic()
    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    sampler.join()
    total = time.monotonic() - begin
    time.sleep(2)
    print(f"flood: {count} bodies at once of {n} contacts, {len(body) / 1e6:.1f} MB each, all answered in {total:.1f} s")
    by_status = {}
    for status, elapsed, text in results:
        by_status.setdefault(status, []).append((elapsed, text))
    for status, items in sorted(by_status.items()):
        times = sorted(e for e, _ in items)
        print(f"  {status}: {len(items)} answers, {times[0]:.1f} to {times[-1]:.1f} s; {items[0][1][:120]}")
    print(f"  server memory: {start_kb / 1024:.0f} MB before, peak {peak[0] / 1024:.0f} MB, {rss_kb() / 1024:.0f} MB 2 s after")
    at = max(trace, key=lambda p: p[1])[0] if trace else 0
    print(f"  peak at {at:.1f} s; each second: " + " ".join(f"{kb / 1024:.0f}" for t, kb in trace[::20]) + " MB")
    print(f"  500 answers: {len(by_status.get(500, []))} (goal 0); slowest {max(e for _, e, _ in results):.1f} s")
