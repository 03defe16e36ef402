"""Session output under load: nothing lost on the way to attached clients and
the transcript, back-pressure instead of drops, a stalled reader cut off while
the session goes on, and the daemon's limits against a hostile peer."""
import hashlib
import os
import pty
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import tty

from peer import (BIN, CWD_REPORT, EVENT, RESPONSE, SANITIZED, TIMEOUT, Client, Closed, Daemon, DaemonCase, frame,
                  output_data, pack, uid_bytes, wait_for)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import base64_payload_file as payload_file  # noqa: E402

BEGIN, FINISH = b"BEGIN-2\n", b"FINISH-4"
# Typed into the shell; its echo holds neither marker, only their output does.
CAT = "stty -opost; printf 'BEGIN-%%s\\n' $((1+1)); cat %s; printf 'FINISH-%%s\\n' $((2+2))\n"


def error_of(resp):
    assert isinstance(resp, dict) and resp.get("type") == "Error", resp
    (name, fields), = [(k, v) for k, v in resp.items() if k != "type"]
    return name, fields[0]




def between_markers(stream):
    """What the shell printed between the markers, without the daemon's
    working-directory reports, which may land anywhere in it."""
    start = stream.find(BEGIN)
    end = stream.find(FINISH, start)
    assert start >= 0 and end >= 0, (start, end, bytes(stream[-200:]))
    return CWD_REPORT.sub(b"", bytes(stream[start + len(BEGIN):end]))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class StreamReader(threading.Thread):
    """Collects one session's Output bytes from its own connection until the
    FINISH marker arrives, without decoding them into lists of ints."""

    def __init__(self, daemon, sid, history=0):
        super().__init__(daemon=True)
        self.client = Client(daemon.sock, daemon.token())
        self.sid = uid_bytes(sid)
        assert self.client.request(["SessionAttach", self.sid, history])[0] == "SessionAttached"
        self.stream = bytearray()
        self.events = []
        self.error = None

    def run(self):
        try:
            c = self.client
            while True:
                while len(c.buf) < 4 or len(c.buf) < 4 + struct.unpack(">I", c.buf[:4])[0]:
                    chunk = c.sock.recv(1 << 20)
                    if not chunk:
                        raise Closed()
                    c.buf += chunk
                (length,) = struct.unpack(">I", c.buf[:4])
                body, c.buf = c.buf[4:4 + length], c.buf[4 + length:]
                if body[0] != EVENT:
                    continue
                data = output_data(body[5:])
                self.stream += data
                if FINISH in self.stream[-len(data) - 16:]:
                    return
        except Exception as e:  # reported by the test
            self.error = e


class PtyAttach(threading.Thread):
    """`session attach` of the real command line in a pseudo-terminal in raw
    mode, read as fast as it writes."""

    def __init__(self, daemon, sid):
        super().__init__(daemon=True)
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            tty.setraw(0)
            os.execv(BIN, [BIN, "--socket", daemon.sock, "session", "attach", sid])
        self.stream = bytearray()
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            r, _, _ = select.select([self.fd], [], [], 0.2)
            if not r:
                continue
            try:
                chunk = os.read(self.fd, 1 << 20)
            except OSError:
                return
            if not chunk:
                return
            self.stream += chunk
            if FINISH in self.stream[-len(chunk) - 16:]:
                return

    def stop(self):
        self.done.set()
        try:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        except OSError:
            pass
        os.close(self.fd)


class FloodTests(DaemonCase):
    def test_large_cat_reaches_attach_peer_and_transcript_byte_exact(self):
        size = (40 if SANITIZED else 200) * 1000 * 1000
        path = os.path.join(self.root, "payload.b64")
        digest = payload_file(path, size)
        c = self.client()
        sid = c.create(cols=200, rows=50)["id"]
        cli = PtyAttach(self.daemon, sid)
        self.addCleanup(cli.stop)
        cli.start()
        # The command line attaches on its own time: wait until it shows output.
        for i in range(100):
            c.write(sid, "echo READY-$((%d+1000))\n" % i)
            if wait_for(lambda: b"READY-%d" % (i + 1000) in cli.stream, timeout=0.5):
                break
        self.assertIn(b"READY-", bytes(cli.stream))
        reader = StreamReader(self.daemon, sid)
        reader.start()

        # A second session answers meanwhile; its echo time and the daemon's
        # memory are sampled during the flood.
        other = self.client()
        quiet = other.create()["id"]
        other.attach(quiet)
        c.write(sid, CAT % path)
        echo_times, rss = [], [rss_kib(self.daemon.proc.pid)]
        n = 0
        while reader.is_alive():
            n += 1
            started = time.monotonic()
            other.write(quiet, "echo Q-$((%d+7))\n" % n)
            other.wait_output(quiet, "Q-%d" % (n + 7), timeout=TIMEOUT * 2)
            echo_times.append(time.monotonic() - started)
            rss.append(rss_kib(self.daemon.proc.pid))
            time.sleep(0.05)
        reader.join()
        cli.join(TIMEOUT * 4)
        self.assertIsNone(reader.error)
        self.assertEqual(hashlib.sha256(between_markers(reader.stream)).hexdigest(), digest)
        self.assertEqual(hashlib.sha256(between_markers(cli.stream)).hexdigest(), digest)

        # The transcript keeps the newest part, and that part is exactly what was shown.
        def transcript_has_finish():
            return FINISH in self.daemon.transcript(sid, growing=True)
        self.assertTrue(wait_for(transcript_has_finish, timeout=TIMEOUT * 2))
        kept = self.daemon.transcript(sid)
        kept = kept[:kept.index(FINISH) + len(FINISH)]
        self.assertGreater(len(kept), 1 << 20)
        self.assertNotEqual(reader.stream.find(kept), -1)
        self.assertNotIn("lagged", self.daemon.log())
        print("\n%d MB flood: echo of another session max %.3f s over %d probes; daemon RSS peak %d MiB"
              % (size // 10**6, max(echo_times or [0]), len(echo_times), max(rss) // 1024))
        self.assertLess(max(echo_times or [0]), TIMEOUT)

    def test_concurrent_floods_lose_nothing_to_readers_or_transcripts(self):
        sessions, size = (12, 1_000_000) if SANITIZED else (50, 2_000_000)
        path = os.path.join(self.root, "payload.b64")
        digest = payload_file(path, size)
        c = self.client()
        sids = [c.create()["id"] for _ in range(sessions)]
        readers = [StreamReader(self.daemon, sid) for sid in sids]
        for r in readers:
            r.start()
        for sid in sids:
            c.write(sid, CAT % path)
        for r in readers:
            r.join(TIMEOUT * 8)
            self.assertFalse(r.is_alive())
            self.assertIsNone(r.error)
            self.assertEqual(hashlib.sha256(between_markers(r.stream)).hexdigest(), digest)
        for sid in sids:
            self.assertTrue(wait_for(lambda: FINISH in self.daemon.transcript(sid, growing=True),
                                     timeout=TIMEOUT * 2))
            self.assertEqual(hashlib.sha256(between_markers(self.daemon.transcript(sid))).hexdigest(), digest)


class StallTests(DaemonCase):
    ENV = {"QUORL_DAEMON_STALL_MS": "1500"}

    def test_reader_that_stops_is_cut_off_and_the_session_goes_on(self):
        flooder = self.client()
        sid = flooder.create()["id"]
        flooder.attach(sid)
        flooder.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        flooder.write(sid, "head -c 20000000 /dev/zero | tr '\\0' z; echo; echo FLOOD-$((1+1))\n")
        # The flooder reads nothing from here on. Others are served meanwhile.
        other = self.client()
        for _ in range(5):
            self.assertEqual(other.request(["Ping"], timeout=5)[0], "Pong")
        extra = other.create()["id"]
        self.assertEqual(other.kill(extra), ["SessionKilled"])
        # Once the bound has passed the flooder is dropped and the flood ends.
        self.assertTrue(wait_for(lambda: "Closing a connection that took no output" in self.daemon.log(),
                                 timeout=TIMEOUT * 2))
        watcher = self.client()
        self.assertTrue(wait_for(lambda: watcher.replay_has(sid, b"FLOOD-2", 64), timeout=TIMEOUT * 2, interval=0.2))
        self.assertTrue(flooder.closed_within(TIMEOUT))
        watcher.write(sid, "echo alive-$((2+3))\n")
        watcher.wait_output(sid, "alive-5")
        [listed] = watcher.list()
        self.assertEqual(listed["status"], "running")

class LimitTests(DaemonCase):
    def test_slow_client_gets_all_output_then_the_end(self):
        slow, killer = self.client(), self.client()
        sid = slow.create()["id"]
        slow.attach(sid)
        # More than the daemon holds for one client, so the shell is held back
        # while the slow client is not reading; read a little, pause, read on.
        slow.write(sid, "head -c 3000000 /dev/zero | tr '\\0' s; echo; echo DONE-$((3+4)); sleep 600\n")
        # The kill comes once the shell has written well past what the
        # client has read (the transcript takes everything at once): a fixed
        # pause was too short on a loaded machine.
        transcript = os.path.join(self.daemon.session_dir(sid), "transcript.bin")
        slow.pump()
        self.assertTrue(wait_for(lambda: os.path.getsize(transcript) > 1_600_000, timeout=TIMEOUT * 2))
        self.assertEqual(killer.kill(sid), ["SessionKilled"])
        while True:
            kind, _, msg = slow.pump()
            if kind == EVENT and msg[0] == "SessionExited":
                break
        self.assertEqual(msg, ["SessionExited", uid_bytes(sid), 0])
        self.assertEqual(slow.events[-1][0], "SessionExited")
        # What the daemon held for it (more than any socket buffer) was delivered, not dropped.
        self.assertGreater(slow.output_of(sid).count(b"s"), 1_500_000)


    def test_long_names_are_refused_at_create_and_rename(self):
        c = self.client()
        longest = "n" * 4096
        info = c.create(name=longest)
        self.assertEqual(info["name"], longest)
        resp = c.request(["SessionCreate", "n" * 4097, None, None, {}, ["Shell"], 80, 24])
        self.assertEqual(error_of(resp), ("Internal", "Session name too long: 4097 bytes (at most 4096)"))
        resp = c.request(["SessionRename", uid_bytes(info["id"]), "x" * 9_000_000])
        self.assertEqual(error_of(resp)[0], "Internal")
        self.assertIn("Session name too long", error_of(resp)[1])
        self.assertEqual([s["name"] for s in c.list()], [longest])

    def test_reply_past_the_frame_bound_becomes_an_error_that_fits(self):
        c = self.client()
        for _ in range(2):  # records of ~9 MB each: a list of both would pass 16 MiB
            c.create(cwd="/" + "d" * 9_000_000)
        name, text = error_of(c.request(["SessionList"]))
        self.assertEqual(name, "Internal")
        self.assertIn("does not fit in one frame", text)
        self.assertLessEqual(c.max_frame_length, 16_777_216)
        self.assertEqual(c.request(["Ping"])[0], "Pong")

    def test_control_characters_in_names_are_escaped_in_the_log(self):
        c = self.client()
        c.create(name="red\x1b[31m\x07bell\nline")
        self.assertTrue(wait_for(lambda: "Created session" in self.daemon.log()))
        log = self.daemon.log()
        self.assertIn("name=red\\x1b[31m\\x07bell\\x0aline", log)
        self.assertNotIn("\x1b", log)
        self.assertNotIn("\x07", log)

    def test_descriptor_soft_limit_is_raised_to_the_hard_one(self):
        self.daemon.stop()
        limited = Daemon(os.path.join(self.root, "nofile"), prefix=["prlimit", "--nofile=64:4096", "--"]).start()
        self.addCleanup(limited.stop)
        with open("/proc/%d/limits" % limited.proc.pid) as f:
            line = next(l for l in f if l.startswith("Max open files"))
        self.assertEqual(line.split()[3:5], ["4096", "4096"])
        clients = [limited.client() for _ in range(100)]  # more than the old soft limit
        self.assertEqual(clients[-1].request(["Ping"])[0], "Pong")
        for cl in clients:
            cl.close()

    def test_frame_memory_failure_closes_only_that_connection(self):
        if SANITIZED:
            self.skipTest("an address-space limit does not suit the sanitizer's shadow memory")
        self.daemon.stop()
        limited = Daemon(os.path.join(self.root, "as"), prefix=["prlimit", "--as=700000000", "--"]).start()
        self.addCleanup(limited.stop)
        pid = limited.proc.pid
        keeper = limited.client()
        sid = keeper.create()["id"]
        fds_before = len(os.listdir("/proc/%d/fd" % pid))
        body = b"\x01\x00\x00\x00\x09" + b"\x00" * (16 * 1024 * 1024 - 5)
        hogs = []
        for _ in range(60):
            h = limited.client()
            h.send_raw(struct.pack(">I", len(body)))
            hogs.append(h)
        # Each sends all but the last byte of its 16 MiB body, holding it open.
        def feed(h):
            try:
                h.sock.sendall(body[:-1])
            except OSError:
                pass
        threads = [threading.Thread(target=feed, args=(h,)) for h in hogs]
        for t in threads:
            t.start()
        for t in threads:
            t.join(TIMEOUT * 2)
        self.assertTrue(wait_for(lambda: "no memory for a frame" in limited.log(), timeout=TIMEOUT))
        self.assertEqual(keeper.request(["Ping"])[0], "Pong")
        keeper.write(sid, "echo still-$((4+4))\n")
        keeper.attach(sid)
        keeper.write(sid, "echo still-$((4+4))\n")
        keeper.wait_output(sid, "still-8")
        for h in hogs:
            h.close()
        self.assertTrue(wait_for(lambda: len(os.listdir("/proc/%d/fd" % pid)) <= fds_before),
                        (os.listdir("/proc/%d/fd" % pid), fds_before))
        # One line per failure, at most one a second.
        self.assertGreaterEqual(len(re.findall("no memory for a frame", limited.log())), 1)
