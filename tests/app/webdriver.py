"""A small WebDriver client (W3C protocol over HTTP) for WebKitWebDriver."""
import json
import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


class Driver:
    def __init__(self, env, log_path):
        self.port = free_port()
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        deadline = time.time() + 30
        while True:
            try:
                self._request("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError):
                if time.time() > deadline:
                    raise
                time.sleep(0.1)

    def _request(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            payload = e.read()
            try:
                value = json.loads(payload)["value"]
                raise WebDriverError(f"{value.get('error')}: {value.get('message')}") from None
            except (ValueError, KeyError):
                raise WebDriverError(payload.decode(errors="replace")) from None

    def start(self, binary, args):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        value = self._request("POST", "/session", caps)
        self.session = value["sessionId"]
        # The browser the driver launched: its child process.
        self.browser = children(self.proc.pid)

    def cmd(self, method, path, body=None, timeout=120):
        return self._request(method, f"/session/{self.session}{path}", body, timeout)

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)})

    def handles(self):
        return self.cmd("GET", "/window/handles")

    def switch_to(self, handle):
        self.cmd("POST", "/window", {"handle": handle})

    def close_window(self):
        """Closes the current window as a WebDriver client does."""
        return self.cmd("DELETE", "/window")

    def current(self):
        return self.cmd("GET", "/window")

    def screenshot(self):
        return self.cmd("GET", "/screenshot")

    def quit(self):
        """Ends the session; the app must exit with it (an app that stays is
        killed and reported)."""
        stayed = []
        if self.session:
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=30)
            except Exception:
                pass
            # Wait for the app before stopping the driver, which may still be
            # ending it after its reply.
            deadline = time.time() + 30
            while (stayed := [p for p in self.browser if running(p)]) and time.time() < deadline:
                time.sleep(0.05)
            for pid in stayed:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()
        if stayed:
            raise AssertionError(f"the app (pid {stayed}) kept running after its WebDriver session ended")


def children(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            out += [int(c) for c in f.read().split()]
    return out


def running(pid):
    """Alive and not a zombie waiting for its parent."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False
