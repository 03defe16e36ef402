"""Remote tabs in the real quorl-app under Xvfb against a real sshd on
loopback: a saved host, a remote tab opened from the sidebar with its
connect-progress screen, keys typed with xdotool reaching the remote shell,
predictive echo drawing a key before a slow host echoes it, the file panel
editing a file in the user's home over SFTP, and a fresh start of the app
finding the session still running on the host.

Needs root (a temporary user on the host) and a test build
(-DQUORL_WEBDRIVER=ON).
"""
import glob
import json
import os
import pwd
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from procs import pids_named  # noqa: E402
from sshd_host import DelayRelay, SshHost  # noqa: E402

import harness  # noqa: E402
from harness import CLICK, wait_for  # noqa: E402
from files_panel_test import ROWS  # noqa: E402
import terminal_test  # noqa: E402  (its helpers only; its cases stay in its module)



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
        cls.env = env
        cls.driver = None
        cls.start_app("remote-app-output.txt")

    @classmethod
    def start_app(cls, log_name):
        cls.driver = harness.start_app(cls.env, log_name, ready=READY_RECORDING_TOASTS)
        cls.window = harness.app_window()

    @classmethod
    def tearDownClass(cls):
        harness.close_app(cls.driver, cls.home)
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

    def test_3_file_panel_of_a_remote_tab_edits_a_file_in_the_users_home(self):
        sid = self.sid
        home = self.host.home
        notes = os.path.join(home, "notes.txt")
        with open(notes, "w") as f:
            f.write("first line\r\nsecond line\r\n")
        user = pwd.getpwnam(self.host.user)
        os.chown(notes, user.pw_uid, user.pw_gid)
        self.assertEqual(self.active_tab(), sid)
        self.key("ctrl+shift+e")
        view = f'.filesystem-view[data-session-id="{sid}"]'
        row = f'{view} .tree-row[data-path="{notes}"]'
        try:
            wait_for(lambda: self.driver.execute("return !!document.querySelector(arguments[0])", row),
                     what="the remote home listing")
        except AssertionError:
            self.shot("remote-files-no-listing.png")
            raise
        self.assertEqual(self.driver.execute(f"return document.querySelector('{view} .host-badge').textContent"),
                         "Fixture")
        self.assertEqual(self.driver.execute(f"return document.querySelector('{view} .tree-header .cwd').textContent"),
                         home)
        # The user's home as the host's file system has it: directories first, then by name in lower case.
        entries = sorted(os.scandir(home), key=lambda e: (not e.is_dir(follow_symlinks=False), e.name.lower()))
        self.assertEqual(self.driver.execute(ROWS), [".."] + [e.name for e in entries])

        self.assertTrue(self.driver.execute(CLICK, row))
        wait_for(lambda: self.driver.execute(
            "return document.querySelector('.cm-content')?.textContent.includes('second line')"),
            what="the remote file in the editor")
        self.assertTrue(self.driver.execute(CLICK, ".cm-content"))
        self.key("ctrl+End")
        self.type("third line")
        wait_for(lambda: self.driver.execute("return !!document.querySelector('.modified-badge')"),
                 what="the modified dot")
        self.key("ctrl+s")
        try:
            wait_for(lambda: not self.driver.execute("return !!document.querySelector('.modified-badge')"),
                     what="the save")
        finally:
            self.shot("remote-files-editor.png")
        with open(notes, "rb") as f:
            self.assertEqual(f.read(), b"first line\nsecond line\nthird line")
        self.assertEqual(os.stat(notes).st_uid, user.pw_uid)

    def test_4_a_fresh_start_finds_the_session_on_the_host(self):
        sid = self.sid
        self.bring_to_front(sid)  # back from the file panel
        self.wait_screen(sid, lambda s: s["text"].rstrip().endswith("remote$"), "the remote prompt")
        self.type("echo before-''restart")
        self.key("Return")
        self.wait_screen(sid, lambda s: "before-restart" in s["text"].split("\n"), "before-restart")
        on_host = self.host_sessions()
        self.assertIn("running", [s.get("status") for s in on_host], on_host)
        # The app is killed, so no close sequence saves its tabs: only
        # discovery can find the session.
        for pid in pids_named("quorl-app", self.home):
            os.kill(pid, signal.SIGKILL)
        wait_for(lambda: not pids_named("quorl-app", self.home), what="the app to exit")
        self.driver.quit()
        with open(os.path.join(self.home, ".quorl", "app-state.json")) as f:
            workspace = json.load(f)["workspaces"][0]
        self.assertEqual(workspace["hostIds"], ["fixture"])
        self.assertFalse([t for t in workspace.get("tabs", []) if t.get("remote")], workspace)

        self.start_app("remote-app-output-2.txt")
        n = len(on_host)
        toast = f"Found {n} session{'s' if n > 1 else ''} on Fixture"
        try:
            wait_for(lambda: toast in self.driver.execute("return window.__toasts"), what=repr(toast))
            found = wait_for(lambda: (lambda tabs: tabs if tabs and not [t for t in tabs if t[0].startswith("pending-")]
                                      else None)(self.driver.execute(TABS)), what="the found tabs")
        except AssertionError:
            self.shot("remote-discovery.png")
            raise AssertionError(f"toasts: {self.driver.execute('return window.__toasts')}")
        running = [s for s in on_host if s.get("status") == "running"]
        self.assertEqual([t[1] for t in found], [s["name"] for s in running])
        found = found[0][0]
        self.bring_to_front(found)
        # The session's history is replayed, and it takes keys again.
        self.wait_screen(found, lambda s: "before-restart" in s["text"].split("\n"), "the replayed output")
        self.shot("remote-found-tab.png")
        self.type("echo after-''restart")
        self.key("Return")
        self.wait_screen(found, lambda s: "after-restart" in s["text"].split("\n"), "after-restart")
        self.__class__.sid = found

    def bring_to_front(self, sid):
        """Clicks the session's tab and waits for its terminal to take the keys."""
        self.assertTrue(self.driver.execute(CLICK, f'.tab[data-session-id="{sid}"]'))
        wait_for(lambda: self.driver.execute(
            "return document.querySelector('.tab.active')?.dataset.sessionId === arguments[0]"
            " && document.activeElement?.closest('.grid-cell')?.dataset.sessionId === arguments[0]", sid),
            what="the tab's terminal in front with the focus")

    def host_sessions(self):
        """The sessions the host's daemon lists, asked through its command line as the user."""
        socks = glob.glob(os.path.join(self.host.home, ".quorl", "daemon-*.sock"))
        self.assertEqual(len(socks), 1, socks)
        r = subprocess.run(["runuser", "-u", self.host.user, "--",
                            os.path.join(self.host.home, ".quorl", "bin", "quorl-session-daemon"),
                            "--socket", socks[0], "session", "list", "--json"],
                           capture_output=True, text=True, timeout=30, env=dict(os.environ, HOME=self.host.home))
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_5_a_frozen_host_does_not_slow_a_local_tab(self):
        self.key("ctrl+shift+t")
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


# The page is up; every toast shown from then on (and any already there) is
# recorded in window.__toasts, since an info toast goes after a few seconds.
READY_RECORDING_TOASTS = """
if (document.readyState !== 'complete' || !window.__quorlTestHooks
    || !document.querySelector('button.new-remote-session')) return false;
if (!window.__toasts) {
  const seen = window.__toasts = [];
  const scan = () => document.querySelectorAll('.notification-message').forEach(m => {
    if (!m.__recorded) { m.__recorded = true; seen.push(m.textContent); }
  });
  scan();
  new MutationObserver(scan).observe(document.body, {childList: true, subtree: true, characterData: true});
}
return true;
"""

TABS = "return [...document.querySelectorAll('.tab')].map(t => [t.dataset.sessionId, t.querySelector('.tab-title').textContent])"

# Writes one byte at a time into a session and times its echo reaching the
# page; resolves with the round trips in milliseconds.
ECHO_ROUND_TRIPS = """
const [sid, n, done] = arguments;
const hooks = window.__quorlTestHooks, times = [];
let waiting = null;
const has = (out, code) => typeof out === 'string' ? out.includes(String.fromCharCode(code)) : out.includes(code);
const listen = (id, bytes) => { if (id === sid && waiting && has(bytes, waiting.code)) { const w = waiting; waiting = null; w.resolve(); } };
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


if __name__ == "__main__":
    harness.main()
