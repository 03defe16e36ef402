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
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xwd_png import screen_png  # noqa: E402

import harness  # noqa: E402
from harness import CLICK, wait_for  # noqa: E402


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

# Every text a user can see (the page's text, tooltips, accessible labels)
# that names the Mac's Command key.
SAYS_CMD = """
const texts = [document.body.innerText];
for (const el of document.querySelectorAll('[title], [aria-label], [placeholder]'))
  texts.push(el.title || '', el.getAttribute('aria-label') || '', el.getAttribute('placeholder') || '');
return texts.filter(t => /\\bCmd\\b|⌘/.test(t));
"""

# Two clicks and a double click on an element, as fast as a user's double
# click: the second click's deferred work runs after the double click.
DOUBLE_CLICK = """
const el = document.querySelector(arguments[0]);
if (!el) return false;
const r = el.getBoundingClientRect(), x = r.left + r.width / 2, y = r.top + r.height / 2;
for (let detail = 1; detail <= 2; detail++) {
  const o = {bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0, pointerId: 1, isPrimary: true, detail};
  el.dispatchEvent(new PointerEvent('pointerdown', o));
  el.dispatchEvent(new MouseEvent('mousedown', o));
  el.dispatchEvent(new PointerEvent('pointerup', o));
  el.dispatchEvent(new MouseEvent('mouseup', o));
  el.dispatchEvent(new MouseEvent('click', o));
  if (detail === 2) el.dispatchEvent(new MouseEvent('dblclick', o));
}
return true;
"""

# Records what a terminal view sends to its session from now on (SENT reads it):
# set beside the screen, it tells a key lost before the view from one lost after.
SENT_START = """
const h = window.__quorlTestHooks;
if (!h.sentText) {
  h.sentText = new Map();
  h.sentListeners.add((id, b) => {
    if (h.sentText.has(id)) h.sentText.set(id, h.sentText.get(id) + String.fromCharCode(...b));
  });
}
h.sentText.set(arguments[0], '');
"""
SENT = "return window.__quorlTestHooks.sentText?.get(arguments[0]) ?? null"

FRAMES = """
const [n, done] = arguments;
const step = k => k === 0 ? done(null) : requestAnimationFrame(() => step(k - 1));
step(n);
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
        os.makedirs(harness.ARGS.artifacts, exist_ok=True)
        cls.driver = None
        cls.start_app()

    @classmethod
    def start_app(cls):
        cls.log = os.path.join(harness.ARGS.artifacts, "terminal-app-output.txt")
        cls.driver = harness.start_app(cls.env, os.path.basename(cls.log) + (".2" if cls.driver else ""),
                                       ready="return !!window.__quorlTestHooks && !!document.querySelector('.status-bar')")
        cls.window = harness.app_window()

    @classmethod
    def tearDownClass(cls):
        harness.close_app(cls.driver, cls.home)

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
            diag = self.driver.execute("""
const sid = arguments[0];
const cell = document.querySelector(`.grid-cell[data-session-id='${sid}']`);
const r = cell ? cell.getBoundingClientRect() : null;
const wraps = [...document.querySelectorAll('.terminal-wrapper')].map(w => ({cls: w.className,
  xterm: !!w.querySelector('.xterm'), screen: !!w.querySelector('.xterm-screen'),
  w: w.clientWidth, h: w.clientHeight, text: w.innerText.slice(0, 200)}));
return {cell: cell ? {cls: cell.className, w: r.width, h: r.height} : null,
  tabs: [...document.querySelectorAll('.tab')].map(t => t.dataset.sessionId + (t.classList.contains('active') ? '*' : '')),
  cells: [...document.querySelectorAll('.grid-cell')].map(c => c.dataset.sessionId + ':' + c.className),
  wraps};""", sid)
            listed = harness.daemon_cli(self.home, "session", "list", "--json")
            raise AssertionError(f"timed out waiting for {what}; screen:\n{(last.get('s') or {}).get('text')}\n"
                                 f"DIAG {diag}\nLIST {listed.stdout} {listed.stderr}")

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
        with open(os.path.join(harness.ARGS.artifacts, name), "wb") as f:
            f.write(png)
        return png

    # Cases, in order

    def test_1_ctrl_shift_t_opens_a_tab_and_keys_run_in_order(self):
        hint = wait_for(lambda: self.driver.execute("return document.querySelector('.welcome .hint')?.textContent"),
                        what="the welcome view")
        self.assertEqual(hint, "Press Ctrl+Shift+T to create a new session")
        self.assertEqual(self.driver.execute(SAYS_CMD), [])
        self.key("ctrl+shift+t")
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
                self.driver.execute(SENT_START, sid)
                shown = self.run_line(sid, f"stty size > {out}", f"sized-{width}-{n[0]}")
                if not os.path.exists(out):
                    sent = self.driver.execute(SENT, sid)
                    raise AssertionError(f"DIAG no {out}; sent by the view: {sent!r}; screen:\n{shown['text']}")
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
        with open(os.path.join(harness.ARGS.artifacts, "terminal-screen.png"), "wb") as f:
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
        harness.wait_app_gone(self.driver, "the window to close")
        sock = os.path.join(self.home, ".quorl", "daemon.sock")
        listed = subprocess.run([os.path.join(harness.ARGS.bin_dir, "quorl-session-daemon"), "--socket", sock,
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

    # The keys of the table on the real window (the relaunched one).

    def tabs(self):
        return self.driver.execute("return [...document.querySelectorAll('.tab')].map(t => t.dataset.sessionId)")

    def new_tab(self):
        before = self.tabs()
        self.key("ctrl+shift+t")
        sid = wait_for(lambda: (lambda t: t[-1] if len(t) == len(before) + 1 else None)(self.tabs()), what="a new tab")
        wait_for(lambda: self.active_tab() == sid, what="the new tab to be active")
        self.wait_screen(sid, lambda s: s["text"].strip(), "the prompt of the new tab")
        return sid

    def js(self, script, *args):
        return self.driver.execute(script, *args)

    def wait_js(self, script, what, *args):
        return wait_for(lambda: self.js(script, *args), what=what)

    def focused_on(self):
        return self.js("const e = document.activeElement; return e?.dataset.overlayFocus ?? (e?.dataset.filePanel ? "
                       "'files:' + e.dataset.filePanel : null) ?? (e?.classList.contains('xterm-helper-textarea') ? "
                       "e.closest('.grid-cell')?.dataset.sessionId : e?.tagName)")

    def wait_focus(self, where):
        try:
            wait_for(lambda: self.focused_on() == where, timeout=30, what=f"the keyboard at {where}")
        except AssertionError:
            raise AssertionError(f"the keyboard should be at {where}, is at {self.focused_on()}")

    def test_7_each_key_of_the_table_does_its_action(self):
        first = wait_for(self.active_tab, what="the restored tab")
        second = self.new_tab()
        third = self.new_tab()
        for keys, want in (("alt+1", first), ("ctrl+Next", second), ("ctrl+Prior", first), ("alt+3", third),
                           ("ctrl+Prior", second)):
            self.key(keys)
            wait_for(lambda: self.active_tab() == want, what=f"{keys} to reach its tab")
            self.wait_focus(want)
        font = lambda: self.js("return window.__quorlTestHooks.terminals.get(arguments[0]).options.fontSize", second)
        for keys, size in (("ctrl+equal", 15), ("ctrl+minus", 14), ("ctrl+equal", 15), ("ctrl+0", 14)):
            self.key(keys)
            wait_for(lambda: font() == size, what=f"{keys} to make the font {size}")
        self.key("ctrl+shift+f")
        self.wait_js("return document.activeElement?.closest('.search-bar') !== null && "
                     "!!document.activeElement?.closest('.search-bar')", "the find field")
        self.key("Escape")
        self.wait_js("return !document.querySelector('.search-bar')", "the find bar to close")
        self.wait_focus(second)
        self.key("ctrl+shift+b")
        self.wait_js("return document.querySelector('.sidebar-wrapper').classList.contains('hidden')", "no sidebar")
        self.key("ctrl+shift+b")
        self.wait_js("return !document.querySelector('.sidebar-wrapper').classList.contains('hidden')", "the sidebar")
        # The palette, and Settings opened over it; Escape closes the top one.
        self.key("ctrl+shift+p")
        self.wait_focus("palette")
        self.key("ctrl+comma")
        self.wait_focus("settings")
        self.assertTrue(self.js("const b = [...document.querySelectorAll('.tab-btn')].find(b => "
                                "b.textContent === 'Shortcuts'); b?.click(); return !!b"))
        self.wait_js("return !!document.querySelector('.shortcut-row')", "the shortcuts")
        self.assertIn("Ctrl+Shift+T", self.js("return document.body.innerText"))
        self.assertEqual(self.js(SAYS_CMD), [])
        self.key("Escape")
        self.wait_focus("palette")
        self.assertEqual(self.js("return [...document.querySelectorAll('[data-overlay-focus]')].length"), 1)
        self.key("Escape")
        self.wait_focus(second)
        # The file panel takes the keys and gives them back.
        self.key("ctrl+shift+e")
        self.wait_focus(f"files:{second}")
        self.key("ctrl+shift+e")
        self.wait_focus(second)
        # Copy and paste are the menu's (Ctrl+Shift+C, Ctrl+Shift+V).
        pasted = os.path.join(self.home, "pasted")
        self.call("clipboard_write", {"text": f"touch {pasted}"})
        self.key("ctrl+shift+v")
        self.key("Return")
        wait_for(lambda: os.path.exists(pasted), what="the pasted line to run")
        self.run_line(second, "echo copy-me", "copied-42")
        self.js("window.__quorlTestHooks.terminals.get(arguments[0]).selectAll(); return null", second)
        self.key("ctrl+shift+c")
        clip = lambda: subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                                      timeout=30).stdout.decode("utf-8", "replace")
        wait_for(lambda: "copied-42" in clip(), what="the selection on the clipboard")
        # Ctrl+Shift+W closes the tab (not the window); the session runs on.
        self.key("ctrl+shift+w")
        wait_for(lambda: self.tabs() == [first, third], what="the tab to close")
        self.assertIn(second, [s["id"] for s in self.call("session_list") if s.get("status") != "exited"])
        self.assertEqual(len(self.driver.handles()), 1)
        TerminalWindow.tab_ids = (first, third)

    def test_8_typing_after_a_rename_and_a_palette_choice_in_three_columns(self):
        first, _ = self.tab_ids
        self.key("alt+1")
        wait_for(lambda: self.active_tab() == first, what="the first tab")
        self.assertTrue(self.js(CLICK, ".grid-trigger"))
        self.assertTrue(self.wait_js("return !!document.querySelector('.grid-option[title=\"3 Columns\"]')",
                                     "the layouts"))
        self.assertTrue(self.js(CLICK, '.grid-option[title="3 Columns"]'))
        b = self.new_tab()
        c = self.new_tab()
        cells = lambda: self.js("return [...document.querySelectorAll('.grid-cell:not(.hidden-cell):not(.empty)')]"
                                ".map(c => c.dataset.sessionId)")
        self.assertEqual(sorted(cells()), sorted([first, b, c]))

        # A double click on a tab's title: the rename field keeps the keys.
        self.assertTrue(self.js(DOUBLE_CLICK, f'.tab[data-session-id="{b}"] .tab-title'))
        self.wait_focus("INPUT")
        self.driver.execute_async(FRAMES, 6)
        self.assertEqual(self.focused_on(), "INPUT")
        self.js("document.activeElement.select(); return null")
        self.type("grid-b")
        self.key("Return")
        # The title is back once the field has taken the Return; until then it is not there.
        wait_for(lambda: self.js(f"return document.querySelector('.tab[data-session-id=\"{b}\"] .tab-title')"
                                 "?.textContent") == "grid-b", what="the new title")
        # ... and typing afterwards reaches the renamed tab's shell.
        renamed = os.path.join(self.home, "after-rename")
        self.type(f"touch {renamed}")
        self.key("Return")
        wait_for(lambda: os.path.exists(renamed), what="the file typed after the rename")

        # A palette choice of a session shown in another cell.
        self.key("alt+1")
        wait_for(lambda: self.active_tab() == first, what="the first tab")
        self.key("ctrl+shift+p")
        self.wait_focus("palette")
        self.type("grid-b")
        wait_for(lambda: self.js("return [...document.querySelectorAll('.result-item .result-label')]"
                                 ".map(e => e.textContent)") == ["grid-b"], what="the renamed session in the palette")
        self.key("Return")
        self.wait_focus(b)
        chosen = os.path.join(self.home, "after-palette")
        self.type(f"touch {chosen}")
        self.key("Return")
        wait_for(lambda: os.path.exists(chosen), what="the file typed after the palette choice")

        # The file panel in a third of the window: the editor keeps a usable width.
        with open(os.path.join(self.home, "grid-notes.txt"), "w") as f:
            f.write("notes in a narrow cell\n")
        self.key("ctrl+shift+e")
        self.wait_focus(f"files:{b}")
        row = f'.filesystem-view .tree-row[data-path="{os.path.join(self.home, "grid-notes.txt")}"]'
        self.wait_js("return !!document.querySelector(arguments[0])", "the file in the tree", row)
        self.assertTrue(self.js(CLICK, row))
        self.wait_js("return !!document.querySelector('.filesystem-view .cm-editor')", "the editor")
        self.shot("terminal-grid-files.png")
        widths = self.js("const w = s => document.querySelector(s).getBoundingClientRect().width; return "
                         "{cell: w(`.grid-cell[data-session-id='${arguments[0]}']`), "
                         "editor: w('.filesystem-view .cm-editor')}", b)
        self.assertGreaterEqual(widths["editor"], 0.4 * widths["cell"], widths)
        self.key("ctrl+shift+e")
        self.wait_focus(b)


if __name__ == "__main__":
    harness.main()
