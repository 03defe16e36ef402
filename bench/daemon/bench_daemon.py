#!/usr/bin/python3
"""Benchmarks of the session daemon; prints figures, asserts nothing.

  bench_daemon.py [path/to/quorl-session-daemon] [--mb N]

- throughput: an attached client receiving `cat` of a generated text file
  (100 MB by default) ended by a marker, first to last byte; the same file
  through an attached tmux client and an attached dtach client;
- echo latency: p50/p99 of one byte written to a session running `cat` in raw
  mode until its echo arrives as an Output event, over 1,000 keystrokes;
- memory: the daemon's RSS with 0, 10 and 100 idle sessions;
- replay: attach with a ~10 MiB transcript replayed (to SessionAttached);
- through a pseudo-terminal, side by side with dtach and tmux: `cat` of
  random base64 text to an attached client (`session attach` of the command
  line; complete runs only: every byte between the markers must arrive) and
  keystroke echo p50/p99 into `cat` in raw mode, with the wake-ups per key of
  the client and of the server behind it;
- under 50 floods (each session `cat`s a 20 MB file in a loop to a command
  line attach writing to /dev/null): p50/p99 of an attach with 64 KiB of
  history to an idle session and of SessionCreate, and the daemon's RSS
  before, at its peak during and 10 s after the floods.
Options: --mb=N (throughput file), --floods=N, --flood-secs=N, --only=pty|echo|floods|socket (echo: the pty echo alone),
--runs=N (the pseudo-terminal figures N times, routes in turn, with medians).
"""
import os
import pty
import re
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
def opt(name, default):
    return next((a.split("=", 1)[1] for a in sys.argv if a.startswith("--%s=" % name)), default)


MB = int(opt("mb", "100"))
FLOODS = int(opt("floods", "50"))
FLOOD_SECS = float(opt("flood-secs", "20"))
ONLY = opt("only", "")
RUNS = int(opt("runs", "1"))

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


# ---------------------------------------------------------------- through a pty

BEGIN, FINISH = b"BEGIN-2\n", b"FINISH-4"
PTY_CAT = "stty -opost; printf 'BEGIN-%%s\\n' $((1+1)); cat %s; printf 'FINISH-%%s\\n' $((2+2))\n"


def base64_file(path, size):
    import base64
    with open(path, "wb") as f:
        left = size
        while left > 0:
            block = base64.b64encode(os.urandom(3 * 1024 * 1024))[:left]
            f.write(block)
            left -= len(block)


def raw_pty_client(argv, env):
    pid, fd = pty.fork()
    if pid == 0:
        import tty
        tty.setraw(0)
        os.execvpe(argv[0], argv, env)
    import fcntl
    import termios
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
    return pid, fd


def read_until(fd, needle, timeout=120):
    """Everything read until needle has arrived."""
    out = bytearray()
    deadline = time.monotonic() + timeout
    while True:
        r, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not r:
            raise TimeoutError("no %r; last %r" % (needle, bytes(out[-200:])))
        chunk = os.read(fd, 1 << 20)
        out += chunk
        if needle in out[-len(chunk) - len(needle):]:
            return out


def end_client(pid, fd):
    try:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    except OSError:
        pass
    os.close(fd)


class PtyRoute:
    """One attached client in a raw pseudo-terminal: quorl's `session attach`,
    dtach or tmux, each with /bin/sh inside."""

    def __init__(self, kind, tmp, env, d=None):
        self.kind, self.env = kind, env
        if kind == "quorl":
            c = d.client()
            self.sid = c.create(cols=200, rows=50)["id"]
            c.close()
            self.d = d
            self.pid, self.fd = raw_pty_client([BIN, "--socket", d.sock, "session", "attach", self.sid], env)
        elif kind == "dtach":
            sock = self.sock = os.path.join(tmp, "dtach-%d.sock" % time.monotonic_ns())
            subprocess.run(["dtach", "-n", sock, "-z", "/bin/sh"], env=env, check=True)
            self.pid, self.fd = raw_pty_client(["dtach", "-a", sock, "-z", "-r", "none", "-E"], env)
        else:
            self.sock = os.path.join(tmp, "tmux-%d.sock" % time.monotonic_ns())
            subprocess.run(["tmux", "-S", self.sock, "-f", "/dev/null", "new-session", "-d", "-s", "b", "-x", "200",
                            "-y", "50", "/bin/sh"], env=env, check=True)
            self.pid, self.fd = raw_pty_client(["tmux", "-S", self.sock, "attach", "-t", "b"], env)
        # Ready once a typed command's output comes back.
        for i in range(50):
            os.write(self.fd, b"echo RDY-$((%d+100))\r" % i)
            try:
                read_until(self.fd, b"RDY-%d" % (i + 100), timeout=0.5)
                break
            except TimeoutError:
                continue
        drain(self.fd, 0.3)

    def server_pid(self):
        """The process behind the client: the daemon, dtach's master or the tmux server."""
        if self.kind == "quorl":
            return self.d.proc.pid
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    argv = f.read().split(b"\0")
            except (OSError, ValueError):
                continue
            if self.kind == "dtach" and argv[:3] == [b"dtach", b"-n", self.sock.encode()]:
                return int(entry)
            if self.kind == "tmux" and argv[:3] == [b"tmux", b"-S", self.sock.encode()] and b"new-session" in argv:
                return int(entry)
        return None

    def close(self):
        end_client(self.pid, self.fd)
        if self.kind == "dtach":
            # The detached master outlives its client: end it (and its shell) by its socket.
            master = self.server_pid()
            if master:
                os.kill(master, signal.SIGTERM)
        if self.kind == "tmux":
            subprocess.run(["tmux", "-S", self.sock, "kill-server"], env=self.env)
        elif self.kind == "quorl":
            c = self.d.client()
            c.kill(self.sid)
            c.close()


def pty_throughput(route, path, size):
    """Seconds from the command to the last byte, and whether every byte came."""
    t0 = time.monotonic()
    os.write(route.fd, (PTY_CAT % path).replace("\n", "\r").encode())
    out = read_until(route.fd, FINISH)
    elapsed = time.monotonic() - t0
    if route.kind == "tmux":
        return elapsed, None  # tmux redraws a screen; its bytes are not the file's
    start = out.find(BEGIN)
    body = bytes(out[start + len(BEGIN):out.rfind(FINISH)])
    body = re.sub(rb"\x1b\]7;[^\x07]*\x07", b"", body)
    return elapsed, start >= 0 and len(body) == size


def sleeps(pid):
    """Voluntary context switches of all of a process's threads: each is a
    sleep that a wake-up ended."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid) if pid else []:
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                total += int(f.read().split("voluntary_ctxt_switches:")[1].split()[0])
        except (OSError, IndexError):
            pass
    return total


def pty_echo(route, n=500):
    """p50 and p99 of the echo, and the wake-ups per key of the client and of the server."""
    os.write(route.fd, b"stty raw -echo; exec cat\r")
    time.sleep(0.5)
    drain(route.fd, 0.3)
    server = route.server_pid()
    woken = (sleeps(route.pid), sleeps(server))
    samples = []
    for i in range(n):
        ch = bytes([0x61 + i % 26])
        t0 = time.perf_counter()
        os.write(route.fd, ch)
        got = b""
        while ch not in got:
            r, _, _ = select.select([route.fd], [], [], 5)
            if not r:
                raise TimeoutError("no echo")
            got += os.read(route.fd, 4096)
        samples.append(time.perf_counter() - t0)
    samples.sort()
    return (samples[len(samples) // 2], samples[int(len(samples) * 0.99)],
            (sleeps(route.pid) - woken[0]) / n, (sleeps(server) - woken[1]) / n)


def bench_pty(d, tmp, env):
    path = os.path.join(tmp, "payload.b64")
    size = MB * 1000 * 1000
    base64_file(path, size)
    kinds = ["quorl"] + [k for k in ("dtach", "tmux") if shutil.which(k)]
    print("load average before: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    times = {k: [] for k in kinds}
    for run in range(RUNS):
        results = {}
        # The order turns each run, so no route always follows another's load.
        for kind in kinds[run % len(kinds):] + kinds[:run % len(kinds)]:
            route = PtyRoute(kind, tmp, env, d)
            try:
                results[kind] = pty_throughput(route, path, size)
            finally:
                route.close()
        base = results["quorl"][0]
        for kind in kinds:
            t, complete = results[kind]
            if complete is not False:
                times[kind].append(t)
            state = {True: "complete", False: "INCOMPLETE", None: "screen"}[complete]
            ratio = "" if kind == "quorl" else "  %s/quorl time = %.2f" % (kind, t / base)
            print("pty throughput %-5s %7.1f MB/s  (%d MB, %.2f s, %s)%s" % (kind, size / t / 1e6, MB, t, state,
                                                                              ratio))
        if "dtach" in results and results["quorl"][1] and results["dtach"][1]:
            times.setdefault("ratio", []).append(results["dtach"][0] / base)
    os.unlink(path)
    if RUNS > 1:
        for kind in kinds:
            if times[kind]:
                print("pty throughput %-5s median %.2f s over %d complete runs" % (kind, statistics.median(times[kind]),
                                                                                   len(times[kind])))
        if times.get("ratio"):
            r = times["ratio"]
            print("pty throughput dtach/quorl time: median %.2f (%.2f-%.2f) over %d runs" % (
                statistics.median(r), min(r), max(r), len(r)))
    bench_pty_echo(kinds, tmp, env, d)


def bench_pty_echo(kinds, tmp, env, d):
    print("load average before echo: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    echo = {k: [] for k in kinds}
    for run in range(RUNS):
        for kind in kinds[run % len(kinds):] + kinds[:run % len(kinds)]:
            route = PtyRoute(kind, tmp, env, d)
            try:
                echo[kind].append(pty_echo(route))
            finally:
                route.close()
        for kind in kinds:
            p50, p99, client, server = echo[kind][-1]
            print("pty echo %-5s p50 %.3f ms  p99 %.3f ms  (500 keys; wake-ups per key: client %.2f, server %.2f)"
                  % (kind, p50 * 1e3, p99 * 1e3, client, server))
    if RUNS > 1:
        for kind in kinds:
            print("pty echo %-5s median over %d runs: p50 %.3f ms  p99 %.3f ms" % (
                kind, RUNS, statistics.median(e[0] for e in echo[kind]) * 1e3,
                statistics.median(e[1] for e in echo[kind]) * 1e3))
    print("load average after: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))


# ---------------------------------------------------------------- under floods

def percentile(samples, q):
    samples = sorted(samples)
    return samples[min(len(samples) - 1, int(len(samples) * q))]


def bench_floods(d, tmp, env):
    path = os.path.join(tmp, "flood.b64")
    base64_file(path, 20 * 1000 * 1000)
    c = RawClient(d.sock, d.token())
    idle = c.create()["id"]
    c.send(["SessionWrite", uid_bytes(idle), list(b"head -c 70000 /dev/zero | tr '\\\\0' h; echo\n")])
    time.sleep(2.0)
    time.sleep(1.0)
    rss_before = rss_kib(d.proc.pid)
    sids = [c.create()["id"] for _ in range(FLOODS)]
    readers = []
    devnull = open(os.devnull, "wb")
    for sid in sids:
        readers.append(subprocess.Popen([BIN, "--socket", d.sock, "session", "attach", sid], stdin=subprocess.PIPE,
                                        stdout=devnull, env=env))
    for sid in sids:
        c.send(["SessionWrite", uid_bytes(sid), list(("while :; do cat %s; done\n" % path).encode())])
    time.sleep(2.0)
    attach_times, create_times, peak = [], [], 0
    end = time.monotonic() + FLOOD_SECS
    probe = RawClient(d.sock, d.token())
    while time.monotonic() < end:
        t0 = time.monotonic()
        fid = probe.send(["SessionAttach", uid_bytes(idle), 65536])
        while True:
            kind, got, payload = probe.raw_frame()
            if kind == 2 and got == fid:
                break
        attach_times.append(time.monotonic() - t0)
        probe.request(["SessionDetach", uid_bytes(idle)])
        t0 = time.monotonic()
        fid = probe.send(["SessionCreate", None, None, None, {}, ["Shell"], 80, 24])
        while True:
            kind, got, payload = probe.raw_frame()
            if kind == 2 and got == fid:
                break
        create_times.append(time.monotonic() - t0)
        new = peer.unpack(payload)[1]
        probe.send(["SessionKill", new, None])
        peak = max(peak, rss_kib(d.proc.pid))
        time.sleep(0.05)
    for sid in sids:
        c.send(["SessionKill", uid_bytes(sid), None])
    # Every attach must end once its session is killed (after its output).
    hung, deadline = 0, time.monotonic() + 60
    for r in readers:
        try:
            r.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            hung += 1
            r.kill()
            r.wait()
    print("attaches still running 60 s after their session was killed: %d of %d" % (hung, len(readers)))
    time.sleep(10.0)
    rss_after = rss_kib(d.proc.pid)
    print("under %d floods (%.0f s): attach with 64 KiB history p50 %.1f ms p99 %.1f ms; SessionCreate p50 %.1f ms "
          "p99 %.1f ms (%d samples each)" % (FLOODS, FLOOD_SECS, percentile(attach_times, 0.5) * 1e3,
                                              percentile(attach_times, 0.99) * 1e3, percentile(create_times, 0.5) * 1e3,
                                              percentile(create_times, 0.99) * 1e3, len(attach_times)))
    print("rss around floods: before %d MiB, peak %d MiB, 10 s after %d MiB" % (rss_before // 1024, peak // 1024,
                                                                                 rss_after // 1024))
    probe.close()
    c.close()


def main():
    tmp = tempfile.mkdtemp(prefix="qbench-daemon-")
    try:
        env = dict(os.environ, HOME=tmp, SHELL="/bin/sh", TERM="xterm-256color")
        if ONLY in ("", "pty", "echo", "floods"):
            d = Daemon(os.path.join(tmp, ONLY or "pty"), extra_env={"QUORL_LOG": "quorl=info", "HOME": tmp}).start()
            try:
                if ONLY in ("", "pty"):
                    bench_pty(d, tmp, env)
                if ONLY == "echo":
                    bench_pty_echo(["quorl"] + [k for k in ("dtach", "tmux") if shutil.which(k)], tmp, env, d)
                if ONLY in ("", "floods"):
                    bench_floods(d, tmp, env)
            finally:
                d.stop()
        if ONLY in ("", "socket"):
            socket_main(tmp, env)
    finally:
        shutil.rmtree(tmp, True)


def socket_main(tmp, env):
    """The socket peer's figures and the older side-by-side throughput."""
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


if __name__ == "__main__":
    main()
