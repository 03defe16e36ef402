"""The daemon through its socket: start-up, authentication, the session flow,
errors, kill and exit, the transcript, isolation and hygiene."""
import array
import os
import pty
import re
import select
import socket
import stat
import struct
import subprocess
import threading
import time
import tty
import uuid

from peer import (BIN, CWD_REPORT, EVENT, REQUEST, RESPONSE, TIMEOUT, Client, Closed, Daemon, DaemonCase, frame, mode, pack,
                  read_chunks, uid_bytes, wait_for)

CAP = 10_485_760


def error_of(resp):
    """("SessionNotFound", text) from an Error response map."""
    assert isinstance(resp, dict) and resp.get("type") == "Error", resp
    (name, fields), = [(k, v) for k, v in resp.items() if k != "type"]
    return name, fields[0]


class StartupTests(DaemonCase):
    def test_files_modes_token_and_log_lines(self):
        d = self.daemon
        self.assertEqual(mode(os.path.dirname(d.sock)), 0o700)
        self.assertTrue(stat.S_ISSOCK(os.lstat(d.sock).st_mode))
        self.assertEqual(mode(d.sock), 0o600)
        token_path = os.path.join(os.path.dirname(d.sock), "d.token")
        self.assertEqual(mode(token_path), 0o600)
        first = d.token()
        self.assertRegex(first, r"\A[0-9a-f]{64}\Z")
        log = d.log()
        self.assertIn("Auth token written to " + token_path, log)
        self.assertIn("Daemon listening on " + d.sock, log)
        self.assertLess(log.index("Auth token written"), log.index("Daemon listening"))

        d.stop()  # the socket file stays behind; the next start replaces it
        second = Daemon(self.root).start()
        self.addCleanup(second.stop)
        self.assertRegex(second.token(), r"\A[0-9a-f]{64}\Z")
        self.assertNotEqual(second.token(), first)
        self.assertEqual(second.client().request(["Ping"])[0], "Pong")

    def test_second_daemon_on_a_live_socket_exits_and_first_keeps_serving(self):
        token = self.daemon.token()
        other = Daemon(self.root).start(wait=False)
        self.addCleanup(other.stop)
        self.assertEqual(other.wait_exit(), 1)
        self.assertIn("Daemon error: Daemon already running on " + self.daemon.sock, other.log())
        self.assertEqual(self.daemon.token(), token)
        self.assertEqual(self.client().request(["Ping"])[0], "Pong")


class StartupSafetyTests(DaemonCase):
    START = False

    def test_non_socket_at_the_path_is_left_alone(self):
        os.makedirs(os.path.dirname(self.daemon.sock))
        with open(self.daemon.sock, "w") as f:
            f.write("precious")
        self.daemon.start(wait=False)
        self.assertEqual(self.daemon.wait_exit(), 1)
        self.assertIn("Daemon error: Failed to bind: " + self.daemon.sock, self.daemon.log())
        self.assertEqual(open(self.daemon.sock).read(), "precious")

    def test_stale_socket_is_replaced(self):
        os.makedirs(os.path.dirname(self.daemon.sock))
        s = socket.socket(socket.AF_UNIX)
        s.bind(self.daemon.sock)
        s.close()  # nobody listens: stale
        self.daemon.start()
        self.assertEqual(self.daemon.client().request(["Ping"])[0], "Pong")

    def test_shared_directory_is_refused_and_its_mode_kept(self):
        shared = os.path.join(self.root, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        d = Daemon(self.root, sock=os.path.join(shared, "d.sock"))
        self.addCleanup(d.stop)
        d.start(wait=False)
        self.assertEqual(d.wait_exit(), 1)
        self.assertIn("Daemon error: ", d.log())
        self.assertEqual(mode(shared), 0o1777)
        self.assertFalse(os.path.exists(os.path.join(shared, "d.token")))

    def test_existing_private_directory_of_ours_is_tightened(self):
        run = os.path.dirname(self.daemon.sock)
        os.makedirs(run)
        os.chmod(run, 0o755)
        self.daemon.start()
        self.assertEqual(mode(run), 0o700)


class AuthTests(DaemonCase):
    def raw(self):
        c = Client(self.daemon.sock, authenticate=False)
        self.addCleanup(c.close)
        return c

    def test_right_token_any_id_any_kind(self):
        for kind, fid in ((1, 0), (1, 77), (2, 5)):
            c = self.raw()
            c.send(["Auth", self.daemon.token()], fid=fid, kind=kind)
            self.assertEqual(c.read_frame(), (RESPONSE, fid, ["AuthOk"]))
            self.assertEqual(c.request(["Ping"])[0], "Pong")
            # A later Auth is not judged again.
            self.assertEqual(c.request(["Auth", "0" * 64]), ["AuthOk"])

    def test_refusals_reply_once_then_close(self):
        cases = [(["Auth", "f" * 64], "Authentication failed"),
                 (["Auth", self.daemon.token()[:-1]], "Authentication failed"),
                 (["Ping"], "Authentication required"),
                 (["SessionList"], "Authentication required")]
        for req, reason in cases:
            c = self.raw()
            c.send(req, fid=9)
            kind, fid, msg = c.read_frame()
            self.assertEqual((kind, fid, error_of(msg)), (RESPONSE, 9, ("PermissionDenied", reason)))
            self.assertTrue(c.closed_within(TIMEOUT))

    def test_oversized_first_frame_closed_without_reply(self):
        c = self.raw()
        c.send_raw(struct.pack(">I", 1025) + b"\x01" + b"\0" * 1024)
        self.assertTrue(c.closed_within(TIMEOUT))
        self.assertEqual(c.log, [])

    def test_silent_client_dropped_after_five_seconds(self):
        c = self.raw()
        started = time.monotonic()
        self.assertTrue(c.closed_within(TIMEOUT))
        self.assertGreater(time.monotonic() - started, 4.0)
        self.assertEqual(c.log, [])

    def test_part_of_a_first_frame_is_closed_at_the_deadline(self):
        # The deadline covers the whole first frame: its length alone, or
        # the length and part of the body, and then nothing.
        header = struct.pack(">I", 100)
        clients = []
        for sent in (header, header + b"\x01\0\0\0\0\x92"):
            c = self.raw()
            c.send_raw(sent)
            clients.append(c)
        started = time.monotonic()
        for c in clients:
            self.assertTrue(c.closed_within(TIMEOUT))
            self.assertEqual(c.log, [])
        self.assertGreater(time.monotonic() - started, 4.0)


class PreAuthBoundTests(DaemonCase):
    START = False

    def test_stalled_connections_do_not_lock_out_clients(self):
        # 120 peers that send a length and stop, against 64 descriptors: the
        # oldest of them are closed to make room, so the command line and an
        # already authenticated client are still served.
        self.daemon.prefix = ["prlimit", "--nofile=64:64", "--"]
        self.daemon.start()
        served = self.client()
        stalled = []
        for _ in range(120):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.addCleanup(s.close)
            s.connect(self.daemon.sock)
            s.sendall(struct.pack(">I", 100))
            stalled.append(s)
        listed = subprocess.run([BIN, "--socket", self.daemon.sock, "session", "list"], capture_output=True,
                                timeout=TIMEOUT)
        self.assertEqual((listed.returncode, listed.stdout, listed.stderr), (0, b"No sessions.\n", b""))
        self.assertEqual(served.request(["Ping"])[0], "Pong")
        self.assertIn("connections waiting to authenticate", self.daemon.log())


class SessionFlowTests(DaemonCase):
    def test_create_attach_write_replay_resize_rename_history_status(self):
        a = self.client()
        info = a.create()
        sid = info["id"]
        self.assertEqual(info["name"], "Session " + sid.replace("-", "")[:4].upper())
        self.assertEqual((info["host_id"], info["status"], info["shell"]), ("local", "running", "/bin/sh"))
        self.assertEqual(info["cwd"], self.daemon.home)
        self.assertIsNone(info["exit_code"])
        os.kill(info["pid"], 0)  # alive

        self.assertEqual(a.attach(sid, 0), ["SessionAttached", uid_bytes(sid)])
        self.assertEqual(a.events, [])  # no replay with history 0
        self.assertEqual(a.write(sid, "echo h''i\n"), ["Written", 10])
        a.wait_output(sid, "hi\r\n")
        host = socket.gethostname()
        a.wait_output(sid, "\x1b]7;file://%s%s\x07" % (host, self.daemon.home), timeout=3)

        b = self.client()
        fid = b.send(["SessionAttach", uid_bytes(sid), 65536])
        b.wait_response(fid)
        before = b.log[1:-1]  # after AuthOk, before SessionAttached
        self.assertEqual(len(before), 1, before)
        self.assertEqual(before[0][1][0], "Output")
        self.assertIn(b"hi\r\n", bytes(before[0][1][2]))

        self.assertEqual(a.request(["SessionResize", uid_bytes(sid), 100, 30]), ["Resized"])
        a.write(sid, "stty size\n")
        a.wait_output(sid, "30 100")
        b.wait_output(sid, "30 100")  # live on the second connection too

        self.assertEqual(a.request(["SessionRename", uid_bytes(sid), "dev"]), ["SessionRenamed"])
        [listed] = b.list()
        self.assertEqual((listed["id"], listed["name"]), (sid, "dev"))

        # total is the transcript file's size, once the transcript caught up.
        def history():
            resp = a.request(["SessionHistory", uid_bytes(sid), 0, 1 << 40])
            size = os.path.getsize(os.path.join(self.daemon.session_dir(sid), "transcript.bin"))
            return resp if resp[3] == size and b"30 100" in bytes(resp[1]) else None
        resp = wait_for(history)
        self.assertTrue(resp)
        self.assertEqual(resp[0], "HistoryChunk")
        self.assertEqual(resp[2], 0)
        self.assertTrue(self.daemon.transcript(sid).startswith(bytes(resp[1])))
        self.assertEqual(bytes(a.request(["SessionHistory", uid_bytes(sid), 3, 4])[1]), bytes(resp[1])[3:7])

        pong = a.request(["Ping"])
        self.assertEqual((pong[0], pong[2]), ("Pong", 1))
        status = a.request(["DaemonStatus"])
        self.assertEqual((status[0], status[1], status[3], status[4]), ("DaemonStatus", "0.1.3", 1, self.daemon.proc.pid))

    def test_create_options_and_failures(self):
        c = self.client()
        work = os.path.join(self.root, "work dir")
        os.mkdir(work)
        info = c.create(name="", cwd=work, env={"QUORL_X": "42"}, cols=0, rows=0)
        self.assertEqual((info["name"], info["cwd"]), ("", work))
        c.attach(info["id"])
        c.write(info["id"], "echo x=$QUORL_X; pwd\n")
        c.wait_output(info["id"], "x=42\r\n" + work)

        # A directory that is gone (a restored tab's) still starts a shell,
        # at home: the app relies on that.
        gone = c.create(cwd=os.path.join(self.root, "gone"))
        c.attach(gone["id"])
        c.write(gone["id"], "pwd\n")
        c.wait_output(gone["id"], self.daemon.home + "\r\n")

        before = c.request(["Ping"])[2]
        # The reason names the cause: a bare "Failed to spawn PTY" helps nobody.
        text = os.path.join(self.root, "not-a-program")
        with open(text, "w") as f:
            f.write("plain text\n")
        os.chmod(text, 0o700)
        for shell, env, cause in (("/no/such/shell", {}, "No such file or directory: /no/such/shell"),
                                  ("/bin/sh", {"A=B": "1"}, "invalid environment variable name"),
                                  ("/bin/sh", {"": "1"}, "invalid environment variable name"),
                                  (text, {}, "exec %s: Exec format error (os error 8)" % text)):
            resp = c.request(["SessionCreate", None, shell, None, env, ["Shell"], 80, 24])
            self.assertEqual(error_of(resp), ("PtySpawnFailed", "Failed to spawn PTY: " + cause))
        self.assertIn("Failed to create a session: Failed to spawn shell process: exec %s: Exec format error" % text,
                      self.daemon.log())
        self.assertEqual(c.request(["Ping"])[2], before)


class AttachDuringOutputTests(DaemonCase):
    def test_history_and_live_output_join_without_a_gap_or_a_repeat(self):
        # The shell counts without pause while views attach: each view's
        # history and live output, joined, count on with no number missed
        # (output sent while the history was read) or shown twice.
        writer = self.client()
        sid = writer.create()["id"]
        writer.write(sid, "i=0; while [ $i -lt 3000000 ]; do i=$((i+1)); echo L$i; done\n")
        self.addCleanup(lambda: self.client().kill(sid))
        time.sleep(0.3)
        for _ in range(5):
            view = self.client()
            view.attach(sid, 65536)
            deadline = time.monotonic() + 0.4
            while time.monotonic() < deadline:
                try:
                    view.pump(0.05)
                except TimeoutError:
                    pass
            # The daemon's own working-directory report may fall mid-line.
            output = CWD_REPORT.sub(b"", view.output_of(sid))
            counted = [int(n) for n in re.findall(rb"L(\d+)\r\n", output)]
            view.close()
            self.assertGreater(len(counted), 100)
            steps = [(a, b) for a, b in zip(counted, counted[1:]) if b != a + 1]
            self.assertEqual(steps, [], "numbers missed or repeated at the join")


REPORT = re.compile(rb"\x1b\]7;file://[^\x07]*\x07")

# One line of the loop below, as whole units: a character, a control, a whole
# sequence. A terminal is safe between two units, nowhere else.
def report_loop_units(n):
    return ([b"\x1b[1;31m"] + [bytes([c]) for c in b"red "] + ["\u00e9".encode(), b" ", "\u20ac".encode(), b" ",
            b"\x1b]0;title\x07", b"\x1bPq#0\x1b\\", b"\xc2\x9b" b"2m", b" "]
            + [bytes([c]) for c in b"L%d" % n] + [b"\x1b[0m", b"\r", b"\n"])


# Each printf is one write, and each leaves a sequence or a character open;
# the cd's between them move the shell between seven directories. The pause
# (inside a sequence) keeps the output small.
REPORT_LOOP = r"""n=0
echo BEGIN-$((6*7))
while [ ! -e "$1" ]; do
  n=$((n+1))
  printf '\033[1;3'; cd "$2/d$((n % 7))"; sleep 0.01
  printf '1mred \303'
  printf '\251 \342\202'; cd "$2/d$(((n + 3) % 7))"
  printf '\254 \033]0;tit'
  printf 'le\007\033P'; cd "$2/d$(((n + 5) % 7))"
  printf 'q#0\033'
  printf '\\\302'
  printf '\2332m L%d\033[0m\n' $n
done
echo DONE-$((6*7))
"""


class WorkingDirectoryReportTests(DaemonCase):
    def test_reports_fall_only_between_whole_sequences_and_characters(self):
        # The shell writes coloured UTF-8 lines in pieces that each end inside
        # a sequence or a character, while it moves between directories. With
        # the daemon's reports taken out, the output is what the shell wrote;
        # each report sits between two whole units; and a view attached with
        # history midway joins it without a gap or a repeat (the byte count
        # the attach joins at includes the reports).
        for k in range(7):
            os.mkdir(os.path.join(self.root, "d%d" % k))
        script = os.path.join(self.root, "loop.sh")
        with open(script, "w") as f:
            f.write(REPORT_LOOP)
        stop = os.path.join(self.root, "stop")
        a = self.client()
        sid = a.create()["id"]
        a.attach(sid)
        a.write(sid, "set -- %s %s; . %s\n" % (stop, self.root, script))
        a.wait_output(sid, "BEGIN-42\r\n")

        def pump(*clients):
            for c in clients:
                try:
                    c.pump(0.02)
                except TimeoutError:
                    pass

        def reports_after_begin():
            out = a.output_of(sid)
            return len(REPORT.findall(out, out.index(b"BEGIN-42\r\n")))

        views = [a]
        deadline = time.monotonic() + TIMEOUT
        while reports_after_begin() < 6 and time.monotonic() < deadline:
            if len(views) == 1 and reports_after_begin() >= 2:
                b = self.client()
                b.attach(sid, 65536)
                views.append(b)
            pump(*views)
        self.assertGreaterEqual(reports_after_begin(), 6)
        open(stop, "w").close()
        done = b"DONE-42\r\n"
        while not all(done in v.output_of(sid) for v in views) and time.monotonic() < deadline + TIMEOUT:
            pump(*views)

        # The reports out, each one's place in what remains.
        raw = a.output_of(sid)
        raw = raw[:raw.index(done) + len(done)]
        text, places, at = bytearray(), [], 0
        for m in REPORT.finditer(raw):
            text += raw[at:m.start()]
            places.append(len(text))
            at = m.end()
        text += raw[at:]
        begin = text.index(b"BEGIN-42\r\n")
        last = int(re.findall(rb"L(\d+)\x1b", bytes(text))[-1])
        expected, edges = bytearray(), set()
        for unit in [bytes([c]) for c in b"BEGIN-42\r\n"] + [u for n in range(1, last + 1)
                                                            for u in report_loop_units(n)] + [bytes([c]) for c in done]:
            edges.add(len(expected))
            expected += unit
        edges.add(len(expected))
        self.assertEqual(bytes(text[begin:]), bytes(expected))
        inside = [p - begin for p in places if p > begin and p - begin not in edges]
        self.assertEqual(inside, [], "reports inside a sequence or character, at: %r" %
                         [bytes(expected[max(0, p - 12):p + 12]) for p in inside[:5]])

        joined = views[1].output_of(sid)
        joined = joined[:joined.index(done) + len(done)]
        self.assertGreater(len(REPORT.findall(joined)), 0)
        self.assertTrue(raw.endswith(joined[joined.find(b"BEGIN-42\r\n"):] if b"BEGIN-42\r\n" in joined else joined))

    def test_a_sequence_left_open_holds_a_report_only_for_a_while(self):
        # The shell leaves an OSC string open and waits: the report is held,
        # then goes where the output stands rather than never.
        work = os.path.join(self.root, "work")
        os.mkdir(work)
        a = self.client()
        sid = a.create()["id"]
        self.addCleanup(lambda: self.client().kill(sid))
        a.attach(sid)
        a.write(sid, "printf '\\033]0;open'; cd %s; sleep 60\n" % work)
        a.wait_output(sid, b"\x1b]0;open\x1b]7;file://%s%s\x07" % (socket.gethostname().encode(), work.encode()))


class OddHomeTests(DaemonCase):
    START = False

    def test_home_that_is_not_utf8_is_left_out_of_the_record(self):
        home = os.path.join(os.fsencode(self.root), b"h\xff")
        os.mkdir(home)
        self.daemon.env["HOME"] = os.fsdecode(home)
        self.daemon.start()
        c = self.client()
        info = c.create()
        self.assertIsNone(info["cwd"])
        self.assertEqual(c.list()[0]["cwd"], None)  # the list stays encodable
        c.attach(info["id"])
        c.write(info["id"], "pwd\n")
        c.wait_output(info["id"], home + b"\r\n")  # the shell still starts there


class ErrorTests(DaemonCase):
    def test_unknown_session_ids(self):
        c = self.client()
        sid = str(uuid.uuid4())
        u = uid_bytes(sid)
        for req in (["SessionWrite", u, [65]], ["SessionResize", u, 80, 24], ["SessionKill", u, 9],
                    ["SessionRename", u, "x"], ["SessionAttach", u, 100], ["SessionHistory", u, 0, 10]):
            self.assertEqual(error_of(c.request(req)), ("SessionNotFound", sid), req[0])
        self.assertEqual(c.request(["SessionDetach", u]), ["SessionDetached"])
        self.assertEqual(c.events, [])

    def test_undecodable_requests_answered_and_connection_kept(self):
        c = self.client()
        c.send_raw(frame(1, 42, b"\x93\xa4Ping"))  # truncated junk
        name, text = error_of(c.wait_response(42))
        self.assertEqual(name, "Internal")
        self.assertTrue(text.startswith("Decode error: "), text)
        c.send_raw(frame(1, 43, b""))  # L = 5
        self.assertTrue(error_of(c.wait_response(43))[1].startswith("Decode error: "))
        self.assertEqual(error_of(c.request(["Pnig"]))[0], "Internal")
        self.assertEqual(c.request(["Ping"])[0], "Pong")

    def test_frame_length_bounds(self):
        c = self.client()
        c.send_raw(frame(1, 7, b"\xc1" + b"\0" * (16_777_216 - 6)))  # L = 16,777,216
        self.assertTrue(error_of(c.wait_response(7))[1].startswith("Decode error: "))
        for bad in (4, 16_777_217):
            c = self.client()
            c.send_raw(struct.pack(">I", bad) + b"\x01" * 4)
            self.assertTrue(c.closed_within(TIMEOUT), bad)

    def test_response_and_event_frames_are_ignored(self):
        c = self.client()
        c.send(["Ping"], fid=5, kind=2)
        c.send(["Ping"], fid=6, kind=3)
        c.send(["Ping"], fid=7)
        kind, fid, msg = c.read_frame()
        self.assertEqual((kind, fid, msg[0]), (RESPONSE, 7, "Pong"))


class TerminalHandOverTests(DaemonCase):
    """SessionAttachTerminal from a peer that sends no terminal, something else,
    or descriptors with frames that take none."""

    def send_with_fds(self, c, req, fds, fid):
        c.sock.sendmsg([frame(REQUEST, fid, pack(req))], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))])

    def test_only_a_terminal_is_taken_and_no_descriptor_is_kept(self):
        pid = self.daemon.proc.pid
        c = self.client()
        sid = c.create()["id"]
        u = uid_bytes(sid)
        c.request(["Ping"])
        baseline = fd_count(pid)
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        self.addCleanup(os.close, writer)
        regular = os.open(BIN, os.O_RDONLY)
        self.addCleanup(os.close, regular)
        master = os.open("/dev/ptmx", os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, master)
        cases = [("no descriptor", [], "No terminal came with the attach request"),
                 ("a pipe", [reader], "Cannot attach the terminal: not a terminal"),
                 ("a regular file", [regular], "Cannot attach the terminal: not a terminal"),
                 ("a pseudo-terminal's master", [master], "Cannot attach the terminal: not a terminal")]
        for n, (name, fds, text) in enumerate(cases):
            with self.subTest(name):
                self.send_with_fds(c, ["SessionAttachTerminal", u, 0], fds, 100 + n)
                self.assertEqual(error_of(c.wait_response(100 + n)), ("Internal", text))
        # Descriptors with other requests are dropped as the next one comes:
        # never more than one held.
        for n in range(50):
            self.send_with_fds(c, ["Ping"], [reader, writer], 200 + n)
            self.assertEqual(c.wait_response(200 + n)[0], "Pong")
        self.assertLessEqual(fd_count(pid), baseline + 1)
        # The session is as it was, and the connection still serves.
        self.assertEqual(c.attach(sid), ["SessionAttached", u])
        c.write(sid, "echo still-$((40+2))\n")
        c.wait_output(sid, "still-42")
        c.close()
        self.assertTrue(wait_for(lambda: fd_count(pid) <= baseline - 1), (fd_count(pid), baseline))

    def test_the_terminal_is_released_before_the_end_is_said(self):
        # A pseudo-terminal stands in for the user's: output arrives on it, the
        # end comes on the socket only once the daemon has closed it.
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        tty.setraw(slave)
        c = self.client()
        sid = c.create()["id"]
        u = uid_bytes(sid)
        name = os.ttyname(slave)
        self.send_with_fds(c, ["SessionAttachTerminal", u, 0], [slave], 9)
        os.close(slave)
        self.assertEqual(c.wait_response(9), ["SessionAttached", u])
        os.write(master, b"echo via-$((6*7))\r")
        seen = b""
        while b"via-42" not in seen:
            self.assertTrue(select.select([master], [], [], TIMEOUT)[0], seen)
            seen += os.read(master, 65536)
        c.request(["Ping"])
        self.assertEqual(c.outputs, {})  # nothing on the socket
        held = lambda: sum(1 for e in os.listdir("/proc/%d/fd" % self.daemon.proc.pid)
                           if os.path.realpath("/proc/%d/fd/%s" % (self.daemon.proc.pid, e)) == name)
        self.assertEqual(held(), 1)
        os.write(master, b"exit 7\r")
        self.assertEqual(c.wait_event("SessionExited"), ["SessionExited", u, 7])
        self.assertEqual(held(), 0)  # closed before the event was sent
        # The detach key gives it back the same way, and the session goes on.
        sid = c.create()["id"]
        u = uid_bytes(sid)
        master2, slave2 = pty.openpty()
        self.addCleanup(os.close, master2)
        tty.setraw(slave2)
        self.send_with_fds(c, ["SessionAttachTerminal", u, 0], [slave2], 10)
        os.close(slave2)
        self.assertEqual(c.wait_response(10), ["SessionAttached", u])
        os.write(master2, b"echo one\r\x1cecho lost\r")
        self.assertEqual(c.wait_event("SessionDetached"), ["SessionDetached", u])
        self.assertTrue(wait_for(lambda: c.replay_has(sid, b"one\r\n")))
        self.assertFalse(c.replay_has(sid, b"lost"))


class KillAndExitTests(DaemonCase):
    def test_kill_tells_attached_clients_and_keeps_files(self):
        a, b = self.client(), self.client()
        sid = a.create()["id"]
        b.attach(sid)
        self.assertEqual(a.kill(sid), ["SessionKilled"])
        self.assertEqual(b.wait_event("SessionExited"), ["SessionExited", uid_bytes(sid), 0])
        self.assertEqual(a.list(), [])
        d = self.daemon.session_dir(sid)
        self.assertTrue(os.path.exists(os.path.join(d, "transcript.bin")))
        self.assertEqual(mode(os.path.join(d, "transcript.key")), 0o600)
        self.assertEqual(error_of(a.kill(sid))[0], "SessionNotFound")

    def test_shell_exit_is_reported_with_its_code(self):
        c = self.client()
        info = c.create()
        sid = info["id"]
        c.attach(sid)
        c.write(sid, "exit 7\n")
        started = time.monotonic()
        self.assertEqual(c.wait_event("SessionExited"), ["SessionExited", uid_bytes(sid), 7])
        self.assertLess(time.monotonic() - started, TIMEOUT)
        [listed] = c.list()
        self.assertEqual((listed["status"], listed["exit_code"]), ("exited", 7))
        self.assertEqual(error_of(c.write(sid, "x"))[0], "SessionNotFound")
        # Still attachable for its history; still killable.
        self.assertEqual(c.attach(sid)[0], "SessionAttached")
        self.assertEqual(c.kill(sid), ["SessionKilled"])
        self.assertEqual(c.list(), [])

    def test_signal_death_gives_128_plus_n(self):
        c = self.client()
        info = c.create()
        c.attach(info["id"])
        os.kill(info["pid"], 9)
        self.assertEqual(c.wait_event("SessionExited")[2], 128 + 9)


class TranscriptTests(DaemonCase):
    def test_cap_and_replay_of_the_newest_output(self):
        c = self.client()
        sid = c.create()["id"]
        # In bursts, each appended as a few chunks, so several cuts happen.
        c.write(sid, "for i in $(seq 26); do head -c 500000 /dev/zero | tr '\\0' x; sleep 0.02; done; "
                     "echo; echo END-$((6*7))\n")
        # No client is attached: the transcript alone records the flood.
        c2 = self.client()
        self.assertTrue(wait_for(lambda: c2.replay_has(sid, b"END-42"), timeout=TIMEOUT * 2, interval=0.2))
        path = os.path.join(self.daemon.session_dir(sid), "transcript.bin")
        self.assertLessEqual(os.path.getsize(path), CAP)
        self.assertIn("Truncated transcript to", self.daemon.log())
        plains = self.daemon.transcript(sid)  # every chunk decrypts
        self.assertTrue(plains.endswith(b"END-42\r\n") or b"END-42" in plains[-200:])

    def test_long_replay_is_split_within_the_frame_bound(self):
        c = self.client()
        sid = c.create()["id"]
        # Bytes above 0x7f (two bytes each on the wire) until the content passes
        # what one frame can carry, in bursts the transcript keeps up with,
        # and below the cap so no cut halves it.
        content = b""
        for i in range(40):
            if len(content) > 8_600_000:
                break
            c.write(sid, "head -c 600000 /dev/zero | tr '\\0' '\\351'; echo; echo M-$((%d+1000))\n" % i)
            mark = b"M-%d" % (i + 1000)
            self.assertTrue(wait_for(lambda: mark in self.daemon.transcript(sid, growing=True)[-300:], timeout=TIMEOUT * 2,
                                     interval=0.2))
            content = self.daemon.transcript(sid, growing=True)
        self.assertGreater(len(content), 8_600_000)
        r = self.client()
        fid = r.send(["SessionAttach", uid_bytes(sid), 16 * 1024 * 1024])
        self.assertEqual(r.wait_response(fid, timeout=TIMEOUT * 2)[0], "SessionAttached")
        replay = [e[1] for e in r.log[1:-1]]
        self.assertGreaterEqual(len(replay), 2)
        self.assertTrue(all(e[0] == "Output" for e in replay))
        self.assertLessEqual(r.max_frame_length, 16_777_216)
        replayed = b"".join(bytes(e[2]) for e in replay)
        self.assertTrue(replayed.startswith(content))  # all of it, in order (a prompt may follow)

    def test_failed_appends_leave_earlier_chunks_readable(self):
        self.daemon.stop()
        limited = Daemon(os.path.join(self.root, "limited"), prefix=["prlimit", "--fsize=300000", "--"]).start()
        self.addCleanup(limited.stop)
        c = limited.client()
        self.addCleanup(c.close)
        sid = c.create()["id"]
        c.attach(sid)
        c.write(sid, "echo early-$((1+1))\n")
        c.wait_output(sid, "early-2")
        path = os.path.join(limited.session_dir(sid), "transcript.bin")
        wait_for(lambda: b"early-2" in limited.transcript(sid, growing=True))
        c.write(sid, "head -c 400000 /dev/zero | tr '\\0' y; echo; echo late-$((2+1))\n")
        c.wait_output(sid, "late-3")
        self.assertTrue(wait_for(lambda: "Failed to write transcript" in limited.log()))
        self.assertLessEqual(os.path.getsize(path), 300000)
        content = limited.transcript(sid)  # no chunk out of step
        self.assertIn(b"early-2", content)
        self.assertEqual(c.request(["Ping"])[0], "Pong")


class IsolationTests(DaemonCase):
    def test_shell_that_does_not_read_input_does_not_block_requests(self):
        c = self.client()
        sid = c.create()["id"]
        c.write(sid, "sleep 600\n")
        resp = c.request(["SessionWrite", uid_bytes(sid), [ord("a")] * 65536], timeout=5)
        self.assertEqual(resp, ["Written", 65536])
        for req in (["Ping"], ["SessionList"], ["SessionResize", uid_bytes(sid), 90, 20]):
            self.assertNotEqual(c.request(req, timeout=5)[0], "Error")
        other = self.client()
        self.assertEqual(other.request(["Ping"], timeout=5)[0], "Pong")
        self.assertEqual(c.kill(sid), ["SessionKilled"])


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                out.append((int(entry), fields[0]))
    return out


class HygieneTests(DaemonCase):
    def test_descriptors_and_children_return_to_baseline(self):
        pid = self.daemon.proc.pid
        warm = self.client()
        warm_sid = warm.create()["id"]
        warm.attach(warm_sid)
        warm.kill(warm_sid)
        warm.close()
        self.assertTrue(wait_for(lambda: not children(pid)))
        # The daemon closes the warm connection's socket on its own time: take
        # the baseline once the count has held still for a moment.
        baseline, since = fd_count(pid), time.monotonic()
        deadline = since + TIMEOUT
        while time.monotonic() - since < 0.5 and time.monotonic() < deadline:
            time.sleep(0.05)
            now = fd_count(pid)
            if now != baseline:
                baseline, since = now, time.monotonic()
        errors = []

        def worker(n):
            try:
                c = Client(self.daemon.sock, self.daemon.token())
                sids = [c.create()["id"] for _ in range(2)]
                for sid in sids:
                    c.attach(sid, 1024)
                    c.write(sid, "echo w%d\n" % n)
                c.wait_output(sids[-1], "w%d" % n)
                if n % 2:
                    c.write(sids[0], "exit\n")
                for sid in sids:
                    c.kill(sid)
                c.close()
            except Exception as e:  # reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertTrue(wait_for(lambda: fd_count(pid) == baseline), (fd_count(pid), baseline))
        self.assertTrue(wait_for(lambda: not children(pid)), children(pid))
        self.assertEqual(self.client().request(["Ping"])[2], 0)
