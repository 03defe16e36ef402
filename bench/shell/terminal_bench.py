"""Benchmarks of the terminal window (a test build, -DQUORL_WEBDRIVER=ON, whose
page exposes its terminals in window.__quorlTestHooks). Prints figures; asserts
nothing about time.

  output      MB/s of `cat` of a file through the real window until its last
              byte is parsed, against the same bytes written straight into
              xterm.js in the same page; and whether every byte arrived
  keys        keystroke to echo parsed, p50/p99 over 1,000 keys (page-side
              timestamps: session_write sent -> xterm write callback)
  cold        launch to the first parsed output of a restored tab
  memory      RSS of the app and its web process with 20 tabs of 10,000
              lines of scrollback each

Run under a display:
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
      python3 terminal_bench.py BIN_DIR [MB] [keys,output,memory,cold]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "app"))
from harness import wait_for  # noqa: E402
from procs import processes, stop_daemons  # noqa: E402
from webdriver import Driver  # noqa: E402

CALL = ("const [cmd, args, done] = arguments;"
        "window.__quorlBridge.invoke(cmd, args).then(v => done({ok: v}), e => done({err: e}));")


class App:
    def __init__(self, bin_dir, home, log_name):
        self.bin_dir = bin_dir
        self.home = home
        env = dict(os.environ, HOME=home, SHELL="/bin/sh", ENV="",
                   XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_CONFIG_HOME=os.path.join(home, ".config"))
        self.env = env
        self.started = time.monotonic()
        self.d = Driver(env, os.path.join(home, log_name))
        self.d.start(os.path.join(bin_dir, "quorl-app"), ["--automation"])
        self.wait(lambda: self.d.execute("return !!window.__quorlTestHooks && !!document.querySelector('.status-bar')"),
                  "the page")

    def wait(self, predicate, what, timeout=120, interval=0.02):
        return wait_for(predicate, timeout=timeout, interval=interval, what=what)

    def call(self, cmd, args=None):
        r = self.d.execute_async(CALL, cmd, args or {})
        if "err" in r:
            raise RuntimeError(f"{cmd}: {r['err']}")
        return r["ok"]

    def write(self, sid, text):
        self.call("session_write", {"sessionId": sid, "data": list(text.encode())})

    def screen_tail(self, sid):
        return self.d.execute(
            "const t = window.__quorlTestHooks.terminals.get(arguments[0]); const b = t.buffer.active;"
            "return b.getLine(b.baseY + b.cursorY).translateToString(true);", sid)

    def new_tab(self):
        before = set(self.d.execute("return [...window.__quorlTestHooks.terminals.keys()]"))
        win = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Quorl"],
                             capture_output=True, text=True, timeout=30).stdout.split()[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", win], timeout=30, check=False)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+shift+t"], timeout=30, check=True)
        sid = self.wait(lambda: (set(self.d.execute("return [...window.__quorlTestHooks.terminals.keys()]"))
                                 - before) or None, "a new tab")
        sid = sid.pop()
        self.wait(lambda: self.screen_tail(sid).strip(), "the prompt")
        return sid

    def quit(self):
        self.d.quit()


def quiet_prompt(app, sid):
    app.write(sid, "stty -echo -onlcr; PS1='> '; echo qu''iet\n")
    app.wait(lambda: app.screen_tail(sid).strip() == ">" and "quiet" in app.d.execute(
        "const b = window.__quorlTestHooks.terminals.get(arguments[0]).buffer.active;"
        "return b.getLine(b.baseY + b.cursorY - 1).translateToString(true);", sid), "the quiet prompt")
    time.sleep(0.3)


# Writes `size` bytes of the payload's lines into terminal `u`, four chunks in
# flight, paced by xterm.js's write callbacks; `done` gets the time taken.
FEED_JS = """
  const feed = (u, size, done) => {
    const line = new TextEncoder().encode(('0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'.repeat(2)).slice(0, 99) + '\\r\\n');
    const chunk = new Uint8Array(line.length * 600);
    for (let i = 0; i < 600; i++) chunk.set(line, i * line.length);
    const start = performance.now();
    let sent = 0, inflight = 0, renders = 0, frames = 0, over = false;
    const rendered = u.onRender(() => renders++);
    const tick = () => { frames++; if (!over) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    const pump = () => {
      while (inflight < 4 && sent < size) {
        inflight++; sent += chunk.length;
        u.write(chunk, () => { inflight--;
          if (sent >= size && inflight === 0) { over = true; rendered.dispose();
            done({ms: performance.now() - start, bytes: sent, renders, frames}); }
          else pump(); });
      }
    };
    pump();
  };
"""


def process_kind(cmdline):
    """What one process of a run is, from its argv."""
    cmd = b" ".join(cmdline)
    return ("web" if b"WebKitWebProcess" in cmd else "network" if b"WebKitNetworkProcess" in cmd
            else "driver" if b"WebDriver" in cmd else "app" if b"quorl-app" in cmd
            else "daemon" if b"quorl-session-daemon" in cmd else "X" if b"Xvfb" in cmd else "shell")


def cpu_seconds(home):
    """CPU seconds so far of every process of the run, by kind: the app, its
    WebKit processes, the daemon, the shell and what it runs, and the X server."""
    ticks = os.sysconf("SC_CLK_TCK")
    display = os.environ.get("DISPLAY", "")
    pids = list(processes(home))
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    cmdline = f.read().split(b"\0")
            except OSError:
                continue
            if cmdline[0].endswith(b"Xvfb") and display.encode() in cmdline:
                pids.append((int(entry), cmdline))
    out = {}
    for pid, cmdline in pids:
        name = process_kind(cmdline)
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        out[name] = out.get(name, 0) + (int(fields[11]) + int(fields[12])) / ticks
    return out


def cpu_spent(before, after):
    return ", ".join(f"{k} {after[k] - before.get(k, 0):.2f}" for k in sorted(after)
                     if after[k] - before.get(k, 0) >= 0.01)


def bench_output(app, megabytes):
    sid = app.new_tab()
    quiet_prompt(app, sid)
    path = os.path.join(app.home, "payload.txt")
    # Lines end in CR LF as the terminal would get them with output
    # translation on; the terminal sees exactly the file's bytes.
    line = (b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ" * 2)[:99] + b"\r\n"
    with open(path, "wb") as f:
        for _ in range(megabytes * 1024 * 1024 // len(line)):
            f.write(line)
    size = os.path.getsize(path)
    # The engine compiles the emulator's hot code (its parser, rows and
    # scrolling) during the first megabytes, on a thread that competes for
    # the same cores: a first run through the window pays it and the runs
    # after it do not. The same lines go through the window once before.
    warm = os.path.join(app.home, "warm-up.txt")
    with open(warm, "wb") as f:
        f.write(line * (8 * 1024 * 1024 // len(line)))
    app.d.execute("const sid = arguments[0], h = window.__quorlTestHooks; window.__warm = {bytes: 0};"
                  "window.__warm.listen = (id, bytes) => { if (id === sid) window.__warm.bytes += bytes.length; };"
                  "h.parsedListeners.add(window.__warm.listen);", sid)
    app.write(sid, f"cat {warm}\n")
    app.wait(lambda: app.d.execute("return window.__warm.bytes") >= os.path.getsize(warm), "the warm-up",
             timeout=600, interval=0.2)
    app.d.execute("window.__quorlTestHooks.parsedListeners.delete(window.__warm.listen)")
    quiet_prompt(app, sid)
    # Counting only: test builds can hash what the view parsed, but the run
    # of xterm.js alone hashes nothing, so neither does this one. The count
    # of bytes received and parsed shows that every byte arrived.
    app.d.execute("""
      const sid = arguments[0], total = arguments[1], h = window.__quorlTestHooks;
      const b = window.__bench = {start: performance.now(), end: null, last: null, bytes: 0, received: 0,
                                  messages: 0, waited: 0, idleSince: null, renders: 0, frames: 0};
      const rendered = window.__quorlTestHooks.terminals.get(sid).onRender(() => { if (b.end === null) b.renders++; });
      const tick = () => { if (b.end === null) { b.frames++; requestAnimationFrame(tick); } else rendered.dispose(); };
      requestAnimationFrame(tick);
      // The emulator waits for bytes while all it received is parsed. Output
      // comes as text or bytes; the payload is ASCII, so a string's length
      // is its bytes.
      h.receivedListeners.add((id, bytes) => { if (id !== sid) return; b.received += bytes.length; b.messages++;
        if (b.idleSince !== null) { b.waited += performance.now() - b.idleSince; b.idleSince = null; } });
      h.parsedListeners.add((id, bytes) => { if (id !== sid) return; b.bytes += bytes.length;
        b.last = performance.now();
        if (b.bytes === b.received && b.end === null) b.idleSince = b.last;
        if (b.bytes >= total && b.end === null) b.end = b.last; });
    """, sid, size + 2)
    cpu_before = cpu_seconds(app.home)
    app.write(sid, f"cat {path}\n")
    last = [None, time.monotonic()]

    def done():
        b = app.d.execute("return window.__bench")
        if b["end"] is not None:
            return b
        if b["bytes"] != last[0]:
            last[0], last[1] = b["bytes"], time.monotonic()
        # Output stopped short of the end: bytes went missing on the way.
        return b if time.monotonic() - last[1] > 10 and app.screen_tail(sid).strip() == ">" else None
    b = app.wait(done, "the output", timeout=1800, interval=0.5)
    got = {"bytes": b["bytes"]}
    cpu_now = cpu_seconds(app.home)
    cpu_window, cpu_before = cpu_spent(cpu_before, cpu_now), cpu_now
    # The same bytes straight into xterm.js, in a terminal of the same size in the same page.
    direct = app.d.execute_async(FEED_JS + """
      const [sid, size, done] = arguments;
      const t = window.__quorlTestHooks.terminals.get(sid);
      const Term = t.constructor;
      const div = document.createElement('div');
      div.style.cssText = 'position:fixed;left:0;top:0;width:900px;height:600px';
      document.body.appendChild(div);
      const u = new Term({cols: t.cols, rows: t.rows, scrollback: t.options.scrollback, fontSize: t.options.fontSize});
      u.open(div);
      feed(u, size, (r) => { u.dispose(); div.remove(); done(r); });
    """, sid, size)
    direct_rate = direct["bytes"] / 1e6 / direct["ms"] * 1000
    cpu_now = cpu_seconds(app.home)
    cpu_direct, cpu_before = cpu_spent(cpu_before, cpu_now), cpu_now
    # The same bytes written straight into the window's own terminal (its
    # renderer and add-ons), past the bridge: what is left is the bridge's cost.
    own = app.d.execute_async(FEED_JS + """
      const [sid, size, done] = arguments;
      feed(window.__quorlTestHooks.terminals.get(sid), size, done);
    """, sid, size)
    own_rate = own["bytes"] / 1e6 / own["ms"] * 1000
    cpu_own = cpu_spent(cpu_before, cpu_seconds(app.home))
    missing = size + 2 - got["bytes"]
    print(f"output: {size / 1e6:.0f} MB file; received {got['bytes']} of {size + 2} bytes"
          f" ({'all' if missing == 0 else f'{missing} missing'})")
    if b["end"] is not None:
        via_window = got["bytes"] / 1e6 / (b["end"] - b["start"]) * 1000
        print(f"output: through the window {via_window:.1f} MB/s; xterm.js alone {direct_rate:.1f} MB/s;"
              f" ratio {via_window / direct_rate:.2f}")
        print(f"output: the window's own terminal fed directly {own_rate:.1f} MB/s;"
              f" ratio to it {via_window / own_rate:.2f}")
        print(f"output: {b['messages']} messages of {b['received'] / max(b['messages'], 1) / 1024:.0f} KiB on average;"
              f" the emulator waited for bytes {b['waited'] / (b['end'] - b['start']) * 100:.0f}% of the time")
    else:
        arrived = got["bytes"] / 1e6 / (b["last"] - b["start"]) * 1000
        print(f"output: xterm.js alone {direct_rate:.1f} MB/s; through the window {arrived:.1f} MB/s counting"
              f" only the bytes that arrived (ratio {arrived / direct_rate:.2f}, not comparable: bytes lost)")
    print(f"output: CPU seconds through the window: {cpu_window}; xterm.js alone: {cpu_direct};"
          f" the window's own terminal fed directly: {cpu_own}")
    if b["end"] is not None:
        print(f"output: frames drawn per second, through the window {b['frames'] / (b['end'] - b['start']) * 1000:.0f}"
              f" ({b['renders'] / (b['end'] - b['start']) * 1000:.0f} renders of the terminal);"
              f" xterm.js alone {direct['frames'] / direct['ms'] * 1000:.0f}"
              f" ({direct['renders'] / direct['ms'] * 1000:.0f} renders)")
    app.write(sid, "stty sane\n")


def bench_keys(app, count=1000):
    sid = app.new_tab()
    app.write(sid, "PS1='$ '; cat\n")
    time.sleep(1.0)
    result = app.d.execute_async("""
      const [sid, count, done] = arguments;
      const h = window.__quorlTestHooks, t = h.terminals.get(sid);
      const deltas = [];
      let pending = null;
      h.sentListeners.add((id, bytes) => { if (id === sid && pending && pending.t0 === null) pending.t0 = performance.now(); });
      h.parsedListeners.add((id, bytes) => {
        if (id !== sid || !pending || pending.t0 === null) return;
        if ((typeof bytes === 'string' ? bytes : new TextDecoder().decode(bytes)).includes(pending.ch)) {
          deltas.push(performance.now() - pending.t0); const r = pending.resolve; pending = null; r();
        }
      });
      const letters = 'abcdefghijklmnopqrstuvwxyz';
      (async () => {
        for (let i = 0; i < count; i++) {
          const ch = letters[i % 26];
          await new Promise((resolve) => { pending = {ch, t0: null, resolve}; t.input(ch, true); });
          if (i % 60 === 59) { await new Promise((r) => { pending = {ch: '\\n', t0: null, resolve: r}; t.input('\\r', true); }); }
        }
        deltas.sort((a, b) => a - b);
        done({p50: deltas[Math.floor(deltas.length * 0.5)], p99: deltas[Math.floor(deltas.length * 0.99)],
              max: deltas[deltas.length - 1], n: deltas.length});
      })();
    """, sid, count)
    print(f"keys: keystroke to echo parsed over {result['n']} keys: p50 {result['p50']:.2f} ms,"
          f" p99 {result['p99']:.2f} ms, max {result['max']:.2f} ms")
    app.write(sid, "\x03")


def bench_cold(bin_dir, runs=3):
    times = []
    page_times = []
    for i in range(runs):
        home = tempfile.mkdtemp(prefix="quorl-bench-cold-")
        try:
            os.makedirs(os.path.join(home, ".quorl"), mode=0o700)
            ws = {"id": "5b0f2c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b", "name": "My Workspace", "hostIds": [], "saved": False,
                  "tabs": [{"title": "restored", "remote": False, "hostId": "local", "cwd": home,
                            "remoteSessionId": None, "daemonSocket": None}]}
            with open(os.path.join(home, ".quorl", "app-state.json"), "w") as f:
                json.dump({"workspaces": [ws], "hosts": [], "windowState": []}, f)
            # Start the daemon first, as a returning user has it.
            warm = App(bin_dir, home, "warm.log")
            warm.quit()
            start = time.monotonic()
            app = App(bin_dir, home, "app.log")
            app.wait(lambda: app.d.execute(
                "const h = window.__quorlTestHooks; return [...h.terminals.values()].some(t => {"
                "const b = t.buffer.active; return b.getLine(b.baseY + b.cursorY).translateToString(true).trim() !== ''; })"),
                "the restored prompt", interval=0.01)
            times.append(time.monotonic() - start)
            page_times.append(app.d.execute("return performance.now()"))
            app.quit()
        finally:
            stop_daemons(home)
            shutil.rmtree(home, ignore_errors=True)
    times.sort()
    print(f"cold: launch to the restored tab's prompt drawn, {runs} runs (WebDriver start included):"
          f" median {times[len(times) // 2] * 1000:.0f} ms, min {times[0] * 1000:.0f} ms;"
          f" page load to prompt median {sorted(page_times)[len(page_times) // 2]:.0f} ms")


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                total += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        except (OSError, StopIteration):
            pass
    return total


def app_pids(home):
    pids = []
    for pid, cmdline in processes(home):
        cmd = b"\0".join(cmdline)
        if (b"quorl-app" in cmd or b"WebKit" in cmd) and b"WebDriver" not in cmd:
            pids.append(pid)
    return pids


def bench_memory(app, tabs=20, lines=10000):
    prefs = app.call("app_store_get").get("preferences") or {}
    app.call("app_store_set_preferences", {"preferences": dict(prefs, scrollback=lines)})
    time.sleep(0.5)
    base = rss_kib(app_pids(app.home))
    sids = [app.new_tab() for _ in range(tabs)]
    for sid in sids:
        app.write(sid, f"seq 1 {lines}; echo fill''ed\n")
    for sid in sids:
        app.wait(lambda: "filled" in app.d.execute(
            "const b = window.__quorlTestHooks.terminals.get(arguments[0]).buffer.active;"
            "return b.getLine(b.baseY + b.cursorY - 1).translateToString(true);", sid), "the scrollback", timeout=300)
    time.sleep(2)
    full = rss_kib(app_pids(app.home))
    print(f"memory: app and web process RSS {base / 1024:.0f} MiB with one tab,"
          f" {full / 1024:.0f} MiB with {tabs + 1} tabs of {lines} lines of scrollback")


def main():
    bin_dir = sys.argv[1]
    only = sys.argv[3].split(",") if len(sys.argv) > 3 else ["keys", "output", "memory", "cold"]
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    home = tempfile.mkdtemp(prefix="quorl-bench-term-")
    app = None
    try:
        app = App(bin_dir, home, "app.log")
        if "keys" in only:
            bench_keys(app)
        if "output" in only:
            bench_output(app, megabytes)
        if "memory" in only:
            bench_memory(app)
    finally:
        if app:
            app.quit()
        stop_daemons(home)
        shutil.rmtree(home, ignore_errors=True)
    if "cold" in only:
        bench_cold(bin_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
