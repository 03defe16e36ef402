"""The headless app (quorl_api_host) in a fresh HOME with its own daemon, and
a small HTTP client for its localhost server. Shared by the API's tests and
benchmarks."""
import http.client
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tests/app"))
from harness import wait_for  # noqa: E402,F401  (the one polling helper of the tests)


class ApiHost:
    def __init__(self, bin_dir, host_args=(), nofile=None):
        """nofile: the (soft, hard) descriptor limits the app starts with."""
        self.bin_dir = bin_dir
        self.home = tempfile.mkdtemp(prefix="qapi-")
        self.env = dict(os.environ, HOME=self.home, SHELL="/bin/sh", QUORL_LOG="warn")
        if "ASAN_OPTIONS" in self.env:
            # Under the sanitizer build, ASan's quarantine (256 MiB by default) keeps
            # freed blocks resident and would count as growth in the memory checks.
            self.env["ASAN_OPTIONS"] += ":quarantine_size_mb=16"
        sock = os.path.join(self.home, ".quorl", "daemon.sock")
        # Our own daemon child, so the test can stop it (and take it down on purpose).
        self.daemon = subprocess.Popen([os.path.join(bin_dir, "quorl-session-daemon"), "daemon"], env=self.env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(sock), what="the daemon's socket")
        limit = None
        if nofile is not None:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, nofile)
        self.proc = subprocess.Popen([os.path.join(bin_dir, "quorl_api_host"), *host_args], env=self.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, preexec_fn=limit)
        first = self.proc.stdout.readline()
        if not first:
            raise AssertionError("quorl_api_host did not start")
        self.port = json.loads(first)["port"]
        self.seen_headers = []  # every response's headers, for checks across all answers

    def call(self, cmd, args=None):
        self.proc.stdin.write(json.dumps({"cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def ok(self, cmd, args=None):
        r = self.call(cmd, args)
        if "ok" not in r:
            raise AssertionError(f"{cmd}: {r}")
        return r["ok"]

    def request(self, method, path, headers=(), body=None, host=None):
        """(status, [(name, value)], body bytes); Host is ours unless given."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", host if host is not None else f"127.0.0.1:{self.port}")
            for k, v in headers:
                conn.putheader(k, v)
            if body is not None:
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            r = conn.getresponse()
            data = r.read()
            hdrs = r.getheaders()
            self.seen_headers.append(hdrs)
            return r.status, hdrs, data
        finally:
            conn.close()

    def sanitized(self):
        """Whether the app runs under AddressSanitizer, whose allocator keeps
        freed memory (quarantine, caches) that glibc's would hand back."""
        with open(f"/proc/{self.proc.pid}/maps") as f:
            return "libasan" in f.read()

    def nofile_soft(self):
        with open(f"/proc/{self.proc.pid}/limits") as f:
            for line in f:
                if line.startswith("Max open files"):
                    return int(line.split()[3])
        return 0

    def rss_kib(self, key="VmRSS"):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def stop_daemon(self):
        if self.daemon.poll() is None:
            self.daemon.kill()
            self.daemon.wait()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.stop_daemon()
        shutil.rmtree(self.home, ignore_errors=True)


def header(headers, name):
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return None
