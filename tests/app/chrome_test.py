"""The GTK parts around the page under a real window manager (openbox): the
menubar and frame take the page's theme, and the window shows one set of
window controls. Screenshots of both themes are kept in the artifacts."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import BridgeCalls, wait_for  # noqa: E402
from xwd_png import screen_png, screen_rows  # noqa: E402


def xprop(*args):
    return subprocess.run(["xprop", *args], capture_output=True, text=True, timeout=30).stdout


def geometry(win):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", win], capture_output=True, text=True,
                         timeout=30, check=True).stdout
    g = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def luminance(rows, x, y):
    r, g, b = rows[y][x * 3:x * 3 + 3]
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


class Chrome(BridgeCalls, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: "window id" in xprop("-root", "_NET_SUPPORTING_WM_CHECK"), what="the window manager")
        cls.home, env = harness.fresh_home("quorl-chrome-test-")
        cls.driver = harness.start_app(env, "chrome-app-output.txt")
        cls.win = harness.app_window()

    @classmethod
    def tearDownClass(cls):
        harness.close_app(cls.driver, cls.home)
        cls.wm.terminate()
        cls.wm.wait(timeout=30)

    def set_theme(self, theme):
        # As the settings dialog does: the app store changes, every page reloads
        # its preferences and tells its window.
        prefs = self.ok("app_store_get")["preferences"]
        self.ok("app_store_set_preferences", {"preferences": dict(prefs, theme=theme)})
        wait_for(lambda: self.driver.execute("return document.documentElement.dataset.theme") == theme,
                 what=f"the page in {theme}")

    def chrome_luminance(self):
        """Of the menubar's empty right end and of the frame's left edge, as the screen shows them."""
        x, y, w, h = geometry(self.win)
        _, _, rows = screen_rows()
        return luminance(rows, x + w - 40, y + 10), luminance(rows, x + 2, y + h // 2)

    def page_drawn(self):
        """The page's own background shows inside the frame (not the window's under it)."""
        x, y, w, h = geometry(self.win)
        _, _, rows = screen_rows()
        frame = rows[y + h // 2][(x + 2) * 3:(x + 2) * 3 + 3]
        inside = rows[y + h - 60][(x + w - 60) * 3:(x + w - 60) * 3 + 3]
        return max(abs(a - b) for a, b in zip(frame, inside)) > 3

    def test_menubar_and_frame_follow_the_theme(self):
        for theme, dark in (("light", False), ("dark", True), ("light", False)):
            with self.subTest(theme=theme):
                self.set_theme(theme)
                self.assertEqual(self.ok("plugin:window|theme"), theme)
                wait_for(lambda: [v < 80 for v in self.chrome_luminance()] == [dark, dark], timeout=30,
                         what=f"a {theme} menubar and frame")
                wait_for(self.page_drawn, timeout=30, what="the page drawn again")
                with open(os.path.join(harness.ARGS.artifacts, f"chrome-{theme}.png"), "wb") as f:
                    f.write(screen_png())

    def test_one_set_of_window_controls_under_a_window_manager(self):
        # The window draws its own buttons over the page; the window manager
        # draws no frame or title bar of its own around it.
        self.assertTrue(self.ok("plugin:window|is_decorated"))
        extents = wait_for(lambda: xprop("-id", self.win, "_NET_FRAME_EXTENTS").strip().partition("=")[2],
                           what="the frame extents")
        self.assertEqual([int(v) for v in extents.split(",")], [0, 0, 0, 0])


if __name__ == "__main__":
    harness.main()
