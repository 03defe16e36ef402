"""What every end-to-end module of the app shares: the command line, a fresh
HOME, starting the real quorl-app under WebDriver, calls through the page's
bridge, and polling.

A module per area (app_test.py: windows and the bridge; output_flow_test.py
and terminal_test.py: sessions in the page; workspaces, hosts, files, API and
the updater each their own) imports from here and ends with
`harness.main()`. Names older modules import from app_test stay there too.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from procs import stop_daemons  # noqa: E402
from webdriver import Driver  # noqa: E402

ARGS = None  # --bin-dir and --artifacts, once main() has read them

# The page's bridge offers automation the same calls the page makes
# (invoke, createChannel); events are recorded by the shell's test build in
# window.__quorlTestEvents.
HOOK = r"""
if (!window.__t) {
  const t = window.__t = {chans: {}};
  t.call = (cmd, args, done) => window.__quorlBridge.invoke(cmd, args).then(v => done({ok: v}), e => done({err: e}));
  t.channel = () => {
    const received = [];
    const ch = window.__quorlBridge.createChannel(m => received.push(m));
    t.chans[ch.id] = received;
    return ch.id;
  };
}
"""

CALL = HOOK + "const [cmd, args, done] = arguments; window.__t.call(cmd, args, done);"

# Clicks as a pointer does: press, release, click on the element's centre.
CLICK = """
const el = document.querySelector(arguments[0]);
if (!el) return false;
const r = el.getBoundingClientRect(), x = r.left + r.width / 2, y = r.top + r.height / 2;
const o = {bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0, pointerId: 1, isPrimary: true};
el.dispatchEvent(new PointerEvent('pointerdown', o));
el.dispatchEvent(new MouseEvent('mousedown', o));
el.dispatchEvent(new PointerEvent('pointerup', o));
el.dispatchEvent(new MouseEvent('mouseup', o));
el.dispatchEvent(new MouseEvent('click', o));
return true;
"""

# The window shows the app's own page (not the blank document a view starts
# with), loaded, and its script has installed the bridge.
BRIDGE_READY = ("return location.protocol === 'quorl:' && document.readyState === 'complete'"
                " && !!window.__quorlBridge")


def wait_for(predicate, timeout=60, interval=0.1, what="condition"):
    deadline = time.time() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def fresh_home(prefix, **extra):
    """A new HOME and the environment for an app that lives in it."""
    home = tempfile.mkdtemp(prefix=prefix)
    env = dict(os.environ)
    env.update(HOME=home, SHELL="/bin/sh",
               XDG_DATA_HOME=os.path.join(home, ".local/share"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_CONFIG_HOME=os.path.join(home, ".config"))
    env.update(extra)
    os.makedirs(ARGS.artifacts, exist_ok=True)
    return home, env


def wait_for_bridge(driver, timeout=60):
    """Before a session's first call: a new session may find its window still
    on the blank document or the app's page not yet run; calls made then fail
    with no bridge."""
    try:
        wait_for(lambda: driver.execute(BRIDGE_READY), timeout=timeout, what="the page's bridge")
    except AssertionError:
        page = driver.execute("return [location.href, document.readyState, typeof window.__quorlBridge]")
        raise AssertionError(f"no bridge in the page: location, readyState, bridge = {page}") from None


def start_app(env, log_name, ready=None, binary=None):
    """The app (of the build tree unless `binary`) under WebDriver; returns
    once its page has the bridge and, if given, the script `ready` is true."""
    driver = Driver(env, os.path.join(ARGS.artifacts, log_name))
    try:
        driver.start(binary or os.path.join(ARGS.bin_dir, "quorl-app"), ["--automation"])
        wait_for_bridge(driver)
        if ready:
            wait_for(lambda: driver.execute(ready), what="the page")
    except BaseException:
        # No tearDown follows a failed setUpClass: the driver and app go here.
        try:
            driver.quit()
        except AssertionError:
            pass
        raise
    return driver


def close_app(driver, home):
    """Quits the app, stops the daemons it caused (they outlive it by design)
    and removes its HOME."""
    if driver:
        driver.quit()
    stop_daemons(home)
    shutil.rmtree(home, ignore_errors=True)


def wait_app_gone(driver, what):
    """Waits until the app has ended or no longer answers WebDriver."""
    def gone():
        if driver.proc.poll() is not None:
            return True
        try:
            driver.handles()
            return False
        except Exception:
            return True
    wait_for(gone, timeout=60, what=what)


def app_window():
    """The X window id of the app's visible main window, once it shows."""
    return wait_for(lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", "Quorl"],
        capture_output=True, text=True, timeout=30).stdout.split(), what="the window")[0]


def daemon_cli(home, *args):
    sock = os.path.join(home, ".quorl", "daemon.sock")
    return subprocess.run([os.path.join(ARGS.bin_dir, "quorl-session-daemon"), "--socket", sock, *args],
                          capture_output=True, text=True, timeout=30, env=dict(os.environ, HOME=home))


class BridgeCalls:
    """call/ok/err through the page's bridge, for a case class with `driver`."""

    def call(self, cmd, args=None):
        return self.driver.execute_async(CALL, cmd, args or {})

    def ok(self, cmd, args=None):
        r = self.call(cmd, args)
        self.assertIn("ok", r, f"{cmd} rejected: {r}")
        return r["ok"]

    def err(self, cmd, args=None):
        r = self.call(cmd, args)
        self.assertIn("err", r, f"{cmd} resolved: {r}")
        return r["err"]


def parse_args():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--bin-dir", required=True)
    p.add_argument("--artifacts", required=True)
    ARGS, rest = p.parse_known_args()
    return ARGS, rest


def main():
    """Reads the arguments and runs the cases of the calling module."""
    _, rest = parse_args()
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)
