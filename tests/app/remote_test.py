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
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from procs import stop_daemons  # noqa: E402
from sshd_host import DelayRelay, SshHost  # noqa: E402

import harness  # noqa: E402
from harness import wait_for  # noqa: E402
import terminal_test  # noqa: E402  (its helpers only; its cases stay in its module)

ARGS = None


@unittest.skipUnless(os.geteuid() == 0, "needs root: a temporary user on the sshd host")
class RemoteTabs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = SshHost().start()
        cls.relay = DelayRelay(cls.host.port)
        cls.home, env = harness.fresh_home("quorl-remote-test-", ENV="", TERM="xterm-256color")
        env.pop("SSH_AUTH_SOCK", None)
        os.makedirs(os.path.join(cls.home, ".quorl"))
        saved = {
            "workspaces": [],
            "hosts": [{"id": "fixture", "name": "Fixture", "hostname": "127.0.0.1", "port": cls.relay.port,
                       "username": cls.host.user, "authMethod": "key", "keyPath": cls.host.key}],
        }
        with open(os.path.join(cls.home, ".quorl", "app-state.json"), "w") as f:
            json.dump(saved, f, indent=2)
        cls.driver = None
        cls.driver = harness.start_app(env, "remote-app-output.txt", ready=(
            "return document.readyState === 'complete' && !!window.__quorlTestHooks"
            " && !!document.querySelector('button.new-remote-session')"))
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

    shot = terminal_test.TerminalWindow.shot
    # The terminal window's helpers: keys, typing, reading a view's screen.
    focus = terminal_test.TerminalWindow.focus
    key = terminal_test.TerminalWindow.key
    type = terminal_test.TerminalWindow.type
    screen = terminal_test.TerminalWindow.screen
    wait_screen = terminal_test.TerminalWindow.wait_screen
    active_tab = terminal_test.TerminalWindow.active_tab

    def test_1_remote_tab_from_the_sidebar_runs_keys_on_the_host(self):
        self.driver.execute("document.querySelector('button.new-remote-session').click()")
        # The connect-progress screen shows while the daemon is installed.
        wait_for(lambda: self.driver.execute("return !!document.querySelector('.stage-steps')"), timeout=30,
                 what="the connect-progress screen")
        # The tab's id becomes the created session's once the create resolves.
        try:
            sid = wait_for(lambda: (lambda t: t if t and self.screen(t) else None)(self.active_tab()), timeout=90,
                           what="the remote terminal")
        finally:
            self.shot("remote-tab.png")
        self.wait_screen(sid, lambda s: "remote$" in s["text"], "the remote prompt")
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
        def after_ready(s):
            lines = s["text"].rstrip().split("\n")
            return len(lines) > 1 and lines[-1] == "remote$" and lines[-2] == "ready-1"
        self.wait_screen(sid, after_ready, "the prompt after ready-1")
        self.relay.delay = 1.5
        try:
            t0 = time.time()
            self.type("q")
            # The key is on screen well before the host's echo can be.
            self.wait_screen(sid, lambda s: s["text"].rstrip().endswith("remote$ q"), "the predicted key", timeout=1.2)
            self.assertLess(time.time() - t0, 1.5)
            self.type("uick-$((40+2))")
            self.key("Return")
            self.wait_screen(sid, lambda s: "quick-42" in s["text"].replace("quick-$((40+2))", ""), "the command's output",
                             timeout=60)
        finally:
            self.relay.delay = 0
        text = self.screen(sid)["text"]
        self.assertIn("remote$ quick-$((40+2))", text)
        self.assertNotIn("qquick", text)

    def test_3_a_frozen_host_does_not_slow_a_local_tab(self):
        self.key("super+t")
        local = wait_for(lambda: (lambda t: t if t and t != self.sid and self.screen(t) else None)(self.active_tab()),
                         what="a local tab")
        self.wait_screen(local, lambda s: s["text"].strip(), "the local prompt")
        self.driver.execute_async(ECHO_ROUND_TRIPS, local, 5)  # warm up
        self.relay.delay = 3600  # the host's output stops reaching the app
        try:
            # Keys for the frozen host queue up behind it; the local tab must not care.
            self.driver.execute_async(CALL, "remote_session_write",
                                      {"sessionId": self.sid, "data": list(b"echo frozen\r")})
            times = self.driver.execute_async(ECHO_ROUND_TRIPS, local, 100)
        finally:
            self.relay.delay = 0
        self.assertEqual(len(times), 100, times)
        times.sort()
        p50, p99 = times[len(times) // 2], times[98]
        print(f"local keystroke echo beside a frozen remote host: p50 {p50:.1f} ms, p99 {p99:.1f} ms", flush=True)
        self.assertLess(p99, 1000)


# Writes one byte at a time into a session and times its echo reaching the
# page; resolves with the round trips in milliseconds.
ECHO_ROUND_TRIPS = """
const [sid, n, done] = arguments;
const hooks = window.__quorlTestHooks, times = [];
let waiting = null;
const listen = (id, bytes) => { if (id === sid && waiting && bytes.includes(waiting.code)) { const w = waiting; waiting = null; w.resolve(); } };
hooks.receivedListeners.add(listen);
(async () => {
  for (let i = 0; i < n; i++) {
    const code = 97 + (i % 26);
    const seen = new Promise(resolve => { waiting = {code, resolve}; });
    const t0 = performance.now();
    await window.__quorlBridge.invoke('session_write', {sessionId: sid, data: [code]});
    await Promise.race([seen, new Promise(r => setTimeout(r, 10000))]);
    times.push(performance.now() - t0);
  }
  hooks.receivedListeners.delete(listen);
  await window.__quorlBridge.invoke('session_write', {sessionId: sid, data: [3]});
  done(times);
})();
"""

CALL = ("const [cmd, args, done] = arguments;"
        "window.__quorlBridge.invoke(cmd, args).then(v => done({ok: v}), e => done({err: e}));")


def main():
    global ARGS
    ARGS, rest = harness.parse_args()
    terminal_test.ARGS = ARGS
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
