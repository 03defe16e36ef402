"""Memory of the window by number of tabs (a test build, -DQUORL_WEBDRIVER=ON).
Prints figures; asserts nothing.

One app in a fresh HOME opens tabs one by one and runs a command printing
10,000 lines of 100 characters in each; at each count of tabs asked for (0 =
the welcome view) the summed PSS of quorl-app and its WebKit web and
network processes is read from /proc/<pid>/smaps_rollup, with the web
process's private memory beside it.

Run under a display:
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
      python3 memory_bench.py BIN_DIR [TABS,...] [SCROLLBACK]
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "app"))
from procs import stop_daemons  # noqa: E402
from terminal_bench import App, app_pids, process_kind  # noqa: E402

LINES = 10000
PRINT = ("i=0; while [ $i -lt %d ]; do printf '%%06d %%s\\n' $i "
         "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz01;"
         " i=$((i+1)); done; echo fill''ed\n" % LINES)


def rollup(pid):
    """PSS and private KiB of one process."""
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                    fields[parts[0][:-1]] = int(parts[1])
    except OSError:
        return 0, 0
    return fields.get("Pss", 0), fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)


def kind(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return process_kind(f.read().split(b"\0"))
    except OSError:
        return "gone"


def where(pid):
    """Private KiB of one process by kind of mapping: anonymous (the malloc and
    JS heaps, and software GL's surfaces), device and shared-memory buffers,
    and files (code, fonts)."""
    out = {}
    name = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                parts = line.split()
                if not parts:
                    continue
                if "-" in parts[0] and not parts[0].endswith(":"):
                    path = parts[5] if len(parts) > 5 else ""
                    if not path or path.startswith("[anon") or path in ("[heap]", "[stack]"):
                        name = "heap"
                    elif path.startswith("/dev/") or path.startswith("/memfd:") or "SYSV" in path:
                        name = "buffers"
                    else:
                        name = "files"
                elif parts[0] in ("Private_Clean:", "Private_Dirty:") and name:
                    out[name] = out.get(name, 0) + int(parts[1])
    except OSError:
        pass
    return out


def measure(app):
    by_kind = {}
    for pid in app_pids(app.home):
        pss, private = rollup(pid)
        k = kind(pid)
        a = by_kind.setdefault(k, [0, 0])
        a[0] += pss
        a[1] += private
    return by_kind


def settled(app):
    """Reads until two readings a second apart agree within 1 MiB (or 20 s)."""
    last = None
    deadline = time.monotonic() + 20
    while True:
        now = measure(app)
        total = sum(v[0] for v in now.values())
        if last is not None and abs(total - last) < 1024 or time.monotonic() > deadline:
            return now
        last = total
        time.sleep(1)


def filled(app, sid):
    return "filled" in app.d.execute(
        "const b = window.__quorlTestHooks.terminals.get(arguments[0]).buffer.active;"
        "for (let y = b.baseY + b.cursorY; y >= Math.max(0, b.baseY + b.cursorY - 3); y--) {"
        "  const l = b.getLine(y); if (l && l.translateToString(true) === 'filled') return 'filled'; }"
        "return '';", sid)


def new_tab(app):
    """A new tab by the new-tab shortcut, dispatched in the page."""
    before = set(app.d.execute("return [...window.__quorlTestHooks.terminals.keys()]"))
    app.d.execute("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'T', code: 'KeyT', ctrlKey: true, shiftKey: true,"
                  " bubbles: true, cancelable: true}))")
    sid = app.wait(lambda: (set(app.d.execute("return [...window.__quorlTestHooks.terminals.keys()]"))
                            - before) or None, "a new tab").pop()
    app.wait(lambda: app.screen_tail(sid).strip(), "the prompt")
    return sid


def line(n, m, base, pids):
    total = sum(v[0] for v in m.values())
    private = sum(v[1] for v in m.values())
    parts = ", ".join(f"{k} {v[0] / 1024:.0f}" for k, v in sorted(m.items()))
    extra = ""
    if n and base is not None:
        extra = f"; {(total - base) / 1024:.0f} MiB over the welcome view"
    web = {}
    for pid, k in pids:
        if k == "web":
            for name, kib in where(pid).items():
                web[name] = web.get(name, 0) + kib
    split = ", ".join(f"{name} {kib / 1024:.0f}" for name, kib in sorted(web.items()))
    print(f"memory: {n:2d} tabs: {total / 1024:.0f} MiB ({parts}); private {private / 1024:.0f} MiB,"
          f" web process private {m.get('web', [0, 0])[1] / 1024:.0f} MiB ({split}){extra}", flush=True)
    return total


def main():
    bin_dir = sys.argv[1]
    counts = [int(x) for x in sys.argv[2].split(",")] if len(sys.argv) > 2 else [0, 1, 4, 20]
    scrollback = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
    print(f"memory: summed PSS of quorl-app and its WebKit processes (shared pages counted in part, so other"
          f" WebKit programs on the machine lower it); scrollback {scrollback}, {LINES} lines of ~100 characters"
          f" printed in each tab; tabs added in one app")
    home = tempfile.mkdtemp(prefix="quorl-bench-mem-")
    app = None
    try:
        app = App(bin_dir, home, "app.log")
        if scrollback != 5000:
            prefs = app.call("app_store_get").get("preferences") or {}
            app.call("app_store_set_preferences", {"preferences": dict(prefs, scrollback=scrollback)})
            time.sleep(0.5)  # the page takes the change from the app store's event
        base = None
        opened = 0
        for n in sorted(counts):
            while opened < n:
                sid = new_tab(app)
                app.write(sid, PRINT)
                app.wait(lambda: filled(app, sid), "the output", timeout=300, interval=0.2)
                opened += 1
                if opened == 1:
                    size = app.d.execute("const t = window.__quorlTestHooks.terminals.get(arguments[0]);"
                                         "return [t.cols, t.rows, t.options.scrollback];", sid)
                    print(f"memory: terminals of {size[0]} columns and {size[1]} rows", flush=True)
                    # The page refuses a scrollback outside its range and keeps the last one.
                    if size[2] != scrollback:
                        raise RuntimeError(f"the terminals took a scrollback of {size[2]}, not {scrollback}")
            total = line(n, settled(app), base, [(pid, kind(pid)) for pid in app_pids(app.home)])
            if n == 0:
                base = total
    finally:
        if app:
            app.quit()
        stop_daemons(home)
        shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
