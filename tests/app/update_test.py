"""Self-update of the real quorl-app under Xvfb, from a temporary install
prefix: the banner offers a signed test release served over HTTPS on
127.0.0.1, a tampered download fails and offers "Update Now" again, the
good one installs, and "Restart" starts the new version from the prefix.

Run by CTest inside xvfb-run and dbus-run-session with a fresh HOME. Needs a
test build (-DQUORL_WEBDRIVER=ON), which reads the update channel from
QUORL_UPDATE_ENDPOINT and QUORL_UPDATE_PUBKEY; the test CA is trusted through
QUORL_UPDATE_CA_FILE. The new version is the build's own tree with the
version text in quorl-app changed from 0.1.3 to 0.1.4.
"""
import base64
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from procs import pids_named, stop_daemons  # noqa: E402
from webdriver import WebDriverError  # noqa: E402
import harness  # noqa: E402
from harness import wait_for  # noqa: E402
from xwd_png import screen_png  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVER = os.path.join(REPO, "app", "update", "tests", "serve_https.py")

CALL = ("const [cmd, args, done] = arguments;"
        "window.__quorlBridge.invoke(cmd, args).then(v => done({ok: v}), e => done({err: e}));")
BANNER = """
const b = document.querySelector('.update-banner');
if (!b) return null;
return {text: b.querySelector('.update-text')?.textContent ?? '',
        button: b.querySelector('.update-btn')?.textContent ?? null,
        error: b.querySelector('.update-error')?.textContent ?? null};
"""


def tree_digest(root):
    """Every file and link under root with a digest of its contents."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    out[rel] = hashlib.sha256(f.read()).hexdigest()
    return out


def run(*cmd, **kw):
    subprocess.run(list(cmd), check=True, timeout=60, stdout=subprocess.DEVNULL, **kw)


class SelfUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quorl-update-test-")
        cls.home = os.path.join(cls.tmp, "home")
        os.makedirs(cls.home)
        build = os.path.dirname(os.path.abspath(harness.ARGS.bin_dir))

        # The old install: the build's tree, copied to a prefix of its own.
        cls.prefix = os.path.join(cls.tmp, "opt", "quorl")
        os.makedirs(os.path.join(cls.prefix, "bin"))
        for prog in ("quorl-app", "quorl-session-daemon"):
            shutil.copy2(os.path.join(harness.ARGS.bin_dir, prog), os.path.join(cls.prefix, "bin", prog))
        for share in ("quorl", "icons", "applications"):
            src = os.path.join(build, "share", share)
            if os.path.isdir(src):
                shutil.copytree(src, os.path.join(cls.prefix, "share", share), symlinks=True)

        # The new release: the same tree, its version bumped, packed and signed.
        new = os.path.join(cls.tmp, "new")
        shutil.copytree(cls.prefix, new, symlinks=True)
        app = os.path.join(new, "bin", "quorl-app")
        with open(app, "rb") as f:
            data = f.read()
        assert b"0.1.3\0" in data, "the version text is not in quorl-app"
        with open(app, "wb") as f:
            f.write(data.replace(b"0.1.3\0", b"0.1.4\0"))
        cls.new_app = hashlib.sha256(data.replace(b"0.1.3\0", b"0.1.4\0")).hexdigest()
        cls.new_tree = tree_digest(new)

        www = os.path.join(cls.tmp, "www")
        os.makedirs(www)
        cls.package = os.path.join(www, "quorl-0.1.4-linux-x86_64.tar.gz")
        cls.good = os.path.join(cls.tmp, "good.tar.gz")
        run("tar", "-czf", cls.good, "-C", new, ".")
        run("minisign", "-G", "-W", "-p", os.path.join(cls.tmp, "key.pub"), "-s", os.path.join(cls.tmp, "key.sec"))
        run("minisign", "-S", "-s", os.path.join(cls.tmp, "key.sec"), "-m", cls.good, "-x", cls.good + ".minisig",
            "-t", "quorl 0.1.4")
        with open(cls.good, "rb") as f:
            good = f.read()
        # Served first: the same package with one byte changed.
        tampered = bytearray(good)
        tampered[len(tampered) // 2] ^= 0x01
        with open(cls.package, "wb") as f:
            f.write(tampered)

        key, cert = os.path.join(cls.tmp, "tls.key"), os.path.join(cls.tmp, "ca.pem")
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert,
            stderr=subprocess.DEVNULL)
        cls.server = subprocess.Popen(["/usr/bin/python3", SERVER, www, cert, key], stdout=subprocess.PIPE, text=True)
        port = int(cls.server.stdout.readline())
        with open(cls.good + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        with open(os.path.join(www, "latest.json"), "w") as f:
            f.write('{"version":"0.1.4","notes":"test release","pub_date":"2026-12-17T00:00:00Z","platforms":'
                    '{"linux-x86_64":{"url":"https://127.0.0.1:%d/%s","signature":"%s"}}}'
                    % (port, os.path.basename(cls.package), signature))
        with open(os.path.join(cls.tmp, "key.pub"), "rb") as f:
            pubkey = base64.b64encode(f.read()).decode()

        env = dict(os.environ)
        env.update(HOME=cls.home, SHELL="/bin/sh", ENV="",
                   XDG_DATA_HOME=os.path.join(cls.home, ".local/share"),
                   XDG_CACHE_HOME=os.path.join(cls.home, ".cache"),
                   XDG_CONFIG_HOME=os.path.join(cls.home, ".config"),
                   QUORL_UPDATE_ENDPOINT="https://127.0.0.1:%d/latest.json" % port,
                   QUORL_UPDATE_PUBKEY=pubkey, QUORL_UPDATE_CA_FILE=cert)
        cls.env = env
        os.makedirs(harness.ARGS.artifacts, exist_ok=True)
        cls.app = os.path.join(cls.prefix, "bin", "quorl-app")
        cls.driver = harness.start_app(env, "update-app-output.txt", binary=cls.app)
        cls.good_bytes = good

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        for pid in pids_named("quorl-app", cls.home):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        stop_daemons(cls.home)
        cls.server.terminate()
        cls.server.wait(10)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def banner(self):
        return self.driver.execute(BANNER)

    def click_update_button(self):
        # After the script returns: "Restart" ends the process the driver talks to.
        self.driver.execute("setTimeout(() => document.querySelector('.update-banner .update-btn').click(), 0)")

    def test_banner_install_and_restart(self):
        old_tree = tree_digest(self.prefix)
        b = wait_for(self.banner, timeout=60, what="the update banner")
        self.assertEqual(b["text"], "Quorl 0.1.4 is available")
        self.assertEqual(b["button"], "Update Now")

        # A download that does not match its signature installs nothing.
        self.click_update_button()
        b = wait_for(lambda: (s := self.banner()) and s["error"] and s, timeout=60, what="the failure")
        self.assertTrue(b["error"].startswith("Update failed: "), b)
        self.assertIn("signature", b["error"])
        self.assertEqual(b["button"], "Update Now")
        self.assertEqual(tree_digest(self.prefix), old_tree)

        # Trying again gets the right bytes.
        with open(self.package, "wb") as f:
            f.write(self.good_bytes)
        self.click_update_button()
        b = wait_for(lambda: (s := self.banner()) and s["text"] == "Update installed" and s, timeout=120,
                     what="the install")
        self.assertIsNone(b["error"])
        self.assertEqual(b["button"], "Restart")
        self.assertEqual(tree_digest(self.prefix), self.new_tree)
        self.assertFalse([n for n in os.listdir(os.path.dirname(self.prefix)) if n != "quorl"])

        old = set(pids_named("quorl-app", self.home))
        try:
            self.click_update_button()
        except WebDriverError:
            pass  # the app may be gone before the driver hears back
        relaunched = wait_for(lambda: set(pids_named("quorl-app", self.home)) - old, timeout=60,
                              what="the relaunched app")
        pid = relaunched.pop()
        wait_for(lambda: not (set(pids_named("quorl-app", self.home)) & old), timeout=60, what="the old app to quit")
        # The new process runs the new file at the prefix's path.
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), os.path.join(self.prefix, "bin", "quorl-app"))
        with open(f"/proc/{pid}/exe", "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), self.new_app)

        # What a user sees: the About dialog of the relaunched app names 0.1.4
        # (kept as a screenshot), and the page of the installed app reads it.
        window = wait_for(lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "Quorl"],
            capture_output=True, text=True, timeout=30).stdout.split(), what="the new window")[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", window], timeout=30, check=False)
        shown = set(visible_windows(pid))
        subprocess.run(["xdotool", "mousemove", "--window", window, "20", "10", "click", "1"], timeout=30, check=True)
        # Keys sent before the menu is mapped would go to the page: wait for its popup.
        wait_for(lambda: set(visible_windows(pid)) - shown, timeout=30, what="the menu to open")
        subprocess.run(["xdotool", "key", "Down", "Return"], timeout=30, check=True)
        about = wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "About Quorl"],
                                                capture_output=True, text=True, timeout=30).stdout.split(),
                         timeout=30, what="the About dialog")[0]
        time.sleep(1)
        with open(os.path.join(harness.ARGS.artifacts, "update-about-relaunched.png"), "wb") as f:
            f.write(screen_png(window=about))
        # The window carries the app's 32 x 32 icon.
        icon = subprocess.run(["xprop", "-id", window, "_NET_WM_ICON"], capture_output=True, text=True,
                              timeout=30).stdout
        self.assertIn("32 x 32", icon)
        os.kill(pid, signal.SIGTERM)
        # The new session's app is then the only one in this HOME.
        wait_for(lambda: not pids_named("quorl-app", self.home), timeout=60, what="the relaunched app to quit")

        self.driver.quit()
        SelfUpdate.driver = harness.start_app(self.env, "update-app-output.txt.2", binary=self.app)
        r = self.driver.execute_async(CALL, "plugin:app|version", {})
        self.assertEqual(r, {"ok": "0.1.4"})


def visible_windows(pid):
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", ""],
                          capture_output=True, text=True, timeout=30).stdout.split()


if __name__ == "__main__":
    harness.main()
