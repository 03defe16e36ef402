"""Output path through the real window: MB/s of a session printing 50 MB,
counted by a channel handler in the page.

Run under a display: xvfb-run -a dbus-run-session -- python3 output_throughput.py BIN_DIR [MB]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "app"))
from procs import stop_daemons  # noqa: E402
from webdriver import Driver  # noqa: E402

CALL = ("const [cmd, args, done] = arguments;"
        "window.__quorlBridge.invoke(cmd, args).then(v => done({ok: v}), e => done({err: e}));")


def main():
    bin_dir = sys.argv[1]
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    total = megabytes * 1024 * 1024
    home = tempfile.mkdtemp(prefix="quorl-bench-")
    env = dict(os.environ, HOME=home, SHELL="/bin/sh", XDG_DATA_HOME=os.path.join(home, ".local/share"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"))
    log = os.path.join(home, "app.log")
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
        chan = d.execute("window.__bytes = 0; const c = window.__quorlBridge.createChannel(m => {"
                         " if (m.type === 'Data') window.__bytes += m.data.length; }); return c.id")
        call("session_attach", {"sessionId": sid, "historyBytes": 0, "onOutput": f"__CHANNEL__:{chan}"})
        time.sleep(0.5)
        base = d.execute("return window.__bytes")
        command = f"yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c {total}\n"
        start = time.monotonic()
        call("session_write", {"sessionId": sid, "data": list(command.encode())})
        # The core drops output of a receiver that lags too far behind, so the
        # run ends when everything arrived or nothing more comes for 3 s.
        got, last_growth, last_got = 0, start, -1
        while got < total and time.monotonic() - last_growth < 3:
            got = d.execute("return window.__bytes") - base
            if got != last_got:
                last_growth, last_got = time.monotonic(), got
            time.sleep(0.05)
        elapsed = last_growth - start
        mb = got / (1024 * 1024)
        print(f"output through the window: {mb:.1f} of {megabytes} MB in {elapsed:.2f} s = {mb / elapsed:.1f} MB/s"
              + ("" if got >= total else f" ({megabytes - mb:.1f} MB lost to receiver lag)"))
        call("session_kill", {"sessionId": sid})
    finally:
        d.quit()
        stop_daemons(home)
        shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
