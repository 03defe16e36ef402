"""Files in the real quorl-app under Xvfb: file contents reach the page as a
Uint8Array, listings keep their record key order, and the GTK open and save
pickers, driven with xdotool (type a path, Enter), return that path; a
cancelled picker gives null.

Run by CTest inside xvfb-run and dbus-run-session with a fresh HOME; needs a
test build (-DQUORL_WEBDRIVER=ON).
"""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import BridgeCalls, fresh_home, start_app, wait_for  # noqa: E402

# Bytes come back as a Uint8Array; WebDriver would turn one into a map, so
# the page says what it got.
READ = harness.HOOK + """
const [args, done] = arguments;
window.__quorlBridge.invoke('fs_read_file', args).then(
  v => done({u8: v instanceof Uint8Array, bytes: Array.from(v)}), e => done({err: e}));
"""

LIST_TEXT = harness.HOOK + """
const [args, done] = arguments;
window.__quorlBridge.invoke('fs_list_dir', args).then(v => done({text: JSON.stringify(v)}), e => done({err: e}));
"""

# Starts a call without waiting for it (a dialog answers later).
START = """
const [cmd, args] = arguments;
window.__pick = undefined;
window.__quorlBridge.invoke(cmd, args).then(v => { window.__pick = {ok: v}; }, e => { window.__pick = {err: e}; });
return true;
"""


def xdotool(*args):
    return subprocess.run(["xdotool", *args], timeout=60, check=False, capture_output=True, text=True)


class Files(BridgeCalls, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home, env = fresh_home("quorl-files-test-")
        cls.driver = start_app(env, "files-app-output.txt")

    @classmethod
    def tearDownClass(cls):
        harness.close_app(cls.driver, cls.home)

    def test_0_bytes_reach_the_page_as_bytes(self):
        path = os.path.join(self.home, "all-bytes.bin")
        with open(path, "wb") as f:
            f.write(bytes(range(256)) * 4)
        r = self.driver.execute_async(READ, {"path": path})
        self.assertNotIn("err", r, r)
        self.assertTrue(r["u8"])
        self.assertEqual(r["bytes"], list(range(256)) * 4)

    def test_1_listing_keeps_key_order(self):
        os.makedirs(os.path.join(self.home, "listed", "sub"))
        with open(os.path.join(self.home, "listed", "a.txt"), "w") as f:
            f.write("a")
        r = self.driver.execute_async(LIST_TEXT, {"path": os.path.join(self.home, "listed")})
        self.assertIn("text", r, r)
        self.assertTrue(r["text"].startswith('[{"name":"sub","path":'), r["text"])
        self.assertIn('"isDir":true,"isSymlink":false,"size":', r["text"])

    def pick(self, cmd, args, title, keys):
        self.driver.execute(START, cmd, args)
        windows = wait_for(lambda: xdotool("search", "--onlyvisible", "--name", f"^{title}$").stdout.split(),
                           what=f"the dialog {title!r}")
        dialog = windows[0]
        xdotool("windowfocus", "--sync", dialog)
        for step in keys:
            if step[0] == "type":
                xdotool("type", "--delay", "20", "--clearmodifiers", step[1])
                time.sleep(1)  # the chooser's completion settles before Enter
            else:
                xdotool("key", "--clearmodifiers", step[1])
        return wait_for(lambda: self.driver.execute("return window.__pick || null"), what=f"the answer of {cmd}")

    def test_2_open_picker_returns_the_typed_path(self):
        target = os.path.join(self.home, "picked.txt")
        with open(target, "w") as f:
            f.write("x")
        os.makedirs(os.path.join(self.home, ".ssh"), exist_ok=True)
        # Ctrl+L opens the GTK chooser's location field, as a person would.
        r = self.pick("fs_pick_open_path", {"defaultDir": "~/.ssh", "title": "Select SSH key"}, "Select SSH key",
                      [("key", "ctrl+l"), ("type", target), ("key", "Return")])
        self.assertEqual(r, {"ok": target})

    def test_3_save_picker_returns_the_typed_path(self):
        target = os.path.join(self.home, "saved-here.bin")
        r = self.pick("fs_pick_save_path", {"defaultName": "remote.bin"}, "Save remote.bin",
                      [("key", "ctrl+a"), ("type", target), ("key", "Return")])
        self.assertEqual(r, {"ok": target})
        self.assertFalse(os.path.exists(target))  # a picker only answers; it writes nothing

    def test_4_cancelled_picker_is_null(self):
        r = self.pick("fs_pick_open_path", {}, "Select file", [("key", "Escape")])
        self.assertEqual(r, {"ok": None})


if __name__ == "__main__":
    harness.main()
