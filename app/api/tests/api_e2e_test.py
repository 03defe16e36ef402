"""The localhost API against the real server: the headless app
(quorl_api_host) with the real daemon, driven over HTTP by http.client.

    api_e2e_test.py --bin-dir BUILD/bin
"""
import argparse
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from api_host import ApiHost, header, wait_for  # noqa: E402

BIN_DIR = None
STREAM_SAFETY = [("X-Content-Type-Options", "nosniff"), ("Content-Security-Policy", "sandbox; default-src 'none'")]


class ApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = ApiHost(BIN_DIR, ["--idle-ms", "1500"])
        cls.media = os.path.join(cls.host.home, "media")
        os.makedirs(cls.media)
        cls.data = os.urandom(1000)
        with open(os.path.join(cls.media, "clip.bin"), "wb") as f:
            f.write(cls.data)

    @classmethod
    def tearDownClass(cls):
        # No answer of the server, whatever it was, carries a CORS header.
        for hdrs in cls.host.seen_headers:
            for name, _ in hdrs:
                assert not name.lower().startswith("access-control-"), hdrs
        cls.host.close()

    def get(self, path, headers=(), **kw):
        return self.host.request("GET", path, headers, **kw)

    # ---- server, Host, peers ---------------------------------------------------------------

    def test_port_file(self):
        with open(os.path.join(self.host.home, ".quorl", "orchestrator.port"), "rb") as f:
            self.assertEqual(f.read(), str(self.host.port).encode())
        mode = os.stat(os.path.join(self.host.home, ".quorl", "orchestrator.port")).st_mode & 0o777
        self.assertEqual(mode, 0o600)

    def test_host_options_and_unknown_routes(self):
        cases = [
            ("GET", "/orchestrator/sessions", f"evil.test:{self.host.port}", 403),
            ("GET", "/stream/etc/passwd", f"evil.test:{self.host.port}", 403),
            ("GET", "/orchestrator/sessions", "127.0.0.1:1", 403),
            ("GET", "/orchestrator/sessions", f"localhost:{self.host.port}", 200),
            ("OPTIONS", "/orchestrator/sessions", None, 405),
            ("OPTIONS", "/stream/x.mp4", None, 405),
            ("DELETE", "/orchestrator/sessions", None, 405),
            ("PUT", f"/orchestrator/write/{uuid.uuid4()}", None, 405),
            ("GET", "/nothing", None, 404),
            ("GET", "/stream/", None, 404),
        ]
        for method, path, host, want in cases:
            with self.subTest(method=method, path=path, host=host):
                status, _, _ = self.host.request(method, path, host=host)
                self.assertEqual(status, want)

    def raw_status(self, head):
        """The status code of the answer to a request written as raw bytes."""
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=30) as s:
            s.sendall(head)
            reply = b""
            while b"\r\n" not in reply:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        return int(reply.split(b" ", 2)[1]) if reply else None

    def test_host_header_count(self):
        ours = f"Host: 127.0.0.1:{self.host.port}\r\n".encode()
        other = f"Host: localhost:{self.host.port}\r\n".encode()
        evil = b"Host: evil.test\r\n"
        cases = [
            ("one", ours, 200),
            ("the same twice", ours + ours, 400),
            ("two of ours", ours + other, 400),
            ("ours then another", ours + evil, 400),
            ("another then ours", evil + ours, 400),
        ]
        for name, hosts, want in cases:
            with self.subTest(name):
                status = self.raw_status(b"GET /orchestrator/sessions HTTP/1.1\r\n" + hosts + b"\r\n")
                self.assertEqual(status, want)
        # None at all: HTTP/1.1 requires one; HTTP/1.0 did not, and without
        # one the request names no host of ours.
        for version, want in (("1.1", 400), ("1.0", 403)):
            with self.subTest("none", version=version):
                status = self.raw_status(f"GET /orchestrator/sessions HTTP/{version}\r\n\r\n".encode())
                self.assertEqual(status, want)

    def test_keep_alive_limits_and_idle_time_out(self):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=30)
        for _ in range(3):
            conn.request("GET", "/orchestrator/sessions")
            r = conn.getresponse()
            r.read()
            self.assertEqual(r.status, 200)
        conn.close()

        status, _, _ = self.get("/orchestrator/sessions", [("X-Big", "a" * 9000)])
        self.assertEqual(status, 431)
        # A body above the limit is refused from its declared length, unread.
        with socket.create_connection(("127.0.0.1", self.host.port)) as s:
            s.sendall(f"POST /orchestrator/write/{uuid.uuid4()} HTTP/1.1\r\nHost: 127.0.0.1:{self.host.port}\r\n"
                      f"Content-Type: application/json\r\nContent-Length: {3 << 20}\r\n\r\n".encode())
            s.settimeout(30)
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 413 "))

        # A connection that sends nothing is closed after the idle time.
        s = socket.create_connection(("127.0.0.1", self.host.port))
        s.settimeout(30)
        started = time.time()
        self.assertEqual(s.recv(100), b"")
        self.assertGreater(time.time() - started, 1.0)
        s.close()

    def test_another_uid_is_closed(self):
        if os.geteuid() != 0 or not shutil.which("runuser") or not shutil.which("useradd"):
            self.skipTest("needs root, runuser and useradd")
        code = ("import socket,sys\n"
                "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
                "s.sendall(b'GET /orchestrator/sessions HTTP/1.1\\r\\nHost: 127.0.0.1:'+sys.argv[1].encode()+b'\\r\\n\\r\\n')\n"
                "s.settimeout(20)\n"
                "try:\n print(repr(s.recv(12)))\n"
                "except ConnectionResetError:\n print('reset')\n")
        # The same client as ourselves is answered.
        mine = subprocess.run(["/usr/bin/python3", "-c", code, str(self.host.port)], capture_output=True, text=True)
        self.assertEqual(mine.stdout.strip(), "b'HTTP/1.1 200'")
        user = f"qapi{os.getpid()}"
        subprocess.run(["useradd", "-M", "-r", "-s", "/usr/sbin/nologin", user], check=True, capture_output=True)
        try:
            other = subprocess.run(["runuser", "-u", user, "--", "/usr/bin/python3", "-c", code, str(self.host.port)],
                                   capture_output=True, text=True, cwd="/")
            self.assertIn(other.stdout.strip(), ("b''", "reset"), other.stderr)
        finally:
            subprocess.run(["userdel", user], capture_output=True)

    # ---- /stream -------------------------------------------------------------------------

    def stream_path(self, name):
        return "/stream" + os.path.join(self.media, name)

    def test_range_table(self):
        d = self.data
        cases = [
            (None, 200, None, d),
            ("bytes=0-", 206, "bytes 0-999/1000", d),
            ("bytes=500-", 206, "bytes 500-999/1000", d[500:]),
            ("bytes=0-99999", 206, "bytes 0-999/1000", d),
            ("bytes=+5-+9", 206, "bytes 5-9/1000", d[5:10]),
            ("bytes=999-999", 206, "bytes 999-999/1000", d[999:]),
            ("bytes=1000-", 416, "bytes */1000", b""),
            ("bytes=1000-2000", 416, "bytes */1000", b""),
            ("bytes=-500", 200, None, d),
            ("bytes=200-100", 200, None, d),
            ("Bytes=0-1", 200, None, d),
            ("bytes=0-1,5-6", 200, None, d),
            ("bytes= 0-1", 200, None, d),
            ("bytes=a-b", 200, None, d),
            (b"bytes=0-\xe9", 200, None, d),
        ]
        for rng, want, content_range, body in cases:
            with self.subTest(range=rng):
                status, hdrs, got = self.get(self.stream_path("clip.bin"), [] if rng is None else [("Range", rng)])
                self.assertEqual(status, want)
                self.assertEqual(got, body)
                self.assertEqual(header(hdrs, "Content-Length"), str(len(body)))
                self.assertEqual(header(hdrs, "Content-Range"), content_range)
                for k, v in STREAM_SAFETY:
                    self.assertEqual(header(hdrs, k), v)
                names = [k for k, _ in hdrs if k in ("Content-Type", "Content-Length", "Content-Range", "Accept-Ranges")]
                if want == 200:
                    self.assertEqual(names, ["Content-Type", "Content-Length", "Accept-Ranges"])
                    self.assertEqual(header(hdrs, "Content-Type"), "application/octet-stream")
                elif want == 206:
                    self.assertEqual(names, ["Content-Type", "Content-Length", "Content-Range", "Accept-Ranges"])
                else:
                    self.assertEqual(names, ["Content-Range", "Content-Length"])

    def test_empty_directory_missing_and_nul(self):
        open(os.path.join(self.media, "empty.mp3"), "wb").close()
        status, hdrs, body = self.get(self.stream_path("empty.mp3"))
        self.assertEqual((status, body, header(hdrs, "Content-Length")), (200, b"", "0"))
        self.assertEqual(header(hdrs, "Content-Type"), "audio/mpeg")
        status, hdrs, body = self.get(self.stream_path("empty.mp3"), [("Range", "bytes=0-")])
        self.assertEqual((status, header(hdrs, "Content-Range")), (416, "bytes */0"))

        status, _, body = self.get("/stream" + self.media)
        self.assertEqual((status, body), (500, b"Is a directory (os error 21)"))
        # A FIFO without a writer is refused at once, never waited on.
        os.mkfifo(os.path.join(self.media, "pipe.mp3"))
        status, _, body = self.get(self.stream_path("pipe.mp3"))
        self.assertEqual((status, body), (404, b"File not found: Not a regular file"))
        status, _, body = self.get(self.stream_path("missing.mp4"))
        self.assertEqual((status, body), (404, b"File not found: No such file or directory (os error 2)"))
        status, _, body = self.get("/stream/etc/passwd%00.mp4")
        self.assertEqual((status, body), (404, b"File not found: Invalid argument (os error 22)"))
        status, _, _ = self.get("/stream/%zz")
        self.assertEqual(status, 400)
        # host_id given twice cannot be read; an empty one is local.
        status, _, _ = self.get(self.stream_path("clip.bin") + "?host_id=a&host_id=b")
        self.assertEqual(status, 400)
        status, _, body = self.get(self.stream_path("clip.bin") + "?host_id=&other=1")
        self.assertEqual((status, body), (200, self.data))

    def test_mime_table_and_urls(self):
        names = {"CLIP.MP4": "video/mp4", "a b#c.mp3": "audio/mpeg", "x.svg": "image/svg+xml", "v.webm": "video/webm",
                 "s.wav": "audio/wav", "p.tar.gz": "application/octet-stream", "é%.png": "image/png"}
        for name, mime in names.items():
            with self.subTest(name=name):
                with open(os.path.join(self.media, name), "wb") as f:
                    f.write(name.encode() * 3)
                url = self.host.ok("media_proxy_url", {"hostId": "", "path": os.path.join(self.media, name)})
                prefix = f"http://127.0.0.1:{self.host.port}"
                self.assertTrue(url.startswith(prefix + "/stream/"), url)
                self.assertTrue(url.endswith("?host_id="), url)
                status, hdrs, body = self.get(url[len(prefix):])
                self.assertEqual((status, body), (200, name.encode() * 3))
                self.assertEqual(header(hdrs, "Content-Type"), mime)
        plain = self.host.ok("media_proxy_url", {"path": "/a/b.mp4"})
        self.assertEqual(plain, f"http://127.0.0.1:{self.host.port}/stream/a/b.mp4?host_id=")

    def test_remote_without_sftp_session(self):
        url = self.host.ok("media_proxy_url", {"hostId": "h1", "path": "/srv/v.mp4"})
        status, hdrs, body = self.get(url[len(f"http://127.0.0.1:{self.host.port}"):])
        self.assertEqual((status, body), (503, b"No SFTP session for host 'h1'. Open filesystem view first."))
        self.assertEqual(header(hdrs, "X-Content-Type-Options"), "nosniff")

    def test_sparse_2gib_file_streams_in_bounded_memory(self):
        path = os.path.join(self.media, "big.mkv")
        size = 2 << 30
        with open(path, "wb") as f:
            f.truncate(size)
        before = self.host.rss_kib()
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=120)
        conn.request("GET", self.stream_path("big.mkv"))
        r = conn.getresponse()
        self.assertEqual((r.status, r.getheader("Content-Length")), (200, str(size)))
        total = 0
        while True:
            chunk = r.read(1 << 20)
            if not chunk:
                break
            total += len(chunk)
        self.assertEqual(total, size)
        # Seeks: ranges all over the file, some read only in part.
        for start in (size - 10, 1 << 30, 123456789, 0, size // 3):
            conn.request("GET", self.stream_path("big.mkv"), headers={"Range": f"bytes={start}-"})
            r = conn.getresponse()
            self.assertEqual(r.status, 206)
            self.assertEqual(r.getheader("Content-Range"), f"bytes {start}-{size - 1}/{size}")
            got = r.read(min(4 << 20, size - start))
            self.assertEqual(got, b"\0" * len(got))
            conn.close()  # drop the rest of the open-ended range
        conn.close()
        grown = self.host.rss_kib("VmHWM") - before
        print(f"RSS grew by {grown} KiB serving 2 GiB and 5 seeks", file=sys.stderr)
        self.assertLess(grown, 64 * 1024)
        os.remove(path)

    # ---- orchestrator ----------------------------------------------------------------------

    def session(self, workspace=None):
        args = {} if workspace is None else {"workspaceId": workspace}
        sid = self.host.ok("session_create", args)["id"]
        # As the front end does: a view attaches, so the output flows (and reaches the registry).
        self.host.ok("session_attach", {"sessionId": sid, "onOutput": "view"})
        return sid

    def write(self, sid, text, query="", content_type="application/json", body=None):
        data = body if body is not None else json.dumps({"text": text}).encode()
        hdrs = [] if content_type is None else [("Content-Type", content_type)]
        return self.host.request("POST", f"/orchestrator/write/{sid}{query}", hdrs, body=data)

    def read(self, sid, query=""):
        status, _, body = self.get(f"/orchestrator/read/{sid}{query}")
        return status, (json.loads(body) if status == 200 else body.decode())

    def test_listing_by_workspace(self):
        ws = f"ws-{uuid.uuid4()}"
        a, b = self.session(ws), self.session(ws)
        c = self.session(ws + "-other")
        self.host.ok("orchestrator_update_status", {"sessionId": b, "status": "busy"})

        def listing(query):
            status, hdrs, body = self.get(f"/orchestrator/sessions{query}")
            self.assertEqual((status, header(hdrs, "Content-Type")), (200, "application/json"))
            return json.loads(body)

        mine = listing(f"?workspace={ws}")
        self.assertEqual(sorted(s["id"] for s in mine), sorted([a, b]))
        self.assertEqual({s["id"]: s["status"] for s in mine}, {a: "idle", b: "busy"})
        self.assertEqual(list(mine[0].keys()), ["id", "name", "host_id", "status"])
        self.assertEqual({s["host_id"] for s in mine}, {""})
        self.assertEqual(listing("?workspace=no-such-workspace"), [])
        everyone = {s["id"] for s in listing("")}
        self.assertTrue({a, b, c} <= everyone)
        unscoped = self.session()
        self.assertIn(unscoped, {s["id"] for s in listing("?workspace=")})
        self.assertNotIn(a, {s["id"] for s in listing("?workspace=")})
        status, _, _ = self.get(f"/orchestrator/sessions?workspace=a&workspace=b")
        self.assertEqual(status, 400)

    def test_read_write_and_refusals(self):
        ws = f"ws-{uuid.uuid4()}"
        sid = self.session(ws)
        other = uuid.uuid4()
        # LF becomes CR: the shell runs the line.
        self.assertEqual(self.write(sid, "printf 'lf-%s\\n' ok > ~/lf-out\n")[::2], (200, b"ok"))
        wait_for(lambda: os.path.exists(os.path.join(self.host.home, "lf-out")), what="the typed command")
        self.assertEqual(self.write(sid, "")[::2], (200, b"ok"))  # an empty text is still a write

        self.assertEqual(self.write(sid, "head -c 100000 /dev/zero | tr '\\0' x; echo\n")[::2], (200, b"ok"))
        def tail_full():
            status, r = self.read(sid)
            return r if status == 200 and r["content"].count("x") >= 32000 else None
        r = wait_for(tail_full, what="100,000 bytes of output")
        self.assertEqual(len(r["content"].encode()), 32768)
        upper, braced = sid.upper(), "{" + sid + "}"
        for form in (upper, braced, sid.replace("-", "")):
            status, r = self.read(form)
            self.assertEqual((status, r["session_id"]), (200, sid))

        # Refusals in their order: path, query, body (415, 413, 400, 422), id, 404, 403.
        cases = [
            ("read abc", lambda: self.read("abc"), (400, "Invalid session ID")),
            ("read abc other ws", lambda: self.read("abc", "?workspace=x"), (400, "Invalid session ID")),
            ("read unknown", lambda: self.read(other), (404, "Session not found")),
            ("read other ws", lambda: self.read(sid, "?workspace=nope"), (403, "Session not in this workspace")),
            ("read bad query", lambda: self.read(sid, "?workspace=a&workspace=b")[:1], (400,)),
            ("write no json type", lambda: self.write("abc", "x", content_type=None)[:1], (415,)),
            ("write text type", lambda: self.write("abc", "x", content_type="text/plain")[:1], (415,)),
            ("write bad json", lambda: self.write("abc", None, body=b"{nope")[:1], (400,)),
            ("write no text", lambda: self.write("abc", None, body=b'{"txt": "x"}')[:1], (422,)),
            ("write text twice", lambda: self.write(sid, None, body=b'{"text": "a", "text": "b"}')[:1], (422,)),
            ("write bad id", lambda: self.write("abc", "x")[::2], (400, b"Invalid session ID")),
            ("write unknown", lambda: self.write(other, "x")[::2], (404, b"Session not found")),
            ("write other ws", lambda: self.write(sid, "x", "?workspace=nope")[::2],
             (403, b"Session not in this workspace")),
            ("write array form", lambda: self.write(sid, None, body=b'[""]')[::2], (200, b"ok")),
            ("write same ws", lambda: self.write(sid, "", f"?workspace={ws}")[::2], (200, b"ok")),
        ]
        for name, run, want in cases:
            with self.subTest(name):
                got = run()
                self.assertEqual(tuple(got[:len(want)]), want)

    def test_write_to_ended_session_is_not_ok(self):
        sid = self.session()
        self.assertEqual(self.write(sid, "exit\n")[::2], (200, b"ok"))
        def ended():
            return all(s["id"] != sid or s["status"] == "exited" for s in self.host.ok("session_list"))
        wait_for(ended, what="the session to end")
        status, _, body = self.write(sid, "echo late\n")
        self.assertEqual(status, 500, body)
        self.assertNotEqual(body, b"ok")
        status, r = self.read(sid)  # still listed and readable
        self.assertEqual(status, 200)

    def test_zz_daemon_down(self):
        sid = self.session()
        self.host.stop_daemon()
        wait_for(lambda: self.write(sid, "x\n")[0] == 500, what="the write to fail")
        status, _, body = self.write(sid, "x\n")
        self.assertIn(body, (b"Daemon connection lost", b"Failed to write to daemon"))


class ManyClientsTest(unittest.TestCase):
    """Many clients at once, each test on a host of its own."""

    def test_stalled_readers_cost_one_block_each_and_memory_goes_back(self):
        host = ApiHost(BIN_DIR)
        readers = []
        try:
            path = os.path.join(host.home, "film.mkv")
            with open(path, "wb") as f:
                f.truncate(64 << 20)
            target = "/stream" + path
            status, _, _ = host.request("GET", target, [("Range", "bytes=0-4000000")])  # warm the pools
            self.assertEqual(status, 206)
            baseline = host.rss_kib()
            peak_before = host.rss_kib("VmHWM")
            count = 200
            request = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{host.port}\r\n\r\n".encode()
            for _ in range(count):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # a reader that takes nothing
                s.connect(("127.0.0.1", host.port))
                s.sendall(request)
                readers.append(s)

            def body_started(s):
                s.settimeout(60)
                head = s.recv(65536, socket.MSG_PEEK)
                while b"\r\n\r\n" not in head or head.endswith(b"\r\n\r\n"):
                    head = s.recv(65536, socket.MSG_PEEK)
                return head.startswith(b"HTTP/1.1 200 ")
            self.assertTrue(all(body_started(s) for s in readers))
            stalled = host.rss_kib()
            for s in readers:
                s.close()
            readers = []
            # The blocks go back to the system at once, and with glibc's
            # allocator what the connections used is back near the start;
            # ASan's allocator keeps that in caches of its own (40 to 80 MiB
            # here), so under it only the peak below is a measure.
            if not host.sanitized():
                wait_for(lambda: host.rss_kib() < baseline + 16 * 1024, timeout=60, what="the memory to go back")
            peak = max(host.rss_kib("VmHWM"), peak_before) - baseline
            print(f"{count} stalled readers: RSS {baseline} KiB before, {stalled} KiB stalled, "
                  f"{host.rss_kib()} KiB after; peak {peak // count} KiB per reader", file=sys.stderr)
            # One block (1 MiB) each, with room for the connection's own state.
            self.assertLess(peak, count * 1536)
        finally:
            for s in readers:
                s.close()
            host.close()

    def test_idle_connections_keep_no_request_out(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        idle_count = 2000
        self.assertGreaterEqual(hard, idle_count + 200, "this test holds 2,000 connections itself")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, idle_count + 200), hard))
        cases = [
            # The app raises its soft limit to the hard one at start.
            ("soft limit 1024", (1024, hard), hard),
            # No room to raise: the idle connections make room for new ones.
            ("hard limit 1024", (1024, 1024), 1024),
        ]
        for name, nofile, soft_after_start in cases:
            with self.subTest(name):
                host = ApiHost(BIN_DIR, nofile=nofile)
                idle = []
                try:
                    self.assertEqual(host.nofile_soft(), soft_after_start)
                    for _ in range(idle_count):
                        idle.append(socket.create_connection(("127.0.0.1", host.port), timeout=30))
                    import http.client
                    conn = http.client.HTTPConnection("127.0.0.1", host.port, timeout=30)
                    conn.request("GET", "/orchestrator/sessions")
                    r = conn.getresponse()
                    self.assertEqual((r.status, json.loads(r.read())), (200, []))
                    conn.close()
                finally:
                    for s in idle:
                        s.close()
                    host.close()


def main():
    global BIN_DIR
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    args, rest = parser.parse_known_args()
    BIN_DIR = args.bin_dir
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
