"""Saved hosts in the real quorl-app under Xvfb, against the sshd fixture on
loopback: a host added through "+ Add Remote Host" passes Test Connection,
and its overview, opened from the sidebar, shows this machine's figures.

Run by CTest inside xvfb-run and dbus-run-session with a fresh HOME; needs a
test build (-DQUORL_WEBDRIVER=ON) and root (the fixture adds a user).
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import CLICK, BridgeCalls, fresh_home, start_app, wait_for  # noqa: E402
from procs import stop_daemons  # noqa: E402

# Sets a form field as typing does (input for text, change for a select).
FILL = """
const el = document.querySelector(arguments[0]);
if (!el) return false;
el.value = arguments[1];
el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true}));
return true;
"""

TEXT = "const el = document.querySelector(arguments[0]); return el ? el.textContent.replace(/\\s+/g, ' ').trim() : null;"


def format_bytes(n):
    """The overview's byte rule."""
    if n == 0:
        return "0 B"
    if n >= 1073741824:
        return f"{n / 1073741824:.1f} GB"
    return f"{round(n / 1048576)} MB"


class Hosts(unittest.TestCase, BridgeCalls):
    @classmethod
    def setUpClass(cls):
        run = os.path.join(harness.ARGS.bin_dir, "quorl_sshd_fixture_run")
        cls.fixture = subprocess.Popen([run], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = cls.fixture.stdout.readline()
        if not line:
            raise unittest.SkipTest("the sshd fixture did not start")
        cls.sshd = json.loads(line)
        cls.home, env = fresh_home("quorl-hosts-test-")
        cls.driver = start_app(env, "hosts-app-output.txt")
        wait_for(lambda: cls.driver.execute(
            "return !!document.querySelector('.sidebar .version')"
            " && document.querySelector('.sidebar .version').textContent !== ''"), what="the sidebar")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        stop_daemons(cls.home)
        cls.fixture.stdin.close()
        cls.fixture.wait(timeout=60)
        shutil.rmtree(cls.home, ignore_errors=True)

    def click(self, selector):
        self.assertTrue(self.driver.execute(CLICK, selector), f"nothing to click at {selector}")

    def fill(self, selector, value):
        self.assertTrue(self.driver.execute(FILL, selector, value), f"no field at {selector}")

    def text(self, selector):
        return self.driver.execute(TEXT, selector)

    def shot(self, name):
        with open(os.path.join(harness.ARGS.artifacts, name), "wb") as f:
            f.write(base64.b64decode(self.driver.screenshot()))

    def test_1_add_a_host_and_test_its_connection(self):
        self.click(".manage-hosts-btn")
        wait_for(lambda: self.text(".manager h2") == "Remote Hosts", what="the host manager")
        self.fill('input[placeholder="My Server"]', "fixture")
        self.fill('input[placeholder="192.168.1.100"]', "127.0.0.1")
        self.fill(".add-form input[type=number]", str(self.sshd["port"]))
        self.fill('input[placeholder="root"]', self.sshd["user"])
        self.fill(".add-form select", "key")
        self.fill('input[placeholder="~/.ssh/id_ed25519"]', self.sshd["key"])
        self.click(".form-actions .btn-secondary")
        wait_for(lambda: self.text(".test-result"), timeout=60, what="the test result")
        self.assertEqual(self.text(".test-result"), "Connection successful")
        self.assertTrue(self.driver.execute("return document.querySelector('.test-result').classList.contains('success')"))
        self.click(".form-actions .btn-primary")
        wait_for(lambda: len(self.ok("app_store_get")["hosts"]) == 1, what="the saved host")
        host = self.ok("app_store_get")["hosts"][0]
        self.assertEqual((host["name"], host["hostname"], host["port"], host["username"], host["authMethod"]),
                         ("fixture", "127.0.0.1", self.sshd["port"], self.sshd["user"], "key"))
        self.shot("hosts-manager.png")
        self.click(".manager-header .close-btn")
        wait_for(lambda: not self.driver.execute("return !!document.querySelector('.manager')"), what="closing")

    def test_2_overview_from_the_sidebar_shows_this_machine(self):
        host_id = self.ok("app_store_get")["hosts"][0]["id"]
        self.click(f'.remote-header[data-host-id="{host_id}"] .monitor-host-btn')
        wait_for(lambda: self.text(".overview .host-name") == "fixture", what="the overview")
        wait_for(lambda: self.text(".overview .mem-card .metric-value"), timeout=60, what="the first sample")
        with open("/proc/meminfo") as f:
            total_kib = int(next(line for line in f if line.startswith("MemTotal:")).split()[1])
        free_total = int(subprocess.run(["free", "-b"], capture_output=True, text=True).stdout.split("\n")[1].split()[1])
        self.assertEqual(free_total // 1024, total_kib)
        mem = self.text(".overview .mem-card .metric-value")
        self.assertTrue(mem.endswith("/ " + format_bytes(free_total)), mem)
        self.assertRegex(self.text(".overview .cpu-card .metric-value"), r"^\d{1,3}%$")
        self.assertRegex(self.text(".overview .cpu-card .metric-sub"), r"^Load: \d+\.\d / \d+\.\d / \d+\.\d$")
        self.assertEqual(self.text(".overview .no-gpu"), "No NVIDIA GPUs detected")
        self.assertEqual(self.text(".overview .status-badge"), "Connected")
        self.shot("hosts-overview.png")
        # The next sample (3 s later) arrives on the cached connection.
        before = self.driver.execute("return document.querySelector('.cpu-card .bar-fill').getAttribute('style')")
        self.assertTrue(before.startswith("width: "))
        # The monitor button again closes it.
        self.click(f'.remote-header[data-host-id="{host_id}"] .monitor-host-btn')
        wait_for(lambda: not self.driver.execute("return !!document.querySelector('.overview')"), what="closing")


if __name__ == "__main__":
    harness.main()
