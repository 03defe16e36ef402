"""`session attach` from a terminal, against the real daemon: the attach runs
with a pseudo-terminal as its controlling terminal (Python's `pty`), as in
a user's shell. Raw mode for the whole attach and the old mode back on every
way out, the window size followed, Ctrl-\\ detaching, and replayed terminal
queries never answered into the session. From a pipe nothing changes."""
import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import termios
import time

from cli_harness import TIMEOUT, wait_for
from test_session import RealDaemonCase, read_until

RAW_OFF = termios.ICANON | termios.ECHO | termios.ISIG
# The start and end of what the attach writes on its way out.
RESET_START = b"\x18\x1b7\x1b[?1049l"
RESET_END = b"\x1b[?2004l\x1b[?1l\x1b>\x1b[>4m"


def set_size(fd, rows, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def drain(fd, timeout=0.2):
    """Whatever the master holds now, waiting up to timeout for more."""
    buf = b""
    while select.select([fd], [], [], timeout)[0]:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        buf += chunk
    return buf


class TerminalCase(RealDaemonCase):
    def attach_terminal(self, sid, rows=43, cols=132, stdout=None):
        """attach on a new pseudo-terminal that is its controlling terminal;
        returns the process, the master and the slave (kept open here to read
        its mode)."""
        master, slave = pty.openpty()
        set_size(master, rows, cols)
        self.cooked = termios.tcgetattr(slave)

        def make_controlling_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        proc = self.spawn_attach(sid, stdin=slave, stdout=slave if stdout is None else stdout,
                                 close_after=(master, slave), start_new_session=True,
                                 preexec_fn=make_controlling_terminal)
        return proc, master, slave

    def wait_raw(self, slave):
        self.assertTrue(wait_for(lambda: termios.tcgetattr(slave)[3] & RAW_OFF == 0, timeout=TIMEOUT),
                        "the attach never put the terminal in raw mode")
        mode = termios.tcgetattr(slave)
        self.assertEqual(mode[0] & (termios.ICRNL | termios.IXON), 0)  # Ctrl-S and CR reach the session
        self.assertEqual(mode[1] & termios.OPOST, 0)

    def assert_restored(self, slave):
        self.assertEqual(termios.tcgetattr(slave), self.cooked)

    def session_running(self, sid):
        import json
        listed = json.loads(self.run_cli("session", "list", "--json").stdout)
        return [s["status"] for s in listed if s["id"] == sid] == ["running"]


class InteractiveAttachTests(TerminalCase):
    def test_raw_mode_then_ctrl_backslash_detaches(self):
        sid = self.create_session()
        proc, master, slave = self.attach_terminal(sid)
        self.wait_raw(slave)
        # Keys go to the session one by one: no line editing here, so a
        # backspace reaches the shell as a byte.
        os.write(master, b"echo in-$((2+3))x\x7f\r")
        read_until(master, b"in-5\r\n")
        # Live output is never filtered, queries included.
        os.write(master, b"printf 'live-\\033[5n-end\\n'\r")
        read_until(master, b"live-\x1b[5n-end")

        os.write(master, b"\x1c")
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0)
        tail = drain(master)
        self.assertIn(RESET_START, tail)
        self.assertIn(RESET_END + b"\r\n[detached]\r\n", tail)
        self.assertEqual(proc.stderr.read(), b"")
        self.assert_restored(slave)
        # The session goes on, and its history has what was typed.
        self.assertTrue(self.session_running(sid))
        self.assertIn(b"in-5", self.run_cli("session", "attach", sid, input=b"").stdout)

    def test_mode_restored_on_every_way_out(self):
        # Each way out gives the exit status and the line that says why, if any.
        def detach_key(proc, master, sid):
            os.write(master, b"\x1c")
            return 0, b"\r\n[detached]\r\n"

        def session_ends(proc, master, sid):
            os.write(master, b"exit 3\r")
            return 3, b"\r\n[session ended with exit code 3]\r\n"

        def killed_by_another_client(proc, master, sid):
            self.assertEqual(self.run_cli("session", "kill", sid).returncode, 0)
            return 0, b"\r\n[session ended]\r\n"

        def by_signal(sig):
            def send(proc, master, sid):
                proc.send_signal(sig)
                return -sig, b""
            return send

        ways = [("detach key", detach_key), ("session ends", session_ends),
                ("session killed", killed_by_another_client), ("SIGINT", by_signal(signal.SIGINT)),
                ("SIGTERM", by_signal(signal.SIGTERM)), ("SIGHUP", by_signal(signal.SIGHUP))]
        for name, way_out in ways:
            with self.subTest(way=name):
                sid = self.create_session()
                proc, master, slave = self.attach_terminal(sid)
                self.wait_raw(slave)
                # vim-like state left on: alternate screen, hidden cursor, mouse.
                os.write(master, b"printf '\\033[?1049h\\033[?25l\\033[?1000h'; echo ready-$((1+1))\r")
                read_until(master, b"ready-2")
                status, note = way_out(proc, master, sid)
                self.assertEqual(proc.wait(timeout=TIMEOUT), status)
                tail = drain(master)
                self.assertIn(RESET_END, tail)
                self.assertEqual(tail[tail.rindex(RESET_END) + len(RESET_END):], note)
                self.assert_restored(slave)

    def test_lost_daemon_and_failed_write_restore_the_mode(self):
        sid = self.create_session()
        # Standard output is a pipe whose reader leaves: the next write fails.
        reader, writer = os.pipe()
        proc, master, slave = self.attach_terminal(sid, stdout=writer)
        os.close(writer)
        self.wait_raw(slave)
        os.close(reader)
        os.write(master, b"echo more\r")
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0)
        self.assert_restored(slave)

        proc, master, slave = self.attach_terminal(sid)
        self.wait_raw(slave)
        os.write(master, b"echo attached-$((1+1))\r")  # the daemon has taken the terminal
        read_until(master, b"attached-2")
        self.daemon.kill()
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0)
        self.assertIn(RESET_END, drain(master))
        self.assert_restored(slave)

    def test_read_s_echoes_nothing(self):
        sid = self.create_session("--shell", "/bin/bash")
        proc, master, slave = self.attach_terminal(sid)
        self.wait_raw(slave)
        # bash prints read's prompt before it turns echo off; the stty first
        # makes the prompt a sure sign that nothing typed after it can echo
        # in the session. The split prompt text keeps the command's own echo
        # from matching it.
        os.write(master, b"stty -echo; read -s -p 'Pass''word: ' pw; stty echo; echo; echo \"got:$pw\"\r")
        read_until(master, b"Password: ")
        os.write(master, b"hunter2\r")
        seen = read_until(master, b"got:hunter2")
        self.assertEqual(seen.count(b"hunter2"), 1, seen)

    def test_size_follows_the_terminal(self):
        sid = self.create_session()
        proc, master, slave = self.attach_terminal(sid, rows=43, cols=132)
        self.wait_raw(slave)
        os.write(master, b"stty size\r")
        read_until(master, b"43 132")
        set_size(master, 30, 100)  # the kernel sends SIGWINCH to the attach
        # The new size travels beside the typed command, so ask until it shows.
        for attempt in range(50):
            os.write(master, b"stty size; echo mark-$((%d+1000))\r" % attempt)
            seen = read_until(master, b"mark-%d\r\n" % (attempt + 1000))
            if b"30 100" in seen:
                break
            time.sleep(0.05)
        else:
            self.fail("the session never got the new size")

    def test_replayed_queries_are_not_answered(self):
        sid = self.create_session()
        # The history gets a cursor-position query; then cat shows any input.
        out = self.run_in_session(sid, "printf 'A\\033[6nB\\n'; exec cat -v")
        self.assertIn(b"A\x1b[6nB", out)

        proc, master, slave = self.attach_terminal(sid)
        seen = read_until(master, b"B\r\n")
        # A terminal answers every query it sees; this one would answer
        # into the session, and cat would show the answer.
        if b"\x1b[6n" in seen:
            os.write(master, b"\x1b[12;1R")
        self.wait_raw(slave)
        os.write(master, b"typed\r")
        seen += read_until(master, b"typed\r\n")
        seen += drain(master)
        self.assertNotIn(b"\x1b[6n", seen)
        self.assertNotIn(b"12;1R", seen)


class TerminalHandOverTests(TerminalCase):
    """From a terminal the daemon takes the terminal itself: it reads the keys
    and writes the output with no hop through the attach, on a file of its
    own, and lets go of it before the attach's last words."""

    def daemon_holds(self, slave):
        name = os.ttyname(slave)
        fd_dir = "/proc/%d/fd" % self.daemon.pid
        return sum(1 for e in os.listdir(fd_dir) if os.path.realpath(os.path.join(fd_dir, e)) == name)

    def test_held_on_a_file_of_its_own_while_attached(self):
        for way in ("detach key", "attach killed"):
            with self.subTest(way=way):
                sid = self.create_session()
                proc, master, slave = self.attach_terminal(sid)
                self.wait_raw(slave)
                os.write(master, b"echo up-$((1+1))\r")
                read_until(master, b"up-2")
                self.assertEqual(self.daemon_holds(slave), 1)
                # The open file the attach shares with the shell it runs in
                # stays blocking: that shell reads it again afterwards.
                self.assertEqual(fcntl.fcntl(slave, fcntl.F_GETFL) & os.O_NONBLOCK, 0)
                if way == "detach key":
                    os.write(master, b"\x1c")
                else:
                    proc.kill()
                proc.wait(timeout=TIMEOUT)
                self.assertTrue(wait_for(lambda: self.daemon_holds(slave) == 0, timeout=TIMEOUT))
                self.assertTrue(self.session_running(sid))

    def test_nothing_reaches_the_terminal_after_the_last_words(self):
        # The session prints without pause while the attach ends: the reset
        # and the note are still the last bytes on the terminal.
        ways = [("detach key", lambda proc, master: os.write(master, b"\x1c"), 0, b"\r\n[detached]\r\n"),
                ("SIGTERM", lambda proc, master: proc.send_signal(signal.SIGTERM), -signal.SIGTERM, b""),
                ("SIGHUP", lambda proc, master: proc.send_signal(signal.SIGHUP), -signal.SIGHUP, b"")]
        for name, way_out, status, note in ways:
            with self.subTest(way=name):
                sid = self.create_session()
                proc, master, slave = self.attach_terminal(sid)
                self.wait_raw(slave)
                os.write(master, b"while :; do echo tick-tock; done\r")
                seen = read_until(master, b"tick-tock\r\ntick-tock\r\n")
                way_out(proc, master)
                # Read on while the attach ends, or a full terminal would hold both up.
                while proc.poll() is None:
                    seen += drain(master, 0.02)
                seen += drain(master)
                self.assertEqual(proc.returncode, status)
                self.assertIn(RESET_END, seen)
                self.assertEqual(seen[seen.rindex(RESET_END) + len(RESET_END):], note)
                self.assert_restored(slave)
                self.run_cli("session", "kill", sid)


class PipedAttachTests(RealDaemonCase):
    def test_nothing_changes_without_a_terminal(self):
        sid = self.create_session()
        self.run_in_session(sid, "printf 'q\\033[6nq\\n'")
        # No detach key: the byte goes to the session like any other, and
        # the history comes unfiltered.
        r = self.run_cli("session", "attach", sid, input=b"echo before\n\x1c\necho after-$((1+1))\n")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertIn(b"q\x1b[6nq", r.stdout)
        self.assertIn(b"after-2", r.stdout)
        self.assertNotIn(b"\x1b[?1049l", r.stdout)

    def test_large_input_while_the_session_answers_it(self):
        import threading
        sid = self.create_session()
        # Megabytes in, as many out (cat's copy): the attach must keep reading
        # output while the daemon is slow to take input, or both sides wait on
        # each other until the daemon cuts the attach off. Input stays open
        # until everything has come back. The terminal's echo is turned off:
        # the kernel discards echoes it cannot write while the terminal's
        # output is full, so under back-pressure some never come back, the
        # last line's among them.
        lines = b"".join(b"%07d %s\n" % (i, b"x" * 92) for i in range(20000))
        proc = self.spawn_attach(sid, "--history-bytes", "0", stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        writer = threading.Thread(target=proc.stdin.write,
                                  args=(b"stty -echo; exec cat\n" + lines + b"last-line\n",))
        writer.start()
        out = bytearray()
        deadline = time.monotonic() + TIMEOUT * 2
        while b"last-line" not in out and time.monotonic() < deadline:
            if select.select([proc.stdout], [], [], 1)[0]:
                chunk = os.read(proc.stdout.fileno(), 1 << 16)
                if not chunk:
                    break
                out += chunk
        writer.join(TIMEOUT)
        proc.stdin.close()
        self.assertEqual(out.count(b"last-line"), 1, bytes(out[-300:]))
        # cat's copy comes last, whole and in order; the daemon's own
        # working-directory report may fall anywhere in it.
        shown = re.sub(rb"\x1b\]7;[^\x07]*\x07", b"", bytes(out))
        copy = (lines + b"last-line\n").replace(b"\n", b"\r\n")
        self.assertTrue(shown.endswith(copy), f"{len(copy)} bytes expected, the output ends {shown[-300:]!r}")
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0)
        proc.stdout.close()
        self.assertEqual(proc.stderr.read(), b"")
