"""Localhost API figures: /stream throughput of a 1 GiB local file to curl
(or to a Python reader when curl is missing), the app's memory with 200
stalled /stream readers and after they left, and the orchestrator read and
write round trips on one keep-alive connection (p50, p99).

    /usr/bin/python3 bench/api/bench_api.py --bin-dir build/bin [--gib 1] [--rounds 2000] [--stalled 200]
"""
import argparse
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../app/api/tests"))
from api_host import ApiHost  # noqa: E402


def stream_rate(host, path, size):
    url = f"http://127.0.0.1:{host.port}/stream{path}"
    if shutil.which("curl"):
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download} %{time_total}", url],
                             capture_output=True, text=True, check=True).stdout.split()
        got, secs = int(out[0]), float(out[1])
        tool = "curl"
    else:
        conn = http.client.HTTPConnection("127.0.0.1", host.port)
        started = time.perf_counter()
        conn.request("GET", f"/stream{path}")
        r = conn.getresponse()
        got = 0
        while chunk := r.read(1 << 20):
            got += len(chunk)
        secs = time.perf_counter() - started
        tool = "python"
    assert got == size, (got, size)
    return got / secs / 1e9, tool


def stalled_readers(host, count):
    """RSS of the app with `count` /stream readers that take nothing, and
    after they left: (baseline, stalled, after) in KiB."""
    path = os.path.join(host.home, "stalled.bin")
    with open(path, "wb") as f:
        f.truncate(64 << 20)
    request = f"GET /stream{path} HTTP/1.1\r\nHost: 127.0.0.1:{host.port}\r\n\r\n".encode()
    baseline = host.rss_kib()
    readers = []
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", host.port))
        s.sendall(request)
        readers.append(s)
    for s in readers:  # every reader has the headers and the body's first bytes
        s.settimeout(60)
        head = s.recv(65536, socket.MSG_PEEK)
        while b"\r\n\r\n" not in head or head.endswith(b"\r\n\r\n"):
            head = s.recv(65536, socket.MSG_PEEK)
    time.sleep(1)  # let every response fill its block
    stalled = host.rss_kib()
    for s in readers:
        s.close()
    deadline = time.time() + 10
    after = host.rss_kib()
    while time.time() < deadline:  # settled: the same figure twice in a row
        time.sleep(0.5)
        now = host.rss_kib()
        if now == after:
            break
        after = now
    os.remove(path)
    return baseline, stalled, after


def round_trips(conn, method, path, body, rounds):
    times = []
    headers = {"Content-Type": "application/json"} if body is not None else {}
    for _ in range(rounds):
        started = time.perf_counter()
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        r.read()
        times.append(time.perf_counter() - started)
        assert r.status == 200, r.status
    times.sort()
    return statistics.median(times) * 1e3, times[int(len(times) * 0.99) - 1] * 1e3


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin-dir", required=True)
    p.add_argument("--gib", type=float, default=1.0)
    p.add_argument("--rounds", type=int, default=2000)
    p.add_argument("--stalled", type=int, default=200)
    args = p.parse_args()
    host = ApiHost(args.bin_dir)
    try:
        size = int(args.gib * (1 << 30))
        path = os.path.join(host.home, "big.bin")
        with open(path, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(size // len(block)):
                f.write(block)
        stream_rate(host, path, size)  # warm the page cache
        rates = [stream_rate(host, path, size) for _ in range(3)]
        best = max(r for r, _ in rates)
        print(f"/stream {args.gib:g} GiB local file to {rates[0][1]}: {best:.2f} GB/s (best of 3; "
              + ", ".join(f"{r:.2f}" for r, _ in rates) + ")")
        os.remove(path)

        base, stalled, after = stalled_readers(host, args.stalled)
        print(f"{args.stalled} stalled /stream readers: RSS {base / 1024:.1f} MiB before, {stalled / 1024:.1f} MiB "
              f"stalled ({(stalled - base) / args.stalled / 1024:.2f} MiB each), {after / 1024:.1f} MiB after they left")

        sid = host.ok("session_create", {"workspaceId": "bench"})["id"]
        conn = http.client.HTTPConnection("127.0.0.1", host.port)
        round_trips(conn, "GET", f"/orchestrator/read/{sid}", None, 100)  # warm-up
        p50, p99 = round_trips(conn, "GET", f"/orchestrator/read/{sid}?workspace=bench", None, args.rounds)
        print(f"orchestrator read round trip: p50 {p50:.3f} ms, p99 {p99:.3f} ms ({args.rounds} requests)")
        body = json.dumps({"text": ""}).encode()
        p50, p99 = round_trips(conn, "POST", f"/orchestrator/write/{sid}", body, args.rounds)
        print(f"orchestrator write round trip (through the daemon): p50 {p50:.3f} ms, p99 {p99:.3f} ms "
              f"({args.rounds} requests)")
        p50, p99 = round_trips(conn, "GET", "/orchestrator/sessions", None, args.rounds)
        print(f"orchestrator listing round trip: p50 {p50:.3f} ms, p99 {p99:.3f} ms")
        print(f"peak RSS of the app: {host.rss_kib('VmHWM') / 1024:.1f} MiB")
    finally:
        host.close()


if __name__ == "__main__":
    main()
