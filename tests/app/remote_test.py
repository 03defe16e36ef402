"""Remote tabs in the real quorl-app under Xvfb against a real sshd on
loopback: a saved host, a remote tab opened from the sidebar with its
connect-progress screen, keys typed with xdotool reaching the remote shell,
and predictive echo drawing a key before a slow host echoes it.

Needs root (a temporary user on the host) and a test build
(-DQUORL_WEBDRIVER=ON).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from procs import stop_daemons  # noqa: E402
from sshd_host import DelayRelay, SshHost  # noqa: E402
from webdriver import Driver  # noqa: E402

import harness  # noqa: E402
from harness import wait_for  # noqa: E402
from terminal_test import SCREEN, xdotool  # noqa: E402

ARGS = None


@unittest.skipUnless(os.geteuid() == 0, "needs root: a temporary user on the sshd host")
class RemoteTabs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = SshHost().start()
        cls.relay = DelayRelay(cls.host.port)
        cls.home = tempfile.mkdtemp(prefix="quorl-remote-test-")
        os.makedirs(os.path.join(cls.home, ".quorl"))
        saved = {
            "workspaces": [],
            "hosts": [{"id": "fixture", "name": "Fixture", "hostname": "127.0.0.1", "port": cls.relay.port,
                       "username": cls.host.user, "authMethod": "key", "keyPath": cls.host.key}],
        }
        with open(os.path.join(cls.home, ".quorl", "app-state.json"), "w") as f:
            json.dump(saved, f, indent=2)
        env = dict(os.environ)
        env.update(HOME=cls.home, SHELL="/bin/sh", ENV="", TERM="xterm-256color",
                   XDG_DATA_HOME=os.path.join(cls.home, ".local/share"),
                   XDG_CACHE_HOME=os.path.join(cls.home, ".cache"),
                   XDG_CONFIG_HOME=os.path.join(cls.home, ".config"))
        env.pop("SSH_AUTH_SOCK", None)
        os.makedirs(ARGS.artifacts, exist_ok=True)
        cls.driver = Driver(env, os.path.join(ARGS.artifacts, "remote-app-output.txt"))
        cls.driver.start(os.path.join(ARGS.bin_dir, "quorl-app"), ["--automation"])
        wait_for(lambda: cls.driver.execute(
            "return document.readyState === 'complete' && !!window.__quorlTestHooks"
            " && !!document.querySelector('button.new-remote-session')"), what="the page with the saved host")
        cls.window = wait_for(lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "Quorl"],
            capture_output=True, text=True, timeout=30).stdout.split(), what="the window")[0]

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            cls.driver.quit()
        stop_daemons(cls.home)
        shutil.rmtree(cls.home, ignore_errors=True)
        cls.host.stop()

    def type(self, text):
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window], timeout=30, check=False)
        xdotool("type", "--delay", "15", "--clearmodifiers", text)

    def key(self, *keys):
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window], timeout=30, check=False)
        xdotool("key", "--clearmodifiers", *keys)

    def screen(self, sid):
        return self.driver.execute(SCREEN, sid)

    def wait_screen(self, sid, predicate, what, timeout=60):
        last = {}

        def check():
            s = self.screen(sid)
            last["s"] = s
            return s if s and predicate(s["text"]) else None
        try:
            return wait_for(check, timeout=timeout, what=what)
        except AssertionError:
            raise AssertionError(f"timed out waiting for {what}; screen:\n{(last.get('s') or {}).get('text')}")

    def active_tab(self):
        return self.driver.execute("return document.querySelector('.tab.active')?.dataset.sessionId ?? null")

    def test_1_remote_tab_from_the_sidebar_runs_keys_on_the_host(self):
        self.driver.execute("document.querySelector('button.new-remote-session').click()")
        # The connect-progress screen shows while the daemon is installed.
        wait_for(lambda: self.driver.execute("return !!document.querySelector('.stage-steps')"), timeout=30,
                 what="the connect-progress screen")
        # The tab's id becomes the created session's once the create resolves.
        sid = wait_for(lambda: (lambda t: t if t and self.screen(t) else None)(self.active_tab()), timeout=90,
                       what="the remote terminal")
        self.wait_screen(sid, lambda t: "remote$" in t, "the remote prompt")
        self.type("echo remote-ok > ~/out")
        self.key("Return")
        out = os.path.join(self.host.home, "out")
        wait_for(lambda: os.path.exists(out) and open(out).read() == "remote-ok\n", timeout=60,
                 what="~/out on the host")
        self.__class__.sid = sid

    def test_2_predictive_echo_draws_keys_before_a_slow_echo(self):
        sid = self.sid
        self.type("echo ready-1")
        self.key("Return")
        def after_ready(t):
            lines = t.rstrip().split("\n")
            return len(lines) > 1 and lines[-1] == "remote$" and lines[-2] == "ready-1"
        self.wait_screen(sid, after_ready, "the prompt after ready-1")
        self.relay.delay = 1.5
        try:
            t0 = time.time()
            self.type("q")
            # The key is on screen well before the host's echo can be.
            self.wait_screen(sid, lambda t: t.rstrip().endswith("remote$ q"), "the predicted key", timeout=1.2)
            self.assertLess(time.time() - t0, 1.5)
            self.type("uick-$((40+2))")
            self.key("Return")
            self.wait_screen(sid, lambda t: "quick-42" in t.replace("quick-$((40+2))", ""), "the command's output",
                             timeout=60)
        finally:
            self.relay.delay = 0
        text = self.screen(sid)["text"]
        self.assertIn("remote$ quick-$((40+2))", text)
        self.assertNotIn("qquick", text)


def main():
    global ARGS
    ARGS, rest = harness.parse_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
