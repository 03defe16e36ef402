"""Localhost API figures: /stream throughput of a 1 GiB local file to curl
(or to a Python reader when curl is missing), and the orchestrator read and
write round trips on one keep-alive connection (p50, p99).

    /usr/bin/python3 bench/api/bench_api.py --bin-dir build/bin [--gib 1] [--rounds 2000]
"""
import argparse
import http.client
import json
import os
import shutil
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
