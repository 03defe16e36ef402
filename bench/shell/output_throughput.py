"""Output path through the real window: a session `cat`s MB megabytes of
random base64 text at full speed, and the page hashes what its channel gets
(SHA-256 between two markers, computed in the page); the run counts only
when every byte arrived. Prints MB/s and the peak memory of the app and of
its web process.

Run under a display: xvfb-run -a dbus-run-session -- python3 output_throughput.py BIN_DIR [MB]
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "app"))
from flood import NEW_CHANNEL, STATUS, cat_command, make_flood_file, peak_rss_mib  # noqa: E402
from procs import pids_named, stop_daemons  # noqa: E402
from webdriver import Driver  # noqa: E402

CALL = ("const [cmd, args, done] = arguments;"
        "window.__quorlBridge.invoke(cmd, args).then(v => done({ok: v}), e => done({err: e}));")


def main():
    bin_dir = sys.argv[1]
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    total = megabytes * 1000 * 1000
    home = tempfile.mkdtemp(prefix="quorl-bench-")
    env = dict(os.environ, HOME=home, SHELL="/bin/sh", XDG_DATA_HOME=os.path.join(home, ".local/share"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"))
    log = os.path.join(home, "app.log")
    path = os.path.join(home, "flood.b64")
    digest = make_flood_file(path, total)
    d = Driver(env, log)
    try:
        d.start(os.path.join(bin_dir, "quorl-app"), ["--automation"])
        deadline = time.time() + 60
        while not d.execute("return document.readyState === 'complete' && !!window.__quorlBridge"):
            if time.time() > deadline:
                raise RuntimeError("page did not load")
            time.sleep(0.1)

        def call(cmd, args):
            r = d.execute_async(CALL, cmd, args)
            if "err" in r:
                raise RuntimeError(f"{cmd}: {r['err']}")
            return r["ok"]

        sid = call("session_create", {})["id"]
        chan = d.execute(NEW_CHANNEL)
        call("session_attach", {"sessionId": sid, "historyBytes": 0, "onOutput": f"__CHANNEL__:{chan}"})
        time.sleep(0.5)
        start = time.monotonic()
        call("session_write", {"sessionId": sid, "data": list(cat_command(path).encode())})
        status = None
        while time.monotonic() - start < 1800:
            status = d.execute(STATUS, chan)
            if status["hex"]:
                break
            time.sleep(0.2)
        elapsed = time.monotonic() - start
        complete = status and status["hex"] == digest and status["bytes"] == total
        app = [peak_rss_mib(p) for p in pids_named("quorl-app", home)]
        web = [peak_rss_mib(p) for p in pids_named("WebKitWebProcess", home)]
        print(f"output through the window: {total / 1e6:.0f} MB base64 `cat` in {elapsed:.2f} s = "
              f"{total / 1e6 / elapsed:.1f} MB/s, {'byte-exact (SHA-256 in the page)' if complete else 'INCOMPLETE'}"
              f" ({status['bytes'] if status else 0} bytes, {status['messages'] if status else 0} messages); "
              f"peak RSS app {', '.join(f'{m:.0f}' for m in app if m)} MiB, "
              f"web process {', '.join(f'{m:.0f}' for m in web if m)} MiB")
        call("session_kill", {"sessionId": sid})
        return 0 if complete else 1
    finally:
        d.quit()
        stop_daemons(home)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
