"""Session output under a flood, through the real window: nothing is lost on
the way to the page, a page that takes nothing has its channels closed while
the others go on, and the app starts with the arguments a desktop launcher
passes.

Run by CTest inside xvfb-run and dbus-run-session, like app_test.py, with its
own app instance and HOME. FLOOD_MB sets the flood (16 by default, lean for CI;
bench/shell/output_throughput.py runs the full 200 MB).
"""
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_test  # noqa: E402
from app_test import CALL, wait_for  # noqa: E402
from flood import NEW_CHANNEL, STATUS, anonymous_mib, cat_command, make_flood_file, peak_rss_mib  # noqa: E402
from procs import pids_named, stop_daemons  # noqa: E402
import harness  # noqa: E402

ARGS = None  # app_test's, once its main() has read them
STALL_MS = 4000  # how long a page may take nothing here (30 s in the app)


class OutputFlow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global ARGS
        ARGS = app_test.ARGS
        cls.home = tempfile.mkdtemp(prefix="quorl-flow-test-")
        env = dict(os.environ)
        # The flood runs under the app's own 30 s stall bound: a page busy
        # hashing on a loaded machine is slow, not stuck. The short bound is
        # given only to the app of the stall case.
        env.update(HOME=cls.home, SHELL="/bin/sh",
                   XDG_DATA_HOME=os.path.join(cls.home, ".local/share"),
                   XDG_CACHE_HOME=os.path.join(cls.home, ".cache"),
                   XDG_CONFIG_HOME=os.path.join(cls.home, ".config"))
        os.makedirs(ARGS.artifacts, exist_ok=True)
        cls.env = env
        cls.driver = cls.start_app(env, "app-flow-output.txt")

    @staticmethod
    def start_app(env, log_name):
        return harness.start_app(env, log_name)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        stop_daemons(cls.home)
        daemon_log = os.path.join(cls.home, ".quorl", "daemon.log")
        if os.path.exists(daemon_log):
            shutil.copy(daemon_log, os.path.join(ARGS.artifacts, "app-flow-daemon.log"))
        shutil.rmtree(cls.home, ignore_errors=True)

    def ok(self, cmd, args=None, driver=None):
        r = (driver or self.driver).execute_async(CALL, cmd, args or {})
        self.assertIn("ok", r, f"{cmd} rejected: {r}")
        return r["ok"]

    def attach_hashing(self, sid, driver=None):
        chan = (driver or self.driver).execute(NEW_CHANNEL)
        self.assertIsNone(self.ok("session_attach", {"sessionId": sid, "historyBytes": 0,
                                                     "onOutput": f"__CHANNEL__:{chan}"}, driver))
        return chan

    def write(self, sid, text, driver=None):
        self.assertIsNone(self.ok("session_write", {"sessionId": sid, "data": list(text.encode())}, driver))

    def test_1_flood_reaches_the_page_byte_exact(self):
        size = int(os.environ.get("FLOOD_MB", "16")) * 1024 * 1024
        path = os.path.join(self.home, "flood.b64")
        digest = make_flood_file(path, size)
        sid = self.ok("session_create", {})["id"]
        self.addCleanup(self.ok, "session_kill", {"sessionId": sid})
        # Two views of one session, as with a second window: both get every byte.
        chans = [self.attach_hashing(sid), self.attach_hashing(sid)]
        self.write(sid, cat_command(path))
        for chan in chans:
            status = wait_for(lambda: (lambda s: s if s["hex"] else None)(self.driver.execute(STATUS, chan)),
                              timeout=600, interval=0.5, what="the whole flood in the page")
            self.assertEqual(status["bytes"], size)
            self.assertEqual(status["hex"], digest)
        app = pids_named("quorl-app", self.home)
        print(f"\nflood {size >> 20} MiB ({status['skipped']} working-directory reports skipped): app peak RSS "
              f"{', '.join(f'{peak_rss_mib(p):.0f} MiB' for p in app)}", file=sys.stderr)
        # The app keeps nothing of what it passed on: the same flood again,
        # through another session to two views of its own, leaves its heap
        # about where the first left it. (Each drain's arguments once stayed
        # alive: the base64 of every byte sent, 4/3 of the flood per view.)
        before = {p: anonymous_mib(p) for p in app}
        other = self.ok("session_create", {})["id"]
        self.addCleanup(self.ok, "session_kill", {"sessionId": other})
        again = [self.attach_hashing(other), self.attach_hashing(other)]
        self.write(other, cat_command(path))
        for chan in again:
            status = wait_for(lambda: (lambda s: s if s["hex"] else None)(self.driver.execute(STATUS, chan)),
                              timeout=600, interval=0.5, what="the second flood in the page")
            self.assertEqual((status["bytes"], status["hex"]), (size, digest))
        for p in app:
            grown = anonymous_mib(p) - before[p]
            print(f"second flood: app heap grown by {grown:.0f} MiB", file=sys.stderr)
            # Measured: up to 10 MiB after a 16 MiB flood; 37 when the output stayed.
            self.assertLess(grown, 1.25 * size / (1 << 20), "the app kept output it had sent to the page")

    def test_1b_output_that_is_not_text_reaches_the_page_byte_exact(self):
        # Text with characters of 2 to 4 bytes that reads cut anywhere, among
        # bytes that are not UTF-8 (stray continuations, cut sequences, 0xff,
        # NUL). Without the flood's markers' bytes, ESC and newline, which
        # the terminal would change.
        rnd = random.Random(7)
        parts = []
        while sum(map(len, parts)) < 1 << 20:
            kind = rnd.randrange(4)
            if kind == 0:
                parts.append("ab\u00e9\u20ac\U0001F600 ".encode() * rnd.randrange(1, 50))
            elif kind == 1:
                parts.append(bytes(rnd.choice([0x00, 0x80, 0xbf, 0xc3, 0xe2, 0xf0, 0xff]) for _ in range(rnd.randrange(1, 4))))
            else:
                parts.append(bytes(rnd.choice(b"xyz 0123") for _ in range(rnd.randrange(1, 300))))
        data = b"".join(parts)
        self.assertFalse(set(data) & {0x0a, 0x1b, 0x3c})
        path = os.path.join(self.home, "mixed.bin")
        with open(path, "wb") as f:
            f.write(data)
        sid = self.ok("session_create", {})["id"]
        self.addCleanup(self.ok, "session_kill", {"sessionId": sid})
        chan = self.attach_hashing(sid)
        self.write(sid, cat_command(path))
        status = wait_for(lambda: (lambda s: s if s["hex"] else None)(self.driver.execute(STATUS, chan)),
                          timeout=300, interval=0.2, what="the mixed output in the page")
        self.assertEqual(status["bytes"], len(data))
        self.assertEqual(status["hex"], hashlib.sha256(data).hexdigest())

    def test_2_a_page_that_takes_nothing_has_its_channels_closed(self):
        # A second app on the same daemon, with the short stall bound.
        log_name = "app-flow-stall-output.txt"
        d = self.start_app(dict(self.env, QUORL_TEST_PAGE_STALL_MS=str(STALL_MS)), log_name)
        self.addCleanup(d.quit)
        sid = self.ok("session_create", {}, d)["id"]
        self.addCleanup(self.ok, "session_kill", {"sessionId": sid}, d)
        stuck = self.attach_hashing(sid, d)
        self.write(sid, "yes 0123456789abcdefghijklmnopqrstuvwxyz\n", d)
        wait_for(lambda: d.execute("return window.__floods[arguments[0]].messages", stuck) > 0,
                 what="output in the page")
        # The page runs no script for well over the bound while output floods.
        d.execute("setTimeout(() => { const end = Date.now() + arguments[0];"
                  " while (Date.now() < end); }, 0); return null", STALL_MS * 2 + 2000)
        events = ("return (window.__quorlTestEvents || [])"
                  ".filter(e => e[0] === 'quorl://channels-closed').map(e => e[1])")
        closed = wait_for(lambda: d.execute(events), timeout=120, what="the channels-closed event")
        self.assertEqual(len(closed), 1)
        self.assertIn(stuck, closed[0]["channels"])
        with open(os.path.join(ARGS.artifacts, log_name), errors="replace") as f:
            self.assertRegex(f.read(), r"window main took nothing for \d+ ms; closed \d+ output channels")
        # The session goes on, and a view attaching again gets its output
        # whole: the stuck page no longer holds anything back. The flood ends
        # first: on a starved machine a page scanning it can again take
        # nothing for the short bound and lose its new channel as well.
        self.write(sid, "\x03", d)
        again = self.attach_hashing(sid, d)
        path = os.path.join(self.home, "after-stall.b64")
        digest = make_flood_file(path, 64 * 1024)
        self.write(sid, cat_command(path), d)
        status = wait_for(lambda: (lambda s: s if s["hex"] else None)(d.execute(STATUS, again)),
                          what="the file on the new channel")
        self.assertEqual(status["hex"], digest)

    def test_3_launcher_arguments_are_ignored_and_unknown_options_refused(self):
        app = os.path.join(ARGS.bin_dir, "quorl-app")
        run = subprocess.run([app, "--bogus"], capture_output=True, text=True, timeout=60, env=self.env)
        self.assertEqual(run.returncode, 2)
        self.assertIn("unknown option --bogus", run.stderr)
        # What a launcher's %U or %F gives: the app starts, serves its page
        # (and, so told, quits on the page's first call) and says what it ignored.
        run = subprocess.run([app, "file:///tmp/notes.txt", "/tmp/a b.txt"], capture_output=True, text=True,
                             timeout=120, env=dict(self.env, QUORL_BENCH_EXIT_ON_FIRST_CALL="1"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("ignoring argument file:///tmp/notes.txt", run.stderr)
        self.assertIn("ignoring argument /tmp/a b.txt", run.stderr)


if __name__ == "__main__":
    app_test.main()  # the same arguments; runs the cases of this module
