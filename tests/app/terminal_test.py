"""The terminal window of the real quorl-app under Xvfb: tabs on the real
daemon, keys typed with xdotool, full-screen programs, resizing, lossless
output, the close sequence and restoring the saved tab.

Run by CTest inside xvfb-run and dbus-run-session with a fresh HOME. Needs a
test build (-DQUORL_WEBDRIVER=ON): the page then exposes its terminals and
the bytes they parsed in window.__quorlTestHooks.
"""
import base64
import hashlib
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
from xwd_png import screen_png  # noqa: E402

import harness  # noqa: E402
from harness import wait_for  # noqa: E402

ARGS = None  # harness.ARGS, once main() has read them

CALL = ("const [cmd, args, done] = arguments;"
        "window.__quorlBridge.invoke(cmd, args).then(v => done({ok: v}), e => done({err: e}));")

SCREEN = """
const t = window.__quorlTestHooks && window.__quorlTestHooks.terminals.get(arguments[0]);
if (!t) return null;
const b = t.buffer.active, lines = [];
for (let y = 0; y < b.length; y++) lines.push(b.getLine(y).translateToString(true));
return {text: lines.join('\\n'), type: b.type, cols: t.cols, rows: t.rows,
        visible: lines.slice(b.viewportY, b.viewportY + t.rows)};
"""


def xdotool(*args):
    subprocess.run(["xdotool", *args], timeout=60, check=True)


class TerminalWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="quorl-term-test-")
        env = dict(os.environ)
        env.update(HOME=cls.home, SHELL="/bin/sh", ENV="", TERM="xterm-256color",
                   XDG_DATA_HOME=os.path.join(cls.home, ".local/share"),
                   XDG_CACHE_HOME=os.path.join(cls.home, ".cache"),
                   XDG_CONFIG_HOME=os.path.join(cls.home, ".config"))
        cls.env = env
        os.makedirs(ARGS.artifacts, exist_ok=True)
        cls.driver = None
        cls.start_app()

    @classmethod
    def start_app(cls):
        cls.log = os.path.join(ARGS.artifacts, "terminal-app-output.txt")
        cls.driver = harness.start_app(cls.env, os.path.basename(cls.log) + (".2" if cls.driver else ""),
                                       ready="return !!window.__quorlTestHooks && !!document.querySelector('.status-bar')")
        cls.window = harness.app_window()

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            cls.driver.quit()
        stop_daemons(cls.home)
        shutil.rmtree(cls.home, ignore_errors=True)

    # Helpers

    def call(self, cmd, args=None):
        r = self.driver.execute_async(CALL, cmd, args or {})
        self.assertIn("ok", r, f"{cmd} rejected: {r}")
        return r["ok"]

    def focus(self):
        # Xvfb runs no window manager: focus the window directly.
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window], timeout=30, check=False)

    def key(self, *keys):
        self.focus()
        xdotool("key", "--clearmodifiers", *keys)

    def type(self, text):
        self.focus()
        xdotool("type", "--delay", "15", "--clearmodifiers", text)

    def screen(self, sid):
        return self.driver.execute(SCREEN, sid)

    def wait_screen(self, sid, predicate, what, timeout=60):
        last = {}

        def check():
            s = self.screen(sid)
            last["s"] = s
            return s if s and predicate(s) else None
        try:
            return wait_for(check, timeout=timeout, what=what)
        except AssertionError:
            raise AssertionError(f"timed out waiting for {what}; screen:\n{(last.get('s') or {}).get('text')}")

    def active_tab(self):
        return self.driver.execute("return document.querySelector('.tab.active')?.dataset.sessionId ?? null")

    def run_line(self, sid, line, marker):
        """Types a command line ending in `echo marker` and waits for the
        marker in the output (typed with '' inside, so the echo of the
        typed line never matches)."""
        self.type(f"{line}; echo {marker[0]}''{marker[1:]}")
        self.key("Return")
        return self.wait_screen(sid, lambda s: marker in s["text"], f"output of {line!r}")

    def shot(self, name):
        png = base64.b64decode(self.driver.screenshot())
        with open(os.path.join(ARGS.artifacts, name), "wb") as f:
            f.write(png)
        return png

    # Cases, in order

    def test_1_super_t_opens_a_tab_and_keys_run_in_order(self):
        self.key("super+t")
        sid = wait_for(self.active_tab, what="a tab")
        TerminalWindow.sid = sid
        listed = self.call("session_list")
        self.assertIn(sid, [s["id"] for s in listed])
        self.wait_screen(sid, lambda s: s["text"].strip(), "the prompt")
        self.run_line(sid, "echo e2e-ok > $HOME/out", "done-42")
        with open(os.path.join(self.home, "out")) as f:
            self.assertEqual(f.read(), "e2e-ok\n")

    def test_2_full_screen_program(self):
        sid = self.sid
        with open(os.path.join(self.home, "poem.txt"), "w") as f:
            f.write("".join(f"line {i} of the poem\n" for i in range(1, 200)))
        self.type("less $HOME/poem.txt")
        self.key("Return")
        s = self.wait_screen(sid, lambda s: s["type"] == "alternate" and "line 1 of the poem" in s["visible"][0],
                             "less on the alternate screen")
        self.assertTrue(any("line 2 of the poem" in l for l in s["visible"]))
        self.key("G")
        s = self.wait_screen(sid, lambda s: any("line 199 of the poem" in l for l in s["visible"]), "the end")
        self.key("q")
        self.wait_screen(sid, lambda s: s["type"] == "normal", "back to the shell")
        self.type("vi $HOME/vi.txt")
        self.key("Return")
        self.wait_screen(sid, lambda s: s["type"] == "alternate" and s["visible"][1].startswith("~"), "vi")
        self.type("ihello from vi")
        self.key("Escape")
        self.type(":wq")
        self.key("Return")
        self.wait_screen(sid, lambda s: s["type"] == "normal", "vi to end")
        wait_for(lambda: os.path.exists(os.path.join(self.home, "vi.txt")), what="the file vi wrote")
        with open(os.path.join(self.home, "vi.txt")) as f:
            self.assertEqual(f.read(), "hello from vi\n")

    def test_3_window_size_reaches_the_pty(self):
        sid = self.sid
        for width, height in ((900, 600), (1300, 850)):
            before = self.screen(sid)
            xdotool("windowsize", "--sync", self.window, str(width), str(height))
            wait_for(lambda: (lambda x: x if (x["cols"], x["rows"]) != (before["cols"], before["rows"])
                              or width == 1300 else None)(self.screen(sid)), what="the terminal to refit")
            # The resize reaches the pty asynchronously: ask the pty until it
            # reports the size the terminal settled on (a resize lost or
            # overtaken by an older one never gets there).
            n = [0]

            def pty_matches():
                n[0] += 1
                s = self.screen(sid)
                out = os.path.join(self.home, f"size-{width}-{n[0]}")
                self.run_line(sid, f"stty size > {out}", f"sized-{width}-{n[0]}")
                with open(out) as f:
                    got = f.read().split()
                return got if got == [str(s["rows"]), str(s["cols"])] else None
            wait_for(pty_matches, timeout=30, interval=0.2, what=f"the pty to take the {width}px size")

    def test_4_no_output_is_lost(self):
        sid = self.sid
        data = os.urandom(768 * 1024)
        # Printable bytes only: the terminal must not answer anything in them.
        blob = base64.b64encode(data)
        path = os.path.join(self.home, "blob.txt")
        with open(path, "wb") as f:
            f.write(blob)
        self.run_line(sid, "stty -echo -onlcr; PS1='> '", "quiet")
        self.wait_screen(sid, lambda s: s["text"].rstrip().endswith(">"), "the new prompt")
        time.sleep(0.5)
        self.driver.execute("window.__quorlTestHooks.capture(arguments[0])", sid)
        self.type(f"cat {path}")
        self.key("Return")
        expected = hashlib.sha256(blob + b"> ").hexdigest()
        total = len(blob) + 2
        captured = lambda: self.driver.execute("return window.__quorlTestHooks.captured(arguments[0])", sid)
        # The stream has ended when the prompt after the file is on screen and
        # nothing more arrives.
        last = {"c": None}

        def ended():
            c = captured()
            stable = last["c"] == c
            last["c"] = c
            tail = self.screen(sid)["text"].rstrip()
            return c if stable and tail.endswith(">") and c["bytes"] > 0 else None
        try:
            got = wait_for(ended, timeout=120, interval=1.0, what="the end of the output")
        except AssertionError:
            raise AssertionError(f"output did not end: {last['c']}, screen ends "
                                 f"{self.screen(sid)['text'].rstrip()[-80:]!r}")
        # The view itself loses nothing: every byte that arrived was parsed.
        self.assertEqual(got["received"], got["bytes"])
        # End to end: exactly the file and the prompt, in order.
        self.assertEqual((got["bytes"], got["sha256"]), (total, expected),
                         f"{total - got['bytes']} bytes missing between the session and the page")
        self.run_line(sid, "stty sane", "restored")

    def test_5_themes(self):
        self.run_line(self.sid, "clear; ls -la / | head -12", "themed")
        self.shot("terminal-dark.png")
        # The whole screen too: the shell's window buttons over the page.
        with open(os.path.join(ARGS.artifacts, "terminal-screen.png"), "wb") as f:
            f.write(screen_png())
        self.assertEqual(self.driver.execute("return document.documentElement.dataset.theme"), "dark")
        prefs = self.call("app_store_get")["preferences"]
        self.call("app_store_set_preferences", {"preferences": dict(prefs, theme="light")})
        wait_for(lambda: self.driver.execute("return document.documentElement.dataset.theme") == "light",
                 what="the light theme")
        time.sleep(0.5)
        self.shot("terminal-light.png")
        bg = self.driver.execute(
            "return getComputedStyle(document.querySelector('.terminal-area')).backgroundColor")
        self.assertEqual(bg, "rgb(250, 247, 242)")
        self.call("app_store_set_preferences", {"preferences": dict(prefs, theme="dark")})
        wait_for(lambda: self.driver.execute("return document.documentElement.dataset.theme") == "dark",
                 what="the dark theme again")

    def test_6_close_kills_local_sessions_and_relaunch_restores_the_tab(self):
        sid = self.sid
        workdir = os.path.join(self.home, "work dir")
        os.makedirs(workdir)
        # dash reports no directory; the saved cwd is the session's own.
        self.run_line(sid, f"cd '{workdir}'; printf '\\033]7;file://host%s\\007' '{workdir.replace(' ', '%20')}'",
                      "moved")
        other = self.call("session_create", {"name": "other window"})["id"]
        self.call("plugin:window|close")
        wait_for(lambda: self.driver.proc.poll() is not None or not self._alive(), timeout=60,
                 what="the window to close")
        sock = os.path.join(self.home, ".quorl", "daemon.sock")
        listed = subprocess.run([os.path.join(ARGS.bin_dir, "quorl-session-daemon"), "--socket", sock,
                                 "session", "list", "--json"], capture_output=True, text=True, timeout=30,
                                env=self.env)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        alive = [s for s in json.loads(listed.stdout) if s.get("status") != "exited"]
        self.assertEqual([s["id"] for s in alive if s["id"] in (sid, other)], [])
        with open(os.path.join(self.home, ".quorl", "app-state.json")) as f:
            state = json.load(f)
        tabs = state["workspaces"][0]["tabs"]
        self.assertEqual(len(tabs), 1)
        self.assertEqual(tabs[0]["cwd"], workdir)
        self.assertEqual(tabs[0]["remote"], False)
        self.assertEqual(len(state["windowState"]), 1)
        self.driver.quit()
        TerminalWindow.start_app()
        sid2 = wait_for(self.active_tab, what="the restored tab")
        self.assertNotEqual(sid2, sid)
        title = self.driver.execute("return document.querySelector('.tab.active .tab-title').textContent")
        self.assertEqual(title, tabs[0]["title"])
        self.wait_screen(sid2, lambda s: s["text"].strip(), "the prompt of the restored tab")
        self.run_line(sid2, "pwd", "where")
        s = self.screen(sid2)
        self.assertIn(workdir, s["text"])

    def _alive(self):
        try:
            self.driver.handles()
            return True
        except Exception:
            return False


def main():
    global ARGS
    ARGS, rest = harness.parse_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
