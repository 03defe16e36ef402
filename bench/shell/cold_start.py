"""Cold start of quorl-app: time from launching it to the page's first script
running (its first bridge call), with the daemon already up.

Run under a display: xvfb-run -a dbus-run-session -- python3 cold_start.py BIN_DIR [RUNS]
Needs a test build (-DQUORL_WEBDRIVER=ON) for the exit-on-first-call hook.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "app"))
from procs import stop_daemons  # noqa: E402


def main():
    bin_dir = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    home = tempfile.mkdtemp(prefix="quorl-bench-")
    env = dict(os.environ, HOME=home, QUORL_BENCH_EXIT_ON_FIRST_CALL="1",
               XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_CACHE_HOME=os.path.join(home, ".cache"))
    app = os.path.join(bin_dir, "quorl-app")
    times = []
    try:
        for i in range(runs + 1):
            start = time.monotonic()
            p = subprocess.run([app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
            elapsed = time.monotonic() - start
            if p.returncode != 0:
                print(f"run {i}: quorl-app exited with {p.returncode}", file=sys.stderr)
                return 1
            if i > 0:  # the first run launches the daemon
                times.append(elapsed)
        print(f"cold start (daemon up), {runs} runs: median {statistics.median(times) * 1000:.0f} ms, "
              f"min {min(times) * 1000:.0f} ms, max {max(times) * 1000:.0f} ms")
    finally:
        stop_daemons(home)
        shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
