#!/usr/bin/python3
"""Benchmarks of the session daemon; prints figures, asserts nothing.

  bench_daemon.py [path/to/quorl-session-daemon] [--mb N]

- throughput: an attached client receiving `cat` of a generated text file
  (100 MB by default) ended by a marker, first to last byte; the same file
  through an attached tmux client and an attached dtach client;
- echo latency: p50/p99 of one byte written to a session running `cat` in raw
  mode until its echo arrives as an Output event, over 1,000 keystrokes;
- memory: the daemon's RSS with 0, 10 and 100 idle sessions;
- replay: attach with a ~10 MiB transcript replayed (to SessionAttached).
"""
import os
import pty
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
args = [a for a in sys.argv[1:] if not a.startswith("--")]
BIN = os.path.abspath(args[0] if args else os.path.join(HERE, "..", "..", "build", "bin", "quorl-session-daemon"))
os.environ["QUORL_DAEMON_BIN"] = BIN
MB = int(next((a.split("=")[1] for a in sys.argv if a.startswith("--mb=")), "100"))

import peer  # noqa: E402
from peer import Daemon, frame, pack, uid_bytes  # noqa: E402

MARK = b"END-42"
COMMAND = "cat %s; echo END-$((6*7))\n"


def make_file(path, size):
    line = (b"".join(bytes([c]) for c in range(33, 127)) + b"\n") * 100
    with open(path, "wb") as f:
        written = 0
        while written < size:
            f.write(line)
            written += len(line)
    return os.path.getsize(path)


class RawClient(peer.Client):
    """Reads frames without decoding Output payloads (Python decoding would be
    the bottleneck); printable bytes appear raw inside the MessagePack arrays."""

    def raw_frame(self):
        while True:
            if len(self.buf) >= 4:
                (length,) = struct.unpack(">I", self.buf[:4])
                if len(self.buf) >= 4 + length:
                    body = self.buf[4:4 + length]
                    self.buf = self.buf[4 + length:]
                    return body[0], struct.unpack(">I", body[1:5])[0], body[5:]
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise peer.Closed()
            self.buf += chunk


def bench_throughput_daemon(d, path):
    c = RawClient(d.sock, d.token())
    sid = c.create(cols=200, rows=50)["id"]
    c.attach(sid)
    c.send(["SessionWrite", uid_bytes(sid), list((COMMAND % path).encode())])
    first = None
    tail = b""
    while True:
        kind, fid, payload = c.raw_frame()
        if kind != 3:
            continue
        if first is None and len(payload) > 200:
            first = time.monotonic()
        tail = (tail + payload)[-64:]
        if MARK in tail:
            last = time.monotonic()
            break
    c.kill(sid)
    c.close()
    return last - first


def read_pty_until(fd, needle, started_cb=None):
    first = None
    tail = b""
    while True:
        r, _, _ = select.select([fd], [], [], 60)
        if not r:
            raise TimeoutError("no output")
        chunk = os.read(fd, 1 << 16)
        if first is None and len(chunk) > 0 and started_cb and started_cb():
            first = time.monotonic()
        tail = (tail + chunk)[-4096:]
        if needle in tail:
            return first, time.monotonic()


def attached_client(argv, env):
    pid, fd = pty.fork()
    if pid == 0:
        os.execvpe(argv[0], argv, env)
    import fcntl
    import termios
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
    return pid, fd


def drain(fd, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            try:
                os.read(fd, 1 << 16)
            except OSError:
                return


def bench_throughput_tmux(tmp, path, env):
    if not shutil.which("tmux"):
        return None
    sock = os.path.join(tmp, "tmux.sock")
    subprocess.run(["tmux", "-S", sock, "-f", "/dev/null", "new-session", "-d", "-s", "b", "-x", "200", "-y", "50",
                    "/bin/sh"], env=env, check=True)
    pid, fd = attached_client(["tmux", "-S", sock, "attach", "-t", "b"], env)
    drain(fd, 1.0)
    started = [False]
    subprocess.run(["tmux", "-S", sock, "send-keys", "-t", "b", COMMAND.strip() % path, "Enter"], env=env, check=True)
    started[0] = True
    t0 = time.monotonic()
    _, last = read_pty_until(fd, MARK)
    subprocess.run(["tmux", "-S", sock, "kill-server"], env=env)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    os.close(fd)
    return last - t0


def bench_throughput_dtach(tmp, path, env):
    if not shutil.which("dtach"):
        return None
    sock = os.path.join(tmp, "dtach.sock")
    subprocess.run(["dtach", "-n", sock, "-z", "/bin/sh"], env=env, check=True)
    pid, fd = attached_client(["dtach", "-a", sock, "-z", "-r", "none"], env)
    drain(fd, 0.5)
    os.write(fd, (COMMAND % path).encode())
    t0 = time.monotonic()
    first, last = read_pty_until(fd, MARK, started_cb=lambda: True)
    os.write(fd, b"exit\n")
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    os.close(fd)
    return last - t0


def bench_latency(d, n=1000):
    c = RawClient(d.sock, d.token())
    sid = c.create()["id"]
    c.attach(sid)
    c.send(["SessionWrite", uid_bytes(sid), list(b"stty raw -echo; exec cat\n")])
    time.sleep(0.5)
    while True:  # drain the prompt and the cwd report
        c.sock.settimeout(0.2)
        try:
            c.raw_frame()
        except Exception:
            break
    c.sock.settimeout(30)
    c.buf = b""
    samples = []
    u = uid_bytes(sid)
    for i in range(n):
        ch = 0x41 + i % 26
        t0 = time.perf_counter()
        c.send_raw(frame(1, 1000 + i, pack(["SessionWrite", u, [ch]])))
        while True:
            kind, fid, payload = c.raw_frame()
            if kind == 3 and payload.startswith(b"\x93\xa6Output") and bytes([ch]) in payload[26:]:
                break
        samples.append(time.perf_counter() - t0)
    c.kill(sid)
    c.close()
    samples.sort()
    return samples[len(samples) // 2], samples[int(len(samples) * 0.99)]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


def bench_memory(d):
    c = d.client()
    out = []
    sids = []
    for target in (0, 10, 100):
        while len(sids) < target:
            sids.append(c.create()["id"])
        time.sleep(1.5)  # first prompt and cwd report recorded
        out.append((target, rss_kib(d.proc.pid)))
    for sid in sids:
        c.kill(sid)
    c.close()
    return out


def bench_replay(d, tmp):
    c = RawClient(d.sock, d.token())
    sid = c.create()["id"]
    path = os.path.join(tmp, "replay.txt")
    make_file(path, 9 * 1024 * 1024)
    c.attach(sid)
    c.send(["SessionWrite", uid_bytes(sid), list((COMMAND % path).encode())])
    tail = b""
    while MARK not in tail:
        kind, fid, payload = c.raw_frame()
        tail = (tail + payload)[-64:]
    time.sleep(1.0)  # let the transcript catch up
    size = os.path.getsize(os.path.join(d.session_dir(sid), "transcript.bin"))
    times = []
    for _ in range(5):
        r = RawClient(d.sock, d.token())
        t0 = time.monotonic()
        fid = r.send(["SessionAttach", uid_bytes(sid), 10 * 1024 * 1024])
        received = 0
        while True:
            kind, got, payload = r.raw_frame()
            received += len(payload)
            if kind == 2 and got == fid:
                break
        times.append(time.monotonic() - t0)
        r.close()
    c.kill(sid)
    c.close()
    return size, statistics.median(times)


def main():
    tmp = tempfile.mkdtemp(prefix="qbench-daemon-")
    try:
        env = dict(os.environ, HOME=tmp, SHELL="/bin/sh", TERM="xterm-256color")
        # Memory first, on a daemon of its own: after a flood the allocator
        # keeps freed memory and per-session figures drown in it.
        fresh = Daemon(os.path.join(tmp, "mem"), extra_env={"QUORL_LOG": "quorl=info"}).start()
        try:
            mem = bench_memory(fresh)
        finally:
            fresh.stop()
        base = mem[0][1]
        for n, kib in mem:
            per = (kib - base) / n if n else 0
            print("rss  %3d idle sessions: %7d KiB  (%.0f KiB per session)" % (n, kib, per))
        d = Daemon(tmp, extra_env={"QUORL_LOG": "quorl=info", "HOME": tmp}).start()
        try:
            path = os.path.join(tmp, "payload.txt")
            size = make_file(path, MB * 1000 * 1000)
            ours = bench_throughput_daemon(d, path)
            print("throughput  quorl   %7.1f MB/s  (%d MB, %.2f s)" % (size / ours / 1e6, size // 10**6, ours))
            tmux = bench_throughput_tmux(tmp, path, env)
            if tmux:
                print("throughput  tmux    %7.1f MB/s  (%.2f s)  quorl/tmux  = %.2f" % (size / tmux / 1e6, tmux, tmux / ours))
            dtach = bench_throughput_dtach(tmp, path, env)
            if dtach:
                print("throughput  dtach   %7.1f MB/s  (%.2f s)  quorl/dtach = %.2f" % (size / dtach / 1e6, dtach, dtach / ours))
            os.unlink(path)
            p50, p99 = bench_latency(d)
            print("echo latency p50 %.3f ms  p99 %.3f ms  (1000 keystrokes)" % (p50 * 1e3, p99 * 1e3))
            tsize, replay = bench_replay(d, tmp)
            print("replay  attach with a %.1f MiB transcript: %.3f s (median of 5)" % (tsize / 1048576, replay))
        except Exception:
            print("daemon exit status:", d.proc.poll())
            print(d.log()[-3000:])
            raise
        finally:
            d.stop()
    finally:
        shutil.rmtree(tmp, True)


if __name__ == "__main__":
    main()
