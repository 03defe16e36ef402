"""The command line against the real daemon, each test in its own HOME with a
private socket: the session round trip and attach through a pseudo-terminal."""
import json
import os
import re
import pty
import select
import subprocess
import time
import uuid

from cli_harness import DAEMON, DAEMON_SHELL, TIMEOUT, CliTestCase, wait_for


def read_until(fd, needle, timeout=TIMEOUT):
    """Reads a pty master until needle shows up; returns everything read."""
    buf = b""
    deadline = time.monotonic() + timeout
    while needle not in buf:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("%r not seen in %r" % (needle, buf[-500:]))
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # the other side is gone
                chunk = b""
            if not chunk:
                raise AssertionError("stream ended before %r: %r" % (needle, buf[-500:]))
            buf += chunk
    return buf


class RealDaemonCase(CliTestCase):
    def setUp(self):
        super().setUp()
        self.daemon = self.start_daemon()

    def spawn_attach(self, sid, *extra, stdin, stdout, close_after=(), **popen):
        """attach with the given standard input and output, stopped (and
        close_after closed) at clean-up."""
        proc = subprocess.Popen([*DAEMON, "--socket", self.sock, "session", "attach", sid, *extra],
                                stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, env=self.env, **popen)

        def finish():
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=TIMEOUT)
            proc.stderr.close()
            for fd in close_after:
                os.close(fd)
        self.addCleanup(finish)
        return proc

    def attach_pty(self, sid, *extra):
        """attach with a pseudo-terminal as its standard input and output."""
        master, slave = pty.openpty()
        proc = self.spawn_attach(sid, *extra, stdin=slave, stdout=slave, close_after=(master,))
        os.close(slave)
        return proc, master

    def run_in_session(self, sid, command):
        """Pipes one command line into an attach and returns what it printed."""
        r = self.run_cli("session", "attach", sid, "--history-bytes", "0", input=command.encode() + b"\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout


class RoundTripTests(RealDaemonCase):
    def test_create_list_rename_resize_kill(self):
        r = self.run_cli("session", "list")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"No sessions.\n", b""))
        self.assertEqual(self.run_cli("session", "list", "--json").stdout, b"[]\n")

        r = self.run_cli("session", "create", "--name", "w", "--cwd", self.dir, "--cols", "90", "--rows", "20")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, rb"^Created session: w \(([0-9a-f-]{36})\)\n$")
        sid = r.stdout.decode().split("(")[1].rstrip(")\n")

        r = self.run_cli("session", "create", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        record = json.loads(r.stdout)
        self.assertEqual(list(record), ["id", "name", "host_id", "shell", "cwd", "status", "kind", "created_at",
                                        "last_activity", "pid", "exit_code", "tags"])
        self.assertTrue(r.stdout.startswith(b'{\n  "id": "'), r.stdout)
        other = record["id"]

        r = self.run_cli("session", "list")
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = r.stdout.decode().splitlines()
        self.assertEqual(len(rows), 3)
        self.assertRegex(rows[0], r"^  ID +NAME +STATUS +CWD$")
        mine = [row for row in rows if row.startswith("  " + sid[:8])]
        self.assertEqual(len(mine), 1, rows)
        self.assertRegex(mine[0], r"^  [0-9a-f]{8}  w +Running  %s$" % re.escape(self.dir))
        listed = json.loads(self.run_cli("session", "list", "--json").stdout)
        self.assertEqual(sorted(s["id"] for s in listed), sorted([sid, other]))

        # Every command takes the id as the list shows it.
        shown = mine[0].split()[0]
        r = self.run_cli("session", "rename", shown, "\u00e9t\u00e9 long name")
        self.assertEqual((r.returncode, r.stdout), (0, "Session renamed to '\u00e9t\u00e9 long name'.\n".encode()))
        self.assertRegex(self.run_cli("session", "list").stdout.decode(),
                         r"\n  %s  \u00e9t\u00e9 long name +Running " % shown)

        self.assertIn(b"20 90", self.run_in_session(shown, "stty size"))
        r = self.run_cli("session", "resize", shown, "--cols", "101", "--rows", "33")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertIn(b"33 101", self.run_in_session(sid, "stty size"))

        r = self.run_cli("session", "kill", shown)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"Session killed.\n", b""))
        listed = json.loads(self.run_cli("session", "list", "--json").stdout)
        self.assertEqual([s["id"] for s in listed], [other])

    def test_daemon_errors_fail_the_command(self):
        ghost = str(uuid.uuid4())
        for args in (["kill", ghost], ["rename", ghost, "x"], ["resize", ghost, "--cols", "1", "--rows", "1"]):
            with self.subTest(args=args):
                r = self.run_cli("session", *args)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (1, b"", ("Error: session not found: %s\n" % ghost).encode()))

    def test_ended_session_and_working_directories(self):
        # A missing directory is refused before anything starts; a relative
        # one is the caller's, not the daemon's.
        for given in ("/nonexistent", os.path.join(self.dir, "file")):
            if given != "/nonexistent":
                open(given, "w").close()
            r = self.run_cli("session", "create", "--cwd", given)
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.stderr.startswith(("Error: Invalid working directory '%s': " % given).encode()),
                            r.stderr)
        self.assertEqual(self.run_cli("session", "list").stdout, b"No sessions.\n")
        os.mkdir(os.path.join(self.dir, "sub"))
        r = subprocess.run(DAEMON + ["--socket", self.sock, "session", "create", "--json", "--cwd", "sub"],
                           capture_output=True, env=self.env, cwd=self.dir, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        record = json.loads(r.stdout)
        self.assertEqual(record["cwd"], os.path.join(os.path.realpath(self.dir), "sub"))

        # A session whose shell has ended is still listed: a resize says it ended.
        r = self.run_cli("session", "attach", record["id"], "--history-bytes", "0", input=b"exit 3\n")
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn(b"Exited", self.run_cli("session", "list").stdout)
        r = self.run_cli("session", "resize", record["id"][:6], "--cols", "10", "--rows", "10")
        self.assertEqual((r.returncode, r.stderr), (1, ("Error: session has exited: %s\n" % record["id"]).encode()))

    def test_wrong_token(self):
        with open(os.path.join(self.dir, "run", "d.token"), "w") as f:
            f.write("0" * 64)
        r = self.run_cli("session", "list")
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (1, b"", b"Error: Authentication failed: permission denied: Authentication failed\n"))

    def test_data_dir_before_and_after_the_subcommand(self):
        # The daemon started by setUp got --data-dir before `daemon`; a second
        # one on its own socket gets it after.
        data = os.path.join(self.dir, "data2")
        sock = os.path.join(self.dir, "run2", "d.sock")
        os.makedirs(os.path.dirname(sock))
        log = open(os.path.join(self.dir, "daemon2.log"), "wb")
        proc = subprocess.Popen([*DAEMON, "daemon", "--socket", sock, "--data-dir", data], stdout=log,
                                stderr=subprocess.STDOUT, env=self.env)
        self.addCleanup(lambda: (proc.kill(), proc.wait(), log.close()))
        self.assertTrue(wait_for(lambda: os.path.exists(sock)))
        for s, d in ((self.sock, os.path.join(self.dir, "data")), (sock, data)):
            r = self.run_cli("session", "create", "--json", "--socket", s, sock=False)
            self.assertEqual(r.returncode, 0, r.stderr)
            sid = json.loads(r.stdout)["id"]
            self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(d, "sessions", sid))), d)


class AttachTests(RealDaemonCase):
    def test_history_then_live_output_and_typed_input(self):
        sid = self.create_session()
        # Piped input: the command's answer is shown, then end of input detaches.
        out = self.run_in_session(sid, "echo hist-$((40+2))")
        self.assertIn(b"hist-42", out)

        proc, master = self.attach_pty(sid)
        seen = read_until(master, b"hist-42")  # replayed before anything is typed
        os.write(master, b"echo live-$((1+2))\n")
        seen += read_until(master, b"live-3")
        self.assertLess(seen.index(b"hist-42"), seen.index(b"live-3"))
        self.assertIsNone(proc.poll())

        # A kill from another client ends the attach with status 0.
        self.assertEqual(self.run_cli("session", "kill", sid).returncode, 0)
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0)
        self.assertEqual(proc.stderr.read(), b"")

    def test_history_bytes_zero_replays_nothing(self):
        sid = self.create_session()
        self.assertIn(b"mark-7", self.run_in_session(sid, "echo mark-$((3+4))"))
        # The daemon reports the shell's directory (OSC 7) about half a second
        # after the start; once that is history, the session stays quiet.
        self.assertTrue(wait_for(lambda: b"\x1b]7;" in self.run_cli("session", "attach", sid, input=b"").stdout,
                                 timeout=TIMEOUT))
        r = self.run_cli("session", "attach", sid, "--history-bytes", "0", input=b"")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        r = self.run_cli("session", "attach", sid, input=b"")
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"mark-7", r.stdout)

    def test_piped_command_prints_history_then_its_output(self):
        sid = self.create_session()
        self.run_in_session(sid, "echo first-$((0+1))")
        r = subprocess.run("printf 'echo hi\\n' | %s --socket %s session attach %s" % (DAEMON_SHELL, self.sock, sid),
                           shell=True, capture_output=True, env=self.env, timeout=TIMEOUT)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertIn(b"first-1", r.stdout)
        self.assertRegex(r.stdout, rb"(?s)first-1.*\nhi\r?\n")

    def test_closed_standard_input_is_empty_input(self):
        # Started with descriptor 0 closed, the attach must not take its own
        # socket for standard input and send the daemon's frames to the shell.
        sid = self.create_session()
        self.run_in_session(sid, "echo before-$((5+5))")
        r = subprocess.run("exec 0<&-; exec %s --socket %s session attach %s" % (DAEMON_SHELL, self.sock, sid),
                           shell=True, capture_output=True, env=self.env, timeout=TIMEOUT)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertIn(b"before-10", r.stdout)
        # Nothing reached the shell: its next output is only what we type now.
        out = self.run_in_session(sid, "echo after-$((6+6))")
        self.assertIn(b"after-12", out)
        self.assertNotIn(b"not found", out)

    def test_closed_standard_output_ends_with_status_0(self):
        sid = self.create_session()
        self.run_in_session(sid, "echo something")
        # Standard input stays open: only the reader leaving can end the attach.
        proc = subprocess.Popen("%s --socket %s session attach %s | head -c1; echo \" ${PIPESTATUS[0]}\""
                                % (DAEMON_SHELL, self.sock, sid), shell=True, executable="/bin/bash",
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=self.env)
        out = proc.stdout.read()
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0)
        proc.stdin.close()
        proc.stdout.close()
        self.assertEqual(len(out), 1 + len(b" 0\n"), out)
        self.assertTrue(out.endswith(b" 0\n"), out)

    def test_unknown_session(self):
        ghost = str(uuid.uuid4())
        r = self.run_cli("session", "attach", ghost, input=b"")
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (1, b"", ("Error: Attach failed: session not found: %s\n" % ghost).encode()))

    def test_shell_exit_status_ends_the_attach(self):
        sid = self.create_session()
        proc, master = self.attach_pty(sid, "--history-bytes", "0")
        os.write(master, b"echo ready-$((2+2))\n")
        read_until(master, b"ready-4")
        os.write(master, b"exit 7\n")
        self.assertEqual(proc.wait(timeout=TIMEOUT), 7)
