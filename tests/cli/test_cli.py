"""Black-box tests of quorl-session-daemon's command line: usage, output
formats and errors. A scripted fake daemon answers where a daemon state is
hard to reach; the round trip against the real daemon is in test_session.py."""
import os
import unittest
import uuid

import fake_daemon as fd
from cli_harness import BIN, CliTestCase, wait_for

SID = "00112233-4455-6677-8899-aabbccddeeff"
SID2 = "ffeeddcc-bbaa-9988-7766-554433221100"
VERSION_LINE = b"quorl-session-daemon 0.1.3\n"
CONNECT_HINT = b"Is the daemon running? Start with: quorl-session-daemon daemon\n"

RECORD_JSON = """{
  "id": "00112233-4455-6677-8899-aabbccddeeff",
  "name": "dev",
  "host_id": "local",
  "shell": "/bin/sh",
  "cwd": "/home/u",
  "status": "running",
  "kind": {
    "type": "Shell"
  },
  "created_at": "2025-01-02T03:04:05Z",
  "last_activity": "2025-01-02T03:04:05.250Z",
  "pid": 4242,
  "exit_code": null,
  "tags": []
}"""


class FakeDaemonCase(CliTestCase):
    def fake(self, script, **kw):
        os.makedirs(os.path.dirname(self.sock), exist_ok=True)
        daemon = fd.FakeDaemon(self.sock, script, **kw)
        self.addCleanup(daemon.close)
        return daemon

    def answer(self, reply, before=b""):
        """A fake daemon answering every request with one reply."""
        return self.fake(lambda req, fid: before + fd.response(fid, reply))


class UsageTests(FakeDaemonCase):
    def test_usage_table(self):
        # (arguments, exit status, stream that carries text, text it contains)
        cases = [
            ([], 2, "err", b"Usage: quorl-session-daemon [OPTIONS] SUBCOMMAND"),
            (["session"], 2, "err", b"Usage: quorl-session-daemon session [OPTIONS] SUBCOMMAND"),
            (["-h"], 0, "out", b"Quorl session daemon - persistent terminal session manager"),
            (["--help"], 0, "out", b"Manage sessions"),
            (["help"], 0, "out", b"Run the daemon (Unix socket server)"),
            (["help", "session"], 0, "out", b"Attach to a session (stream I/O)"),
            (["help", "session", "resize"], 0, "out", b"Terminal rows"),
            (["session", "help"], 0, "out", b"List all sessions"),
            (["session", "help", "attach"], 0, "out", b"Bytes of history to replay"),
            (["session", "attach", "--help"], 0, "out", b"Ctrl-\\ detaches and leaves the session running"),
            (["session", "-h"], 0, "out", b"Rename a session"),
            (["session", "rename", "--help"], 0, "out", b"New name"),
            (["daemon", "-h"], 0, "out", b"Run in foreground (don't daemonize)"),
            (["--version"], 0, "out", VERSION_LINE),
            (["-V"], 0, "out", VERSION_LINE),
            (["session", "--version"], 2, "err", b"--version"),
            (["session", "list", "--version"], 2, "err", b"--version"),
            (["daemon", "-V"], 2, "err", b"-V"),
            (["--socket", "/x"], 2, "err", b"Usage:"),
            (["bogus"], 2, "err", b"bogus"),
            (["session", "bogus"], 2, "err", b"bogus"),
            (["help", "bogus"], 2, "err", b"bogus"),
            (["session", "create", "--cols", "65536"], 2, "err", b"--cols"),
            (["session", "create", "--rows", "-1"], 2, "err", b"--rows"),
            (["session", "attach", SID, "--history-bytes", "x"], 2, "err", b"--history-bytes"),
            (["session", "resize", SID, "--cols", "80"], 2, "err", b"--rows"),
            (["session", "kill"], 2, "err", b"ID"),
            (["session", "rename", SID], 2, "err", b"NAME"),
            (["daemon", "--foreground", "false"], 2, "err", b"false"),
            (["daemon", "--foreground=false"], 2, "err", b"foreground"),
        ]
        for args, status, stream, text in cases:
            with self.subTest(args=args):
                r = self.run_cli(*args, sock=False)
                self.assertEqual(r.returncode, status, r.stderr)
                shown, silent = (r.stdout, r.stderr) if stream == "out" else (r.stderr, r.stdout)
                self.assertIn(text, shown)
                self.assertEqual(silent, b"")
                if status == 2 and args:
                    self.assertIn(b"Usage:", r.stderr)

    def test_version_line_exact(self):
        for flag in ("--version", "-V"):
            r = self.run_cli(flag, sock=False)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, VERSION_LINE, b""))

    def test_usage_errors_contact_no_daemon(self):
        daemon = self.fake(lambda req, fid: fd.response(fid, ["Resized"]))
        for args in (["session", "resize", SID, "--cols", "80"], ["session", "create", "--cols", "70000"]):
            r = self.run_cli(*args)
            self.assertEqual(r.returncode, 2)
        self.assertEqual(daemon.requests, [])

    def test_global_options_before_and_after_the_subcommand(self):
        self.fake(lambda req, fid: fd.response(fid, ["SessionList", [fd.info(SID, "dev")]]))
        want = b"  ID        NAME  STATUS   CWD\n  00112233  dev   Running  /home/u\n"
        for args in (["--socket", self.sock, "session", "list"],
                     ["session", "--socket", self.sock, "list"],
                     ["session", "list", "--socket", self.sock],
                     ["--data-dir", self.dir, "session", "list", "--socket=" + self.sock],
                     ["session", "list", "--socket", self.sock, "--data-dir", self.dir]):
            with self.subTest(args=args):
                r = self.run_cli(*args, sock=False)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, want, b""))


class FormatTests(FakeDaemonCase):
    def test_list_rows(self):
        sessions = [
            fd.info(SID, "a"),                                         # padded to 8
            fd.info(SID2, "h\u00e9llo\u65e5", cwd="/tmp/\u00e9t\u00e9"),  # 6 characters, 9 bytes
            fd.info(SID, "a name longer than eight"),                  # printed whole
            fd.info(SID2, "nocwd", cwd=None),                          # ends in a blank
            fd.info(SID, "gone", status="exited"),
            fd.info(SID, "zz", status="idle"),
            fd.info(SID, "zz", status="suspended"),
        ]
        self.answer(["SessionList", sessions])
        r = self.run_cli("session", "list")
        self.assertEqual(r.returncode, 0, r.stderr)
        # A header, and columns aligned by characters (not bytes).
        self.assertEqual(r.stdout.decode(), (
            "  ID        NAME                      STATUS     CWD\n"
            "  00112233  a                         Running    /home/u\n"
            "  ffeeddcc  h\u00e9llo\u65e5                    Running    /tmp/\u00e9t\u00e9\n"
            "  00112233  a name longer than eight  Running    /home/u\n"
            "  ffeeddcc  nocwd                     Running\n"
            "  00112233  gone                      Exited     /home/u\n"
            "  00112233  zz                        Idle       /home/u\n"
            "  00112233  zz                        Suspended  /home/u\n"))

    def test_empty_lists(self):
        self.answer(["SessionList", []])
        self.assertEqual(self.run_cli("session", "list").stdout, b"No sessions.\n")
        self.assertEqual(self.run_cli("session", "list", "--json").stdout, b"[]\n")

    def test_list_json(self):
        self.answer(["SessionList", [fd.info(SID, "dev"), fd.info(SID, "dev")]])
        r = self.run_cli("session", "list", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        indented = "\n".join("  " + line for line in RECORD_JSON.split("\n"))
        self.assertEqual(r.stdout.decode(), "[\n" + indented + ",\n" + indented + "\n]\n")

    def test_create_outputs_and_request(self):
        daemon = self.answer(["SessionCreated"] + fd.info(SID, "dev"))
        r = self.run_cli("session", "create")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, ("Created session: dev (%s)\n" % SID).encode(), b""))
        r = self.run_cli("session", "create", "--json", "-n", "x", "-s", "/bin/bash", "-c", "/srv",
                         "--cols", "0", "--rows", "65535")
        self.assertEqual((r.returncode, r.stdout.decode()), (0, RECORD_JSON + "\n"))
        creates = [q for q in daemon.requests if q[0] == "SessionCreate"]
        self.assertEqual(creates, [
            ["SessionCreate", None, None, None, {}, ["Shell"], 80, 24],
            ["SessionCreate", "x", "/bin/bash", "/srv", {}, ["Shell"], 0, 65535],
        ])

    def test_kill_rename_resize(self):
        # (arguments, reply, standard output, request sent)
        sid = uuid.UUID(SID).bytes
        cases = [
            (["kill", SID.upper()], ["SessionKilled"], b"Session killed.\n", ["SessionKill", sid, None]),
            (["rename", SID, "new \u00e9"], ["SessionRenamed"], "Session renamed to 'new \u00e9'.\n".encode(),
             ["SessionRename", sid, "new \u00e9"]),
            (["resize", "{%s}" % SID, "--cols", "120", "--rows", "40"], ["Resized"], b"",
             ["SessionResize", sid, 120, 40]),
        ]
        for args, reply, out, request in cases:
            with self.subTest(args=args):
                daemon = self.answer(reply)
                r = self.run_cli("session", *args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, out, b""))
                self.assertEqual(daemon.requests[-1], request)
                daemon.close()
                os.unlink(self.sock)

    def test_events_before_the_reply_are_skipped(self):
        self.answer(["SessionKilled"], before=fd.event(fd.output(SID, b"noise")) + fd.event(fd.exited(SID, 0)))
        r = self.run_cli("session", "kill", SID)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"Session killed.\n", b""))

    def test_daemon_errors_and_unexpected_replies_fail(self):
        actions = [["create"], ["list"], ["list", "--json"], ["resize", SID, "--cols", "1", "--rows", "1"],
                   ["kill", SID], ["rename", SID, "x"]]
        for reply, text in ((fd.error("SessionNotFound", SID), b"Error: session not found: " + SID.encode() + b"\n"),
                            (["Pong", 1, 0], b"Error: Unexpected response\n")):
            daemon = self.answer(reply)
            for args in actions:
                with self.subTest(args=args, reply=reply[0] if isinstance(reply, list) else "Error"):
                    r = self.run_cli("session", *args)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", text))
            daemon.close()
            os.unlink(self.sock)

    def test_connection_errors(self):
        # No daemon at all: the socket is tried before the token file.
        r = self.run_cli("session", "list")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr, b"Error: Failed to connect to daemon at " + self.sock.encode() +
                         b": No such file or directory\n" + CONNECT_HINT)

        # A daemon whose token does not match ours.
        daemon = self.answer(["SessionList", []])
        with open(fd.token_path(self.sock), "w") as f:
            f.write("cd" * 32)
        r = self.run_cli("session", "list")
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (1, b"", b"Error: Authentication failed: permission denied: Authentication failed\n"))
        self.assertEqual(daemon.requests, [["Auth", "cd" * 32]])  # sent as read, no newline added or trimmed

        # No token file beside a listening socket.
        os.unlink(fd.token_path(self.sock))
        r = self.run_cli("session", "list")
        self.assertEqual((r.returncode, r.stderr), (1, ("Error: Failed to read auth token at %s: "
                                                        "No such file or directory\n" % fd.token_path(self.sock)).encode()))

    def test_daemon_closing_before_the_reply_fails(self):
        self.fake(lambda req, fid: None)
        r = self.run_cli("session", "list")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(b"Error: "), r.stderr)
        self.assertEqual(r.stdout, b"")

    def test_id_prefixes(self):
        # What `list` shows is what the other commands take: a full id, or a
        # unique start of it with at least 4 hex digits.
        sid3 = "0011aaaa-0000-4000-8000-000000000000"
        listed = [fd.info(SID, "a"), fd.info(SID2, "b"), fd.info(sid3, "c")]

        def script(req, fid):
            if req[0] == "SessionList":
                return fd.response(fid, ["SessionList", listed])
            return fd.response(fid, ["SessionKilled"])
        ambiguous = ("Error: Ambiguous session ID '0011': it matches %s, %s\n" % (SID, sid3)).encode()
        invalid = "Error: Invalid session ID: '%s': give the full id or at least its first 4 hex digits\n"
        # (id given, full id killed or None, standard error)
        cases = [
            (SID2, SID2, b""),
            ("00112233", SID, b""),
            ("FFEE", SID2, b""),
            ("00112233-44", SID, b""),
            ("0011a", sid3, b""),
            ("0011", None, ambiguous),
            ("abcd", None, b"Error: No session id starts with 'abcd'\n"),
            ("001", None, (invalid % "001").encode()),
            ("zzzz", None, (invalid % "zzzz").encode()),
            ("00112233445", None, (invalid % "00112233445").encode()),  # a hyphen belongs after 8 digits
        ]
        daemon = self.fake(script)
        for given, killed, err in cases:
            with self.subTest(given=given):
                del daemon.requests[:]
                r = self.run_cli("session", "kill", given)
                self.assertEqual((r.returncode, r.stderr), (0 if killed else 1, err))
                kills = [q for q in daemon.requests if q[0] == "SessionKill"]
                self.assertEqual(kills, [["SessionKill", uuid.UUID(killed).bytes, None]] if killed else [])
                if given == SID2:
                    self.assertNotIn(["SessionList"], daemon.requests)  # a full id needs no list
        # The other commands resolve the same way.
        for args in (["rename", "ffee", "n"], ["resize", "ffee", "--cols", "1", "--rows", "1"]):
            with self.subTest(args=args):
                del daemon.requests[:]
                self.run_cli("session", *args)
                self.assertEqual(daemon.requests[-1][1], uuid.UUID(SID2).bytes)

    def test_invalid_ids_fail_before_connecting(self):
        daemon = self.answer(["SessionKilled"])
        for args in (["kill", "001"], ["resize", "nope", "--cols", "1", "--rows", "1"],
                     ["rename", "", "x"], ["attach", SID[:-1] + "g"]):
            with self.subTest(args=args):
                r = self.run_cli("session", *args)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.startswith(b"Error: Invalid session ID: "), r.stderr)
                self.assertEqual(r.stdout, b"")
        self.assertEqual(daemon.requests, [])



class AttachFakeTests(FakeDaemonCase):
    """Attach against the scripted daemon: frame order and stream rules."""

    def attach_script(self, history=(b"one ", b"two "), exit_on=b"bye\n", code=3):
        writes = []

        def script(req, fid):
            if req[0] == "SessionAttach":
                frames = b"".join(fd.event(fd.output(SID, h)) for h in history)
                return frames + fd.response(fid, ["SessionAttached", uuid.UUID(SID).bytes]) + \
                    fd.event(["SessionActivity", uuid.UUID(SID).bytes, "/tmp", None]) + \
                    fd.event(fd.output(SID, b"live "))
            if req[0] == "SessionWrite":
                writes.append((fid, bytes(req[2])))
                reply = fd.response(fid, ["Written", len(req[2])]) + fd.response(fid, fd.error("Internal", "noise"))
                if b"".join(w for _, w in writes).endswith(exit_on):
                    reply += fd.event(fd.output(SID, b"end")) + fd.event(fd.exited(SID, code))
                return reply
            return fd.response(fid, ["Pong", 0, 0])
        return script, writes

    def test_history_then_live_output_then_exit_code(self):
        script, writes = self.attach_script()
        daemon = self.fake(script)
        r = self.run_cli("session", "attach", SID, "--history-bytes", "123", input=b"bye\n")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (3, b"one two live end", b""))
        self.assertIn(["SessionAttach", uuid.UUID(SID).bytes, 123], daemon.requests)
        self.assertEqual(writes, [(0, b"bye\n")])  # input frames use id 0

    def test_end_of_input_ends_the_attach(self):
        script, writes = self.attach_script()
        self.fake(script)
        r = self.run_cli("session", "attach", SID, input=b"")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"one two live ", b""))
        self.assertEqual(writes, [])

    def test_large_input_is_sent_whole_in_order(self):
        data = bytes(range(256)) * 200 + b"bye\n"  # several reads of at most 8192 bytes
        script, writes = self.attach_script()
        self.fake(script)
        r = self.run_cli("session", "attach", SID, input=data)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertEqual(b"".join(w for _, w in writes), data)
        self.assertTrue(all(len(w) <= 8192 for _, w in writes))

    def test_attach_errors(self):
        cases = [
            (fd.error("SessionNotFound", SID), b"Error: Attach failed: session not found: " + SID.encode() + b"\n"),
            (["SessionKilled"], b"Error: Unexpected response\n"),
        ]
        for reply, text in cases:
            with self.subTest(reply=reply):
                daemon = self.answer(reply, before=fd.event(fd.output(SID, b"history")))
                r = self.run_cli("session", "attach", SID, input=b"")
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", text))
                daemon.close()
                os.unlink(self.sock)

    def test_a_daemon_that_cannot_take_the_terminal_gets_the_relay(self):
        # An older daemon answers the terminal attach with a decode error: the
        # attach relays the keys and the output itself, as before.
        import pty
        import subprocess
        from test_session import read_until
        script, writes = self.attach_script(exit_on=b"bye\r")

        def older(req, fid):
            if req[0] == "SessionAttachTerminal":
                return fd.response(fid, fd.error("Internal", "Decode error: unknown variant `SessionAttachTerminal`"))
            return script(req, fid)
        daemon = self.fake(older)
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        proc = subprocess.Popen([BIN, "--socket", self.sock, "session", "attach", SID], stdin=slave, stdout=slave,
                                stderr=subprocess.PIPE, env=self.env)
        os.close(slave)
        read_until(master, b"one two live ")
        os.write(master, b"bye\r")
        seen = read_until(master, b"[session ended with exit code 3]\r\n")
        self.assertEqual(proc.wait(timeout=20), 3)
        self.assertEqual(proc.stderr.read(), b"")
        proc.stderr.close()
        self.assertIn(b"end", seen)
        names = [r[0] for r in daemon.requests]
        self.assertLess(names.index("SessionAttachTerminal"), names.index("SessionAttach"))
        self.assertEqual(b"".join(w for _, w in writes), b"bye\r")

    def test_a_daemon_that_never_answers_the_terminal_attach(self):
        # Gone before it answers: an error. Silent: a signal still ends the
        # attach, the terminal restored, after a bounded wait for the daemon.
        import pty
        import signal
        import subprocess
        import termios
        cases = [("closes", None, lambda proc: None, 1, b"Error: Connection closed by daemon\n"),
                 ("stays silent", b"", lambda proc: proc.send_signal(signal.SIGTERM), -signal.SIGTERM, b"")]
        for name, answer, act, status, stderr in cases:
            with self.subTest(daemon=name):
                def script(req, fid):
                    return answer if req[0] in ("SessionAttachTerminal", "SessionDetach") else \
                        fd.response(fid, ["SessionList", [fd.info(SID, "dev")]])
                daemon = self.fake(script)
                master, slave = pty.openpty()
                cooked = termios.tcgetattr(slave)
                proc = subprocess.Popen([BIN, "--socket", self.sock, "session", "attach", SID], stdin=slave,
                                        stdout=slave, stderr=subprocess.PIPE, env=self.env)
                self.assertTrue(wait_for(lambda: any(r[0] == "SessionAttachTerminal" for r in daemon.requests)))
                act(proc)
                self.assertEqual(proc.wait(timeout=20), status)
                self.assertEqual(proc.stderr.read(), stderr)
                proc.stderr.close()
                self.assertEqual(termios.tcgetattr(slave), cooked)
                os.close(slave)
                os.close(master)
                daemon.close()
                os.unlink(self.sock)

    def test_closed_standard_output_ends_with_status_0(self):
        # The session stays quiet after the history: the attach must notice
        # its reader leaving without waiting for more output.
        import subprocess
        script, _ = self.attach_script(history=(b"x" * 100,))
        self.fake(script)
        proc = subprocess.Popen([BIN, "--socket", self.sock, "session", "attach", SID],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        self.assertEqual(proc.stdout.read(1), b"x")
        proc.stdout.close()
        self.assertEqual(proc.wait(timeout=20), 0)
        self.assertEqual(proc.stderr.read(), b"")
        proc.stdin.close()
        proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
