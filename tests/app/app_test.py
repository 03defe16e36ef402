"""The real quorl-app under Xvfb, driven through WebKitWebDriver.

Run by CTest inside xvfb-run and dbus-run-session, with a fresh HOME and the
real daemon from the build tree. One application instance serves the cases in
order; the last case closes it.
"""
import base64
import json
import signal
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from procs import daemon_pids, pids_named  # noqa: E402
from xwd_png import screen_png  # noqa: E402

import harness  # noqa: E402
# Shared with the other modules (they import these names from here too).
from harness import CALL, HOOK, daemon_cli, wait_for  # noqa: E402,F401

ARGS = None  # harness.ARGS, once main() has read them


RESTORED_WORKSPACE = "5b0f2c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b"


class App(harness.BridgeCalls, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="quorl-app-test-")
        cls.opener_log = os.path.join(cls.home, "opened.txt")
        env = dict(os.environ)
        env.update(HOME=cls.home, QUORL_TEST_OPENER_LOG=cls.opener_log, SHELL="/bin/sh",
                   XDG_DATA_HOME=os.path.join(cls.home, ".local/share"),
                   XDG_CACHE_HOME=os.path.join(cls.home, ".cache"),
                   XDG_CONFIG_HOME=os.path.join(cls.home, ".config"))
        os.makedirs(ARGS.artifacts, exist_ok=True)
        # A saved workspace window to reopen: entry 0 is the main window.
        os.makedirs(os.path.join(cls.home, ".quorl"), mode=0o700)
        with open(os.path.join(cls.home, ".quorl", "app-state.json"), "w") as f:
            json.dump({"workspaces": [], "hosts": [], "windowState": [
                {"workspaceId": "", "x": 0, "y": 0, "width": 1200, "height": 800},
                {"workspaceId": RESTORED_WORKSPACE, "x": 40, "y": 30, "width": 300, "height": 200}]}, f)
        cls.env = env
        cls.app_log = os.path.join(ARGS.artifacts, "app-output.txt")
        cls.driver = harness.start_app(env, os.path.basename(cls.app_log))
        cls.main = cls.driver.current()

    @classmethod
    def tearDownClass(cls):
        harness.close_app(cls.driver, cls.home)


    def destroy_current(self):
        # Fire and forget: the page that would answer goes with its window.
        self.driver.execute("setTimeout(() => window.__quorlBridge.invoke('plugin:window|destroy'), 100); return null")

    def test_0_saved_workspace_window_reopens(self):
        d = self.driver
        handles = wait_for(lambda: (lambda h: h if len(h) == 2 else None)(d.handles()), what="the restored window")
        restored = [h for h in handles if h != self.main][0]
        d.switch_to(restored)
        try:
            wait_for(lambda: d.execute("return document.readyState === 'complete' && !!window.__quorlBridge"),
                     what="the restored page")
            self.assertEqual(d.execute("return new URLSearchParams(location.search).get('workspace')"),
                             RESTORED_WORKSPACE)
            size = self.ok("plugin:window|inner_size")
            self.assertGreaterEqual(size["width"], 600, "saved sizes are raised to the minimum")
            self.assertGreaterEqual(size["height"], 400)
            self.destroy_current()
            wait_for(lambda: len(d.handles()) == 1, what="the restored window to go")
        finally:
            d.switch_to(self.main)

    def test_1_page_runs_under_policy_without_errors(self):
        d = self.driver
        self.assertEqual(d.execute("return document.title"), "Quorl")
        self.assertEqual(d.execute("return location.origin + location.pathname"), "quorl://localhost/index.html")
        self.assertEqual(d.execute("return window.__quorlViolations"), [])
        served = d.execute_async(
            "const done = arguments[0]; Promise.all([fetch('/index.html'), fetch('/assets/missing.js')])"
            ".then(([page, missing]) => done([page.status, page.headers.get('content-type'),"
            " page.headers.get('content-security-policy'), missing.status]), e => done(String(e)))")
        self.assertEqual(served[0], 200)
        self.assertTrue(served[1].startswith("text/html"))
        self.assertIn("script-src 'self'", served[2])
        self.assertEqual(served[3], 404)
        # An inline script is refused by the policy: proof that it is in force.
        d.execute("const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                  "document.head.appendChild(s);")
        wait_for(lambda: d.execute("return window.__quorlViolations.length") > 0, what="a policy violation")
        self.assertIsNone(d.execute("return window.__inline ?? null"))
        d.execute("window.__quorlViolations.length = 0")
        with open(self.app_log, errors="replace") as f:
            errors = [l for l in f if l.startswith("CONSOLE") and "ERROR" in l and "__inline" not in l
                      and "inline" not in l]
        self.assertEqual(errors, [])
        png = base64.b64decode(d.screenshot())
        with open(os.path.join(ARGS.artifacts, "app-main-window.png"), "wb") as f:
            f.write(png)
        self.assertTrue(png.startswith(b"\x89PNG"))
        # The whole screen too: the window with its menu and buttons, as a person sees it.
        with open(os.path.join(ARGS.artifacts, "app-screen.png"), "wb") as f:
            f.write(screen_png())

    def test_1b_web_process_takes_the_engine_settings(self):
        # Set in the app before its first web view: a web process started
        # earlier would keep the engine's defaults for the life of the window.
        webs = pids_named("WebKitWebProcess", self.home)
        self.assertTrue(webs, "no web process found for this app")
        for pid in webs:
            with open(f"/proc/{pid}/environ", "rb") as f:
                environ = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
            self.assertEqual(environ.get(b"JSC_sizeClassProgression"), b"1.1")

    def test_2_bridge(self):
        self.assertIsInstance(self.ok("session_list"), list)
        self.assertEqual(self.err("no_such_command"), "Command no_such_command not found")
        self.assertEqual(self.err("plugin:window|minimize"),
                         "plugin:window|minimize not allowed by the application's permissions")
        self.assertIn("not allowed", self.err("plugin:process|exit"))
        self.assertIsNone(self.ok("plugin:window|set_title", {"value": "Quorl — test"}))
        self.assertEqual(self.ok("plugin:window|title"), "Quorl — test")
        self.assertEqual(self.ok("plugin:app|version"), "0.1.3")
        self.assertIsNone(self.ok("plugin:updater|check"))
        # The page gets the default 1200 x 800 (Xvfb scale 1); the menubar comes on top.
        self.assertEqual(self.ok("plugin:window|inner_size"), {"width": 1200, "height": 800})
        outer = self.ok("plugin:window|outer_size")
        self.assertGreater(outer["height"], 800)
        self.assertIn("invalid args", self.err("session_write", {"sessionId": "abc"}))
        # The window operations the page uses.
        self.assertIsNone(self.ok("plugin:window|set_theme", {"value": "dark"}))
        self.assertEqual(self.ok("plugin:window|theme"), "dark")
        self.assertIsNone(self.ok("plugin:window|set_theme", {"value": None}))
        self.assertIn(self.ok("plugin:window|theme"), ("dark", "light"))
        self.assertIn("theme", self.err("plugin:window|set_theme", {"value": "blue"}))
        self.assertEqual(self.ok("plugin:window|scale_factor"), 1)
        self.assertEqual(set(self.ok("plugin:window|outer_position")), {"x", "y"})
        self.assertIsNone(self.ok("plugin:window|start_dragging"))
        self.assertIn("not allowed", self.err("plugin:window|set_size", {"width": 10, "height": 10}))

    def test_2b_clipboard_write(self):
        text = "héllo from Quorl\nsecond line"
        self.assertIsNone(self.ok("clipboard_write", {"text": text}))
        read = lambda: subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                                      timeout=30).stdout.decode("utf-8", "replace")
        self.assertEqual(wait_for(lambda: read() == text and read(), timeout=30, what="the clipboard"), text)
        self.assertIn("invalid args", self.err("clipboard_write", {}))

    def test_3_output_channel_streams_in_order(self):
        info = self.ok("session_create", {})
        sid = info["id"]
        chan = self.driver.execute(HOOK + "return window.__t.channel()")
        self.assertIsNone(self.ok("session_attach", {"sessionId": sid, "historyBytes": 65536,
                                                     "onOutput": f"__CHANNEL__:{chan}"}))
        self.assertIsNone(self.ok("session_write", {"sessionId": sid, "data": list(b"seq 1 3000\n")}))
        fetch = ("const c = window.__t.chans[arguments[0]];"
                 "return c.filter(m => m.type === 'Data').map(m => typeof m.data === 'string' ? m.data : String.fromCharCode(...m.data)).join('');")
        expected = "\r\n".join(str(i) for i in range(1, 3001)) + "\r\n"
        text = wait_for(lambda: (lambda t: t if expected in t else None)(self.driver.execute(fetch, chan)),
                        what="3000 lines of output")
        self.assertIn(expected, text)
        self.ok("session_kill", {"sessionId": sid})

    def test_4_windows_events_and_close(self):
        d = self.driver
        ws = str(uuid.uuid4())
        self.assertIsNone(self.ok("open_new_window", {"workspaceId": ws}))
        self.assertTrue(self.err("open_new_window", {"workspaceId": ws}).startswith("Failed to create window: "))
        handles = wait_for(lambda: (lambda h: h if len(h) == 2 else None)(d.handles()), what="a second window")
        second = [h for h in handles if h != self.main][0]
        d.switch_to(second)
        wait_for(lambda: d.execute("return document.readyState === 'complete' && !!window.__quorlBridge"),
                 what="the workspace page")
        self.assertEqual(d.execute("return new URLSearchParams(location.search).get('workspace')"), ws)
        d.switch_to(self.main)
        self.ok("plugin:event|emit", {"event": "quorl://state-changed", "payload": "hosts"})
        got = ("return window.__quorlTestEvents"
               ".filter(e => e[0] === 'quorl://state-changed' && e[1] === 'hosts').length")
        wait_for(lambda: d.execute(got) >= 1, what="the event in the main window")
        d.switch_to(second)
        wait_for(lambda: d.execute(got) >= 1, what="the event in the workspace window")

        # The page listens for close requests: the request reaches it, and
        # its close sequence (save, end local sessions) destroys the window.
        self.ok("plugin:window|close")
        wait_for(lambda: len(d.handles()) == 1, what="the page to close its window")
        d.switch_to(self.main)
        # The label is free again.
        self.assertIsNone(self.ok("open_new_window", {"workspaceId": ws}))
        handles = wait_for(lambda: (lambda h: h if len(h) == 2 else None)(d.handles()), what="the window again")
        d.switch_to([h for h in handles if h != self.main][0])
        # WebDriver closes windows (as at the end of a session) by asking the
        # app to close the view.
        d.close_window()
        wait_for(lambda: len(d.handles()) == 1, what="the window to go")
        d.switch_to(self.main)

    def test_5_links_go_to_the_opener(self):
        d = self.driver
        d.execute("window.open('https://example.com/from-window-open'); window.open('file:///etc/passwd');"
                  "const w = window.open(); if (w) w.location.href = 'https://example.com/via-blank';")
        self.assertIn("Not allowed to open url", self.err("plugin:opener|open_url", {"url": "file:///etc/hostname"}))
        self.assertIsNone(self.ok("plugin:opener|open_url", {"url": "mailto:someone@example.com"}))
        read = lambda: open(self.opener_log).read() if os.path.exists(self.opener_log) else ""
        wait_for(lambda: "via-blank" in read() and "mailto:" in read(), what="the opener log")
        log = read()
        self.assertIn("https://example.com/from-window-open", log)
        self.assertNotIn("file:", log)
        self.assertEqual(d.execute("return location.href"), "quorl://localhost/index.html")

    def test_6_super_reaches_the_page_as_meta(self):
        d = self.driver
        d.execute("window.__keys = []; window.addEventListener('keydown', e => "
                  "window.__keys.push([e.key, e.metaKey, e.ctrlKey, e.altKey]), true); return null")
        # One search can come back empty (an X error on a window of the cases
        # before as it goes away): ask until the window shows.
        win = harness.app_window()
        subprocess.run(["xdotool", "windowfocus", "--sync", win], timeout=30, check=False)
        d.execute("document.body.tabIndex = -1; document.body.focus(); return null")
        subprocess.run(["xdotool", "key", "--clearmodifiers", "super+k"], timeout=30, check=True)
        keys = wait_for(lambda: d.execute("return window.__keys.filter(k => k[0] === 'k')"), timeout=30,
                        what="the key in the page")
        self.assertEqual(keys[0][1:], [True, False, False], "Super+K must arrive as metaKey only")

        # The menu shows Ctrl+comma for Settings but leaves the key to the
        # page, which toggles the dialog with it: one press, one key event.
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+comma"], timeout=30, check=True)
        wait_for(lambda: d.execute("return !!document.querySelector('[role=dialog][aria-label=Settings]')"),
                 timeout=30, what="the Settings dialog")
        self.assertEqual(d.execute("return window.__keys.filter(k => k[0] === ',' && k[2]).length"), 1)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+comma"], timeout=30, check=True)
        wait_for(lambda: not d.execute("return !!document.querySelector('[role=dialog][aria-label=Settings]')"),
                 timeout=30, what="the Settings dialog to close")
        # Ctrl+Shift+W closes a tab in the page; the menu must not close the window with it.
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+shift+w"], timeout=30, check=True)
        wait_for(lambda: d.execute("return window.__keys.filter(k => k[0] === 'W' && k[2]).length") == 1,
                 timeout=30, what="ctrl+shift+w in the page")
        # A bare Ctrl+W or Ctrl+Q belongs to the terminal: the page gets it, the window stays.
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+w", "ctrl+q"], timeout=30, check=True)
        wait_for(lambda: d.execute("return window.__keys.filter(k => k[0] === 'q' && k[2]).length") == 1,
                 timeout=30, what="ctrl+q in the page")
        self.assertEqual(d.execute("return window.__keys.filter(k => k[0] === 'w' && k[2]).length"), 1)
        self.assertEqual(len(d.handles()), 1)

    def test_7_second_app_uses_the_same_daemon(self):
        daemons = wait_for(lambda: daemon_pids(self.home), what="the daemon")
        self.assertEqual(len(daemons), 1)
        # Exits 0 at the page's first call, i.e. once start-up has connected.
        second = subprocess.run([os.path.join(ARGS.bin_dir, "quorl-app")], timeout=120,
                                env=dict(self.env, QUORL_BENCH_EXIT_ON_FIRST_CALL="1"),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(daemon_pids(self.home), daemons)

    def test_8_closing_the_last_window_ends_the_app_not_the_daemon(self):
        sid = self.ok("session_create", {"name": "survivor"})["id"]
        self.destroy_current()
        harness.wait_app_gone(self.driver, "the application to end")
        self.assertTrue(daemon_pids(self.home), "the daemon must keep running")
        listed = daemon_cli(self.home, "session", "list", "--json")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn(sid, listed.stdout)

    def test_9_stale_socket_gets_a_new_daemon(self):
        old = daemon_pids(self.home)
        for pid in old:
            os.kill(pid, signal.SIGKILL)
        wait_for(lambda: not daemon_pids(self.home), what="the daemon to die")
        self.assertTrue(os.path.exists(os.path.join(self.home, ".quorl", "daemon.sock")), "a stale socket is left")
        app = subprocess.run([os.path.join(ARGS.bin_dir, "quorl-app")], timeout=120,
                             env=dict(self.env, QUORL_BENCH_EXIT_ON_FIRST_CALL="1"),
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.assertEqual(app.returncode, 0, app.stderr)
        new = daemon_pids(self.home)
        self.assertTrue(new)
        self.assertFalse(set(new) & set(old))
        self.assertEqual(daemon_cli(self.home, "session", "list").returncode, 0)


def main():
    """Kept for the modules that end with app_test.main(): the harness's main,
    with ARGS mirrored here."""
    global ARGS
    ARGS, rest = harness.parse_args()
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
