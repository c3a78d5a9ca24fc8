#!/usr/bin/env python3
"""The browser panel under the attacks it must survive: prints figures, asserts nothing.

  bench/panel_attacks.py [MIC_CLIENT]   (default: build/tools/mic_client)

Runs in a network namespace of its own (unshare -rn, or -n as root): mic_client --web on
127.0.0.1:8123 without a service (the link waits; the HTTP side is what is measured). Attackers
come from 127.0.0.2 and 127.0.0.3, the user from 127.0.0.1 with the token:
  - four connections each sending a 100 MB header line: the panel's RSS at idle and at the peak
    (VmHWM), and how long each waited for its refusal;
  - 16 slow connections (a header line every 2 s), then 200 slow and 200 idle ones: the time the
    user's GET /api/status takes (p50, max) and how long the slow ones are held.
"""
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PORT = 8123


def in_namespace():
    if os.environ.get("MIC_BENCH_IN_NAMESPACE") == "1":
        return
    os.environ["MIC_BENCH_IN_NAMESPACE"] = "1"
    flags = ["-n"] if os.geteuid() == 0 else ["-r", "-n"]
    os.execvp("unshare", ["unshare", *flags, "--", sys.executable, *sys.argv])


def kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(rf"{field}:\s+(\d+)", f.read()).group(1))


def connect(source):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", PORT))
    return s


def status_time(token):
    start = time.monotonic()
    s = connect("127.0.0.1")
    s.settimeout(60)
    s.sendall(f"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nAuthorization: token {token}\r\n\r\n".encode())
    reply = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        reply += chunk
    s.close()
    ok = reply.startswith(b"HTTP/1.1 200")
    return time.monotonic() - start, ok


def long_line(results, i):
    start = time.monotonic()
    s = connect(f"127.0.0.{2 + i}")
    s.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nX-Long: ".encode())
    block = b"a" * 65536
    sent = 0
    s.setblocking(False)
    reply = b""
    import select
    while sent < 100 << 20:
        r, w, _ = select.select([s], [s], [], 5)
        if r:
            break
        if w:
            try:
                sent += s.send(block)
            except OSError:
                break
    s.settimeout(5)
    try:
        reply = s.recv(200)
    except OSError:
        pass
    results[i] = (time.monotonic() - start, sent, reply.split(b"\r\n")[0].decode(errors="replace"))
    s.close()


def hold(slow, idle, seconds):
    held = []
    for i in range(slow + idle):
        try:
            s = connect("127.0.0.2" if i < slow else "127.0.0.3")
        except OSError:
            continue
        if i < slow:
            s.send(b"GET /api/status HTTP/1.1\r\n")
        s.setblocking(False)
        held.append([s, time.monotonic(), None, i < slow])
    start = time.monotonic()
    next_line = start + 2
    import select
    while time.monotonic() - start < seconds:
        open_ones = [h for h in held if h[2] is None]
        r, _, _ = select.select([h[0] for h in open_ones], [], [], 0.1) if open_ones else ([], [], time.sleep(0.1))
        for h in open_ones:
            if h[0] in r:
                try:
                    data = h[0].recv(4096)
                except OSError:
                    data = b""
                if not data:
                    h[2] = time.monotonic()
        if time.monotonic() >= next_line:
            for h in held:
                if h[3] and h[2] is None:
                    try:
                        h[0].send(b"X-Slow: 1\r\n")
                    except OSError:
                        pass
            next_line += 2
    for h in held:
        h[0].close()
    return held


def main():
    in_namespace()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    client = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/tools/mic_client")
    work = tempfile.mkdtemp(prefix="mic_panel_bench.")
    os.mkdir(os.path.join(work, "takes"))
    err = open(os.path.join(work, "err"), "w+")
    panel = subprocess.Popen([client, "--web", f"127.0.0.1:{PORT}", "--web-dir", "takes", "--quiet"], cwd=work,
                             stderr=err)
    token = ""
    for _ in range(100):
        time.sleep(0.1)
        err.seek(0)
        text = err.read()
        m = re.search(r"\?token=([0-9a-f]+) ", text)
        if m or "panel at " in text:
            token = m.group(1) if m else "none"  # a panel of before the token, for comparison
            break
    if not token:
        sys.exit("the panel printed no address with a token")
    time.sleep(0.5)
    idle = kib(panel.pid, "VmRSS")
    with open(f"/proc/{panel.pid}/clear_refs", "w") as f:
        f.write("5")
    results = [None] * 4
    threads = [threading.Thread(target=long_line, args=(results, i)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    peak = kib(panel.pid, "VmHWM")
    print(f"4 x 100 MB header line: RSS idle {idle} KiB, peak {peak} KiB (+{peak - idle} KiB)")
    for took, sent, first in results:
        print(f"  refused after {took:.3f} s, {sent} bytes sent: {first}")

    for slow, idle_count in ((16, 0), (200, 200)):
        times = []
        done = threading.Event()

        def user():
            while not done.is_set():
                times.append(status_time(token))
                time.sleep(0.25)

        u = threading.Thread(target=user)
        u.start()
        held = hold(slow, idle_count, 12)
        done.set()
        u.join()
        answered = [t for t, ok in times if ok]
        dropped = [h[2] - h[1] for h in held if h[2] is not None]
        accepted = [d for d in dropped if d > 1]
        still = sum(1 for h in held if h[2] is None)
        print(f"{slow} slow + {idle_count} idle connections: user answered {len(answered)}/{len(times)}, "
              f"p50 {statistics.median(answered) * 1000:.1f} ms, max {max(answered) * 1000:.1f} ms; "
              f"{len(held)} connected, {len(dropped) - len(accepted)} refused at once, "
              f"{len(accepted)} held {min(accepted, default=0):.2f} to {max(accepted, default=0):.2f} s, "
              f"{still} still open after 12 s")
    panel.terminate()
    panel.wait()


if __name__ == "__main__":
    main()
