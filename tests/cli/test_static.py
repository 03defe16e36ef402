"""The daemon binary is uploaded to remote Linux hosts of any glibc version:
it is fully static and needs nothing from the host at run time, not even NSS
(home and shell come from HOME, SHELL and /etc/passwd). The sanitizer build
is the exception: its runtimes are shared libraries."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from cli_harness import BIN, DAEMON, TIMEOUT

SANITIZE = os.environ.get("QUORL_SANITIZE") == "1"
# readelf's name of the machine the binary must be built for, when given.
MACHINE = os.environ.get("QUORL_DAEMON_MACHINE", "")
HERE = os.path.dirname(os.path.abspath(__file__))
BUSYBOX = "/bin/busybox"

# What the sanitizer build may load: glibc, the sanitizer runtimes and the
# C++ runtime they bring along.
SANITIZER_LIBS = {"libc", "libm", "libpthread", "libdl", "librt", "ld-linux-x86-64", "ld-linux-aarch64",
                  "linux-vdso", "libasan", "libubsan", "libstdc++", "libgcc_s"}


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=60, **kw)


class StaticLinkTests(unittest.TestCase):
    def setUp(self):
        if not BIN or not os.path.exists(BIN):
            self.skipTest("QUORL_DAEMON_BIN does not name the built binary")

    @unittest.skipIf(SANITIZE, "the sanitizer build links its runtimes dynamically")
    def test_fully_static(self):
        r = run(["ldd", BIN])
        self.assertIn("not a dynamic executable", r.stdout + r.stderr)
        self.assertIn("no dynamic section", run(["readelf", "--dynamic", BIN]).stdout.lower())
        self.assertNotIn("INTERP", run(["readelf", "--program-headers", BIN]).stdout)
        symbols = run(["readelf", "--dyn-syms", "--wide", BIN]).stdout
        self.assertFalse(re.search(r"^\s*\d+:", symbols, re.M), symbols)
        # Runs with an empty environment (no HOME, no SHELL, no PATH).
        r = run([*DAEMON, "--version"], env={})
        self.assertEqual((r.returncode, r.stdout), (0, "quorl-session-daemon 0.1.3\n"))

    @unittest.skipUnless(MACHINE, "QUORL_DAEMON_MACHINE names no architecture to check")
    def test_built_for_its_architecture(self):
        header = run(["readelf", "--file-header", BIN]).stdout
        self.assertRegex(header, r"Machine:\s+%s\n" % re.escape(MACHINE))
        self.assertRegex(header, r"Type:\s+EXEC ")

    @unittest.skipUnless(SANITIZE, "only the sanitizer build is dynamic")
    def test_sanitizer_build_loads_only_its_runtimes(self):
        out = run(["ldd", BIN]).stdout
        names = {re.sub(r"\.so.*$", "", os.path.basename(line.split()[0])) for line in out.splitlines()
                 if line.strip()}
        self.assertIn("libasan", names, out)
        self.assertLessEqual(names, SANITIZER_LIBS, out)


class ChrootTests(unittest.TestCase):
    """daemon, create, list and attach inside a chroot holding only the
    binary, a static busybox as /bin/sh, and /dev/pts (with /dev/ptmx)."""

    def setUp(self):
        if not BIN or not os.path.exists(BIN):
            self.skipTest("QUORL_DAEMON_BIN does not name the built binary")
        if SANITIZE:
            self.skipTest("the sanitizer build is not static, so it cannot run in an empty chroot")
        if os.geteuid() != 0:
            self.skipTest("needs root for a mount namespace and chroot")
        if not os.path.exists(BUSYBOX) or "INTERP" in run(["readelf", "--program-headers", BUSYBOX]).stdout:
            self.skipTest("needs Debian's busybox-static (bash scripts/install-deps.sh --test)")
        probe = run(["unshare", "--mount", "--pid", "--fork", "--kill-child", "true"])
        if probe.returncode != 0:
            self.skipTest("cannot create mount and PID namespaces here: " + probe.stderr.strip())

        self.dir = tempfile.mkdtemp(prefix="qchroot-")
        self.addCleanup(self.remove_tree)
        self.root = os.path.join(self.dir, "root")
        for d in ("bin", "dev/pts", "home/u"):
            os.makedirs(os.path.join(self.root, d))
        shutil.copy2(BIN, os.path.join(self.root, "bin", "quorl-session-daemon"))
        shutil.copy2(BUSYBOX, os.path.join(self.root, "bin", "sh"))
        # A node bound in from outside cannot find its pts beside it; the
        # link reaches the bound devpts instance's own multiplexer.
        os.symlink("pts/ptmx", os.path.join(self.root, "dev", "ptmx"))

    def remove_tree(self):
        # The mount lived in the namespace only; never delete through one.
        with open("/proc/self/mountinfo") as f:
            leaked = [line for line in f if self.dir in line]
        self.assertEqual(leaked, [], "a mount leaked out of the namespace")
        shutil.rmtree(self.dir)

    def test_daemon_and_session_commands(self):
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--kill-child",
                            "/bin/sh", os.path.join(HERE, "chroot_session.sh"), self.root],
                           capture_output=True, timeout=TIMEOUT * 3)
        log = open(os.path.join(self.dir, "daemon.log"), "rb").read() if os.path.exists(
            os.path.join(self.dir, "daemon.log")) else b""
        self.assertEqual(r.returncode, 0, b"\n".join([r.stdout, r.stderr, log]).decode(errors="replace"))
        out = r.stdout.decode(errors="replace")
        created = json.loads(out.split("== create\n")[1].split("== list\n")[0])
        self.assertEqual((created["name"], created["shell"], created["cwd"]), ("jail", "/bin/sh", "/home/u"))
        listing = out.split("== list\n")[1].split("== attach\n")[0]
        self.assertEqual(listing, "  ID        NAME  STATUS   CWD\n  %s  jail  Running  /home/u\n" % created["id"][:8])
        attach = out.split("== attach\n")[1].split("== passwd\n")[0]
        self.assertIn("inside-42", attach)
        # Nothing else was there: the root holds what the test put in it.
        self.assertRegex(attach, r"bin\s+dev\s+home")
        from_passwd = json.loads(out.split("== passwd\n")[1].split("== end\n")[0])
        self.assertEqual((from_passwd["shell"], from_passwd["cwd"]), ("/bin/ash", "/home/p"))


if __name__ == "__main__":
    unittest.main()
