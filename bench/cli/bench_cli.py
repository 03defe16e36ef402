#!/usr/bin/python3
"""Benchmarks of the session command line against a private daemon; prints
figures, asserts nothing.

  bench_cli.py [path/to/quorl-session-daemon]

- `session list --json` with 100 sessions: median wall time of 20 runs.
- `session attach` replaying a ~10 MiB transcript to /dev/null, detaching by
  closing standard input: wall time (median of 5).
- The same replay read from a pipe, once from a pipe and once from a terminal
  (raw mode and the replay filter), for plain text and for escape-dense
  output (colours and cursor queries): wall time until the history's last
  line arrives (median of 5).
"""
import json
import os
import pty
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "build", "bin", "quorl-session-daemon")


def main():
    tmp = tempfile.mkdtemp(prefix="qbench-")
    env = dict(os.environ, HOME=tmp, SHELL="/bin/sh")
    sock = os.path.join(tmp, "run", "d.sock")
    os.makedirs(os.path.dirname(sock))
    log = open(os.path.join(tmp, "daemon.log"), "wb")
    daemon = subprocess.Popen([BIN, "--socket", sock, "--data-dir", os.path.join(tmp, "data"), "daemon"],
                              stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        wait_socket(sock)
        cli = [BIN, "--socket", sock, "session"]

        for _ in range(100):
            subprocess.run(cli + ["create"], check=True, capture_output=True, env=env)
        times = []
        for _ in range(20):
            t0 = time.perf_counter()
            out = subprocess.run(cli + ["list", "--json"], check=True, capture_output=True, env=env).stdout
            times.append(time.perf_counter() - t0)
        assert len(json.loads(out)) == 100
        print("list --json, 100 sessions: median %.2f ms, min %.2f ms, max %.2f ms over 20 runs"
              % (1e3 * statistics.median(times), 1e3 * min(times), 1e3 * max(times)))

        # 10,000,000 bytes without line ends (no CR added), under the transcript's 10 MiB cap.
        sid = session_with_history(cli, env, b"head -c 10000000 /dev/zero | tr '\\0' a")
        times = []
        for _ in range(5):
            t0 = time.perf_counter()
            with open(os.devnull, "wb") as devnull:
                subprocess.run(cli + ["attach", sid, "--history-bytes", "10485760"], check=True, env=env,
                               stdin=subprocess.DEVNULL, stdout=devnull)
            times.append(time.perf_counter() - t0)
        size = len(subprocess.run(cli + ["attach", sid, "--history-bytes", "10485760"], capture_output=True,
                                  env=env, stdin=subprocess.DEVNULL).stdout)
        print("attach replaying %.2f MiB to /dev/null: median %.1f ms, min %.1f ms over 5 runs"
              % (size / 1048576, 1e3 * statistics.median(times), 1e3 * min(times)))

        # ~9.6 MB of SGR colour changes with a cursor query every 16 bytes.
        dense = session_with_history(cli, env, b"yes \"$(printf '\\033[1;31mx\\033[0m\\033[6n')\" | "
                                               b"head -c 9600000 | tr -d '\\n'")
        for label, session in (("plain text", sid), ("escape-dense", dense)):
            for mode in ("pipe", "terminal"):
                times = [timed_replay(cli, session, env, mode == "terminal") for _ in range(5)]
                print("attach replay of %s from a %s, read from a pipe: median %.1f ms, min %.1f ms over 5 runs"
                      % (label, mode, 1e3 * statistics.median(times), 1e3 * min(times)))
    finally:
        daemon.kill()
        daemon.wait()
        log.close()
        shutil.rmtree(tmp, ignore_errors=True)


def session_with_history(cli, env, command):
    """A new session whose transcript holds command's output, then
    "done-2" on a line of its own."""
    sid = json.loads(subprocess.run(cli + ["create", "--json"], check=True, capture_output=True,
                                    env=env).stdout)["id"]
    subprocess.run(cli + ["attach", sid, "--history-bytes", "0"], check=True, capture_output=True, env=env,
                   input=command + b"; echo; echo done-$((1+1))\n")
    deadline = time.monotonic() + 120
    while b"done-2" not in subprocess.run(cli + ["attach", sid, "--history-bytes", "64"], capture_output=True,
                                          env=env, stdin=subprocess.DEVNULL).stdout:
        if time.monotonic() > deadline:
            raise SystemExit("the transcript never caught up")
        time.sleep(0.2)
    return sid


def timed_replay(cli, sid, env, terminal):
    """Seconds until the replayed history's last line has been read."""
    master = slave = None
    if terminal:
        master, slave = pty.openpty()
    t0 = time.perf_counter()
    proc = subprocess.Popen(cli + ["attach", sid, "--history-bytes", "10485760"], env=env,
                            stdin=slave if terminal else subprocess.PIPE, stdout=subprocess.PIPE)
    tail = b""
    while b"done-2" not in tail:
        ready, _, _ = select.select([proc.stdout], [], [], 60)
        if not ready:
            raise SystemExit("the replay stalled")
        chunk = os.read(proc.stdout.fileno(), 1 << 20)
        if not chunk:
            raise SystemExit("the attach ended before its history")
        tail = (tail + chunk)[-64:]
    elapsed = time.perf_counter() - t0
    if terminal:
        os.write(master, b"\x1c")
        os.close(master)
        os.close(slave)
    else:
        proc.stdin.close()
    proc.wait(timeout=30)
    proc.stdout.close()
    return elapsed


def wait_socket(path):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return
        except OSError:
            time.sleep(0.05)
        finally:
            s.close()
    raise SystemExit("daemon did not start")


if __name__ == "__main__":
    main()
