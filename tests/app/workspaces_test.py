"""Workspaces across two windows of the real quorl-app under Xvfb: New
Workspace opens a second window, a session created there shows in the first
window's sidebar once a change is announced, settings changed in one window
reach the other, and closing one window keeps both workspaces.

Run by CTest inside xvfb-run and dbus-run-session with a fresh HOME; needs a
test build (-DQUORL_WEBDRIVER=ON).
"""
import base64
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import CLICK, wait_for  # noqa: E402


CALL = ("const [cmd, args, done] = arguments;"
        "window.__quorlBridge.invoke(cmd, args).then(v => done({ok: v}), e => done({err: e}));")

# Types into the focused field and presses Enter.
TYPE_ENTER = """
const el = document.activeElement;
if (!el || el.tagName !== 'INPUT') return false;
el.value = arguments[0];
el.dispatchEvent(new Event('input', {bubbles: true}));
el.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
return true;
"""

SIDEBAR = "return [...document.querySelectorAll('.sidebar .session-item')].map(e => e.dataset.sessionId)"


class Workspaces(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="quorl-ws-test-")
        env = dict(os.environ)
        env.update(HOME=cls.home, SHELL="/bin/sh", ENV="",
                   XDG_DATA_HOME=os.path.join(cls.home, ".local/share"),
                   XDG_CACHE_HOME=os.path.join(cls.home, ".cache"),
                   XDG_CONFIG_HOME=os.path.join(cls.home, ".config"))
        os.makedirs(harness.ARGS.artifacts, exist_ok=True)
        cls.driver = harness.start_app(env, "workspaces-app-output.txt")
        cls.first = cls.driver.current()
        cls.second = None
        cls.wait_page()

    @classmethod
    def tearDownClass(cls):
        harness.close_app(cls.driver, cls.home)

    @classmethod
    def wait_page(cls):
        wait_for(lambda: cls.driver.execute(
            "return document.readyState === 'complete' && !!document.querySelector('.sidebar .version')"
            " && document.querySelector('.sidebar .version').textContent !== ''"), what="the page")

    # Helpers

    def call(self, cmd, args=None):
        r = self.driver.execute_async(CALL, cmd, args or {})
        self.assertIn("ok", r, f"{cmd} rejected: {r}")
        return r["ok"]

    def click(self, selector):
        self.assertTrue(self.driver.execute(CLICK, selector), f"nothing to click at {selector}")

    def js(self, script, *args):
        return self.driver.execute(script, *args)

    def on(self, handle):
        self.driver.switch_to(handle)

    def shot(self, name):
        with open(os.path.join(harness.ARGS.artifacts, name), "wb") as f:
            f.write(base64.b64decode(self.driver.screenshot()))

    def stored_workspaces(self):
        return {w["id"]: w for w in self.call("app_store_get")["workspaces"]}

    # Cases, in order

    def test_1_new_workspace_opens_a_window_titled_by_its_name(self):
        d = self.driver
        self.assertEqual(self.js("return document.querySelector('.workspace-name').textContent"), "My Workspace")
        # The main window opens without a workspace parameter: it shows the first one.
        # The page names it at once and stores it a moment later, on its own time.
        first_ws = list(wait_for(self.stored_workspaces, what="the first workspace stored"))[0]
        self.click(".workspace-btn")
        self.click(".dropdown-action.new-ws")
        handles = wait_for(lambda: (lambda h: h if len(h) == 2 else None)(d.handles()), what="a second window")
        Workspaces.second = [h for h in handles if h != self.first][0]
        self.on(self.second)
        self.wait_page()
        ws = self.js("return new URLSearchParams(location.search).get('workspace')")
        self.assertNotEqual(ws, first_ws)
        self.assertEqual(self.stored_workspaces()[ws]["name"], "My Workspace")
        self.assertEqual(self.call("plugin:window|title"), "Quorl")
        # Save it under a name: the title follows.
        self.click(".workspace-btn")
        self.click(".dropdown-action.save")
        wait_for(lambda: self.js("return document.activeElement?.classList.contains('save-input')"),
                 what="the name field")
        self.assertTrue(self.js(TYPE_ENTER, "Project X"))
        wait_for(lambda: self.call("plugin:window|title") == "Quorl — Project X", what="the new title")
        wait_for(lambda: self.stored_workspaces()[ws]["name"] == "Project X", what="the stored name")
        Workspaces.second_ws = ws
        Workspaces.first_ws = first_ws
        self.assertEqual(self.js("return document.querySelector('.workspace-name').textContent"), "Project X")
        self.assertFalse(self.js("return !!document.querySelector('.workspace-selector .dropdown')"))
        # Xvfb runs no window manager: raise the window so it draws what changed.
        subprocess.run(["xdotool", "search", "--name", "Project X", "windowraise"], timeout=30, check=False)
        time.sleep(0.5)
        self.shot("workspaces-second-window.png")

    def test_2_a_session_and_settings_from_window_two_reach_window_one(self):
        self.on(self.second)
        before = set(s["id"] for s in self.call("session_list"))
        self.click(".sidebar .new-session")
        sid = wait_for(lambda: (lambda t: t if t not in (None, "") else None)(
            self.js("return document.querySelector('.tab.active')?.dataset.sessionId ?? null")), what="a tab")
        self.assertNotIn(sid, before)
        # A settings change announces itself to every window.
        self.js("""document.querySelector('.sidebar .theme-toggle')
                   .dispatchEvent(new PointerEvent('pointerup', {bubbles: true}))""")
        wait_for(lambda: self.js("return document.documentElement.dataset.theme") == "light",
                 what="the light theme here")
        self.on(self.first)
        wait_for(lambda: self.js("return document.documentElement.dataset.theme") == "light",
                 what="the light theme in the first window")
        wait_for(lambda: sid in self.js(SIDEBAR), what="the new session in the first window's sidebar")
        self.shot("workspaces-first-window-light.png")
        # Settings from this window reach the other one too.
        self.js("window.__quorlOpenSettings()")
        wait_for(lambda: self.js("return !!document.querySelector('.modal[aria-label=Settings]')"), what="Settings")
        self.click(".theme-btn:nth-child(1)")
        self.shot("workspaces-settings.png")
        self.on(self.second)
        wait_for(lambda: self.js("return document.documentElement.dataset.theme") == "dark",
                 what="the dark theme in the second window")
        Workspaces.session_name = next(s["name"] for s in self.call("session_list") if s["id"] == sid)

    def test_3_closing_one_window_keeps_both_workspaces(self):
        d = self.driver
        self.on(self.second)
        self.call("plugin:window|close")
        wait_for(lambda: len(d.handles()) == 1, what="the second window to close")
        self.on(self.first)
        stored = self.stored_workspaces()
        self.assertEqual(stored[self.second_ws]["name"], "Project X")
        self.assertEqual([t["title"] for t in stored[self.second_ws]["tabs"]], [self.session_name])
        # The first window saves its own workspace without dropping the other.
        self.js("document.querySelector('.modal .close-btn')?.click()")
        self.click(".workspace-btn")
        self.click(".dropdown-action.save")
        wait_for(lambda: self.js("return document.activeElement?.classList.contains('save-input')"),
                 what="the name field")
        self.assertTrue(self.js(TYPE_ENTER, "Main"))
        wait_for(lambda: self.stored_workspaces()[self.first_ws]["name"] == "Main", what="the first rename")
        stored = self.stored_workspaces()
        self.assertEqual(stored[self.second_ws]["name"], "Project X")
        self.assertEqual(len(stored[self.second_ws]["tabs"]), 1)
        self.click(".workspace-btn")
        self.shot("workspaces-dropdown.png")
        self.click(".workspace-btn")


if __name__ == "__main__":
    harness.main()
