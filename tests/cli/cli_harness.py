"""Shared pieces of the command-line tests: the binary under test, a private
directory per test, and a real daemon started on its own socket."""
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import poll  # noqa: E402

BIN = os.environ.get("QUORL_DAEMON_BIN", "")
# How the binary is started: itself, or through an emulator for a build of
# another architecture (QUORL_DAEMON_RUNNER=qemu-aarch64-static).
RUNNER = shlex.split(os.environ.get("QUORL_DAEMON_RUNNER", ""))
DAEMON = RUNNER + [BIN]
DAEMON_SHELL = " ".join(shlex.quote(w) for w in DAEMON)
TIMEOUT = 20  # generous: the sanitizer build is slow


def wait_for(predicate, timeout=10.0, step=0.02):
    return poll(predicate, timeout, step)


class CliTestCase(unittest.TestCase):
    """A test with its own HOME, so nothing touches the user's daemon."""

    def setUp(self):
        if not BIN or not os.path.exists(BIN):
            self.skipTest("QUORL_DAEMON_BIN does not name the built binary")
        self.dir = tempfile.mkdtemp(prefix="qcli-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = dict(os.environ, HOME=self.dir, SHELL="/bin/sh", LANG="C.UTF-8")
        self.env.pop("QUORL_LOG", None)
        self.sock = os.path.join(self.dir, "run", "d.sock")

    def run_cli(self, *args, input=None, timeout=TIMEOUT, sock=True):
        argv = DAEMON + (["--socket", self.sock] if sock else []) + list(args)
        return subprocess.run(argv, input=input, capture_output=True, env=self.env, timeout=timeout)

    def start_daemon(self):
        """The real daemon on this test's socket, stopped at clean-up."""
        os.makedirs(os.path.dirname(self.sock), exist_ok=True)
        log = open(os.path.join(self.dir, "daemon.log"), "wb")
        self.addCleanup(log.close)
        proc = subprocess.Popen(
            [*DAEMON, "--socket", self.sock, "--data-dir", os.path.join(self.dir, "data"), "daemon"],
            stdout=log, stderr=subprocess.STDOUT, env=self.env)

        def stop():
            proc.kill()
            proc.wait(timeout=TIMEOUT)
        self.addCleanup(stop)

        def answering():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.sock)
                return True
            except OSError:
                return False
            finally:
                s.close()
        if not wait_for(answering, timeout=TIMEOUT):
            self.fail("daemon did not start: " + open(log.name, "rb").read().decode(errors="replace"))
        return proc

    def create_session(self, *extra):
        """Creates a session on the real daemon and returns its id."""
        import json
        r = self.run_cli("session", "create", "--json", *extra)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)["id"]
