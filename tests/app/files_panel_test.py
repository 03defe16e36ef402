"""The file panel of the real quorl-app under Xvfb, on the local machine:
Ctrl+Shift+E on a local tab lists the real home directory, a file opens in the
editor, keys typed with xdotool edit it and Ctrl+S writes it to disk.

Run by CTest inside xvfb-run and dbus-run-session with a fresh HOME; needs a
test build (-DQUORL_WEBDRIVER=ON).
"""
import base64
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import fresh_home, start_app, wait_for  # noqa: E402

READY = ("return document.readyState === 'complete' && !!window.__quorlTestHooks"
         " && !!document.querySelector('.status-bar')")

ROWS = "return [...document.querySelectorAll('.file-tree > .tree-row')].map(r => r.querySelector('.name').textContent)"

# Clicks as a pointer does, on the element's centre.
CLICK = """
const el = document.querySelector(arguments[0]);
if (!el) return false;
const r = el.getBoundingClientRect(), x = r.left + r.width / 2, y = r.top + r.height / 2;
const o = {bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0, pointerId: 1, isPrimary: true};
for (const [T, type] of [[PointerEvent, 'pointerdown'], [MouseEvent, 'mousedown'], [PointerEvent, 'pointerup'],
                         [MouseEvent, 'mouseup'], [MouseEvent, 'click']]) el.dispatchEvent(new T(type, o));
return true;
"""


def xdotool(*args):
    subprocess.run(["xdotool", *args], timeout=60, check=True)


class FilesPanel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home, env = fresh_home("quorl-files-test-", ENV="")
        os.makedirs(os.path.join(cls.home, "projects"))
        with open(os.path.join(cls.home, "notes.txt"), "w") as f:
            f.write("first line\r\nsecond line\r\n")
        cls.driver = start_app(env, "files-panel-app-output.txt", READY)
        cls.window = harness.app_window()

    @classmethod
    def tearDownClass(cls):
        harness.close_app(cls.driver, cls.home)

    def key(self, *keys):
        # Xvfb runs no window manager: focus the window directly.
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window], timeout=30, check=False)
        xdotool("key", "--clearmodifiers", *keys)

    def type(self, text):
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window], timeout=30, check=False)
        xdotool("type", "--delay", "15", "--clearmodifiers", text)

    def js(self, script, *args):
        return self.driver.execute(script, *args)

    def shot(self, name):
        with open(os.path.join(harness.ARGS.artifacts, name), "wb") as f:
            f.write(base64.b64decode(self.driver.screenshot()))

    def test_1_ctrl_shift_e_lists_home_and_ctrl_s_saves(self):
        self.key("ctrl+shift+t")
        wait_for(lambda: self.js("return document.querySelector('.tab.active')?.dataset.sessionId ?? null"), what="a tab")
        self.key("ctrl+shift+e")
        notes = os.path.join(self.home, "notes.txt")
        row = f'.tree-row[data-path="{notes}"]'
        try:
            wait_for(lambda: self.js("return !!document.querySelector(arguments[0])", row), what="the home listing")
        except AssertionError:
            self.shot("files-panel-no-listing.png")
            raise
        # The real home as the file system has it: directories first, then by name in lower case.
        entries = sorted(os.scandir(self.home), key=lambda e: (not e.is_dir(follow_symlinks=False), e.name.lower()))
        self.assertEqual(self.js(ROWS), [".."] + [e.name for e in entries])
        self.assertIn("notes.txt", self.js(ROWS))
        self.assertEqual(self.js("return document.querySelector('.tree-header .cwd').textContent"), self.home)

        self.assertTrue(self.js(CLICK, row))
        wait_for(lambda: self.js("return document.querySelector('.cm-content')?.textContent.includes('second line')"),
                 what="the file in the editor")
        self.assertTrue(self.js(CLICK, ".cm-content"))
        self.key("ctrl+End")
        self.type("third line")
        wait_for(lambda: self.js("return !!document.querySelector('.modified-badge')"), what="the modified dot")
        self.shot("files-panel-editor.png")
        self.key("ctrl+s")
        wait_for(lambda: not self.js("return !!document.querySelector('.modified-badge')"), what="the save")
        with open(notes, "rb") as f:
            self.assertEqual(f.read(), b"first line\nsecond line\nthird line")


if __name__ == "__main__":
    harness.main()
