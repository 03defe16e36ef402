"""An independent client of the daemon socket (MessagePack by python3-msgpack,
transcripts decrypted by python3-cryptography) and a fixture that runs the real
daemon binary on a private socket."""
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

import msgpack
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import poll  # noqa: E402

BIN = os.environ.get("QUORL_DAEMON_BIN", "")
SANITIZED = os.environ.get("QUORL_SANITIZE", "0") in ("1", "ON", "TRUE", "true")
# Generous: the sanitizer build on a busy two-core machine is slow.
TIMEOUT = 30.0 if SANITIZED else 15.0

REQUEST, RESPONSE, EVENT = 1, 2, 3


def wait_for(predicate, timeout=TIMEOUT, interval=0.02):
    return poll(predicate, timeout, interval)


def pack(value):
    return msgpack.packb(value, use_bin_type=True)


def unpack(payload):
    return msgpack.unpackb(payload, raw=False, strict_map_key=False)


def frame(kind, fid, payload):
    return struct.pack(">IBI", len(payload) + 5, kind, fid) + payload


def uid_bytes(sid):
    return uuid.UUID(sid).bytes if isinstance(sid, str) else sid


class Closed(Exception):
    pass


class Client:
    """One connection. Responses are matched by frame id; events are kept in
    arrival order in self.events and in self.log (both kinds interleaved)."""

    def __init__(self, sock_path, token=None, authenticate=True):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(TIMEOUT)
        self.sock.connect(sock_path)
        self.buf = b""
        self.next_id = 1
        self.max_frame_length = 0
        self.events = []
        self.outputs = {}  # session id bytes -> bytearray of its Output data
        self.log = []  # ("event", msg) / ("response", id, msg) in arrival order
        if authenticate:
            resp = self.request(["Auth", token], fid=0)
            assert resp == ["AuthOk"], resp

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, req, fid=None, kind=REQUEST):
        if fid is None:
            fid = self.next_id
            self.next_id += 1
        self.send_raw(frame(kind, fid, pack(req)))
        return fid

    def read_frame(self, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 4:
                (length,) = struct.unpack(">I", self.buf[:4])
                if len(self.buf) >= 4 + length:
                    self.max_frame_length = max(self.max_frame_length, length)
                    body = self.buf[4:4 + length]
                    self.buf = self.buf[4 + length:]
                    kind, fid = struct.unpack(">BI", body[:5])
                    return kind, fid, unpack(body[5:])
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no frame within %.1fs" % timeout)
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                raise TimeoutError("no frame within %.1fs" % timeout)
            if not chunk:
                raise Closed()
            self.buf += chunk

    def pump(self, timeout=TIMEOUT):
        kind, fid, msg = self.read_frame(timeout)
        if kind == EVENT:
            self.events.append(msg)
            if msg[0] == "Output":
                self.outputs.setdefault(bytes(msg[1]), bytearray()).extend(bytes(msg[2]))
            self.log.append(("event", msg))
        else:
            self.log.append(("response", fid, msg))
        return kind, fid, msg

    def wait_response(self, fid, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            kind, got, msg = self.pump(max(0.01, deadline - time.monotonic()))
            if kind == RESPONSE and got == fid:
                return msg

    def request(self, req, fid=None, timeout=TIMEOUT):
        return self.wait_response(self.send(req, fid), timeout)

    def closed_within(self, timeout):
        """True when the daemon closes the connection within timeout."""
        try:
            while True:
                self.pump(timeout)
        except (Closed, ConnectionResetError):
            return True
        except TimeoutError:
            return False

    # -- session helpers -------------------------------------------------
    def create(self, name=None, shell=None, cwd=None, env=None, cols=80, rows=24):
        resp = self.request(["SessionCreate", name, shell, cwd, env or {}, ["Shell"], cols, rows])
        assert resp[0] == "SessionCreated", resp
        return info_from(resp[1:])

    def attach(self, sid, history=0):
        return self.request(["SessionAttach", uid_bytes(sid), history])

    def write(self, sid, data):
        if isinstance(data, str):
            data = data.encode()
        return self.request(["SessionWrite", uid_bytes(sid), list(data)])

    def kill(self, sid):
        return self.request(["SessionKill", uid_bytes(sid), None])

    def list(self):
        resp = self.request(["SessionList"])
        assert resp[0] == "SessionList", resp
        return [info_from(r) for r in resp[1]]

    def replay_has(self, sid, needle, history=256):
        """Attaches afresh and says whether the replayed history holds needle."""
        self.clear_events()
        self.attach(sid, history)
        return needle in self.output_of(sid)

    def clear_events(self):
        self.events.clear()
        self.outputs.clear()

    def output_of(self, sid):
        return bytes(self.outputs.get(uid_bytes(sid), b""))

    def wait_output(self, sid, needle, timeout=TIMEOUT):
        if isinstance(needle, str):
            needle = needle.encode()
        deadline = time.monotonic() + timeout
        key = uid_bytes(sid)
        while needle not in self.outputs.get(key, b""):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("%r not in output: %r" % (needle, self.output_of(sid)[-300:]))
            try:
                self.pump(left)
            except TimeoutError:
                pass
        return self.output_of(sid)

    def wait_event(self, name, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        seen = 0
        while True:
            for e in self.events[seen:]:
                if e[0] == name:
                    return e
            seen = len(self.events)
            self.pump(max(0.01, deadline - time.monotonic()))


FIELDS = ["id", "name", "host_id", "shell", "cwd", "status", "kind", "created_at", "last_activity", "pid",
          "exit_code", "tags"]


def info_from(values):
    info = dict(zip(FIELDS, values))
    info["id"] = str(uuid.UUID(bytes=info["id"]))
    return info


def read_chunks(path, key, growing=False):
    """Decrypts every chunk of a transcript; fails on any damage. With growing,
    the file may be read while the daemon appends, so a short last chunk is an
    append in progress and is left out."""
    with open(path, "rb") as f:
        data = f.read()
    aead = ChaCha20Poly1305(key)
    pos, plains = 0, []
    while pos < len(data):
        if growing and pos + 4 > len(data):
            break
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        if growing and n >= 28 and pos + 4 + n > len(data):
            break
        assert n >= 28 and pos + 4 + n <= len(data), "chunk out of step at %d" % pos
        nonce, ct = data[pos + 4:pos + 16], data[pos + 16:pos + 4 + n]
        plains.append(aead.decrypt(nonce, ct, None))
        pos += 4 + n
    return plains


class Daemon:
    """The real daemon on $T/run/d.sock with data in $T/data and SHELL=/bin/sh."""

    def __init__(self, root, prefix=(), extra_env=None, sock=None):
        self.root = root
        self.sock = sock or os.path.join(root, "run", "d.sock")
        self.data = os.path.join(root, "data")
        self.home = os.path.join(root, "home")
        os.makedirs(self.home, exist_ok=True)
        self.log_path = os.path.join(root, "daemon-%d.log" % time.monotonic_ns())
        self.env = dict(os.environ, SHELL="/bin/sh", HOME=self.home, QUORL_LOG="quorl=debug")
        self.env.update(extra_env or {})
        self.prefix = list(prefix)
        self.proc = None

    def start(self, wait=True):
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen(self.prefix + [BIN, "--socket", self.sock, "--data-dir", self.data, "daemon"],
                                     stdout=self.log_file, stderr=subprocess.STDOUT, env=self.env)
        if wait:
            ok = wait_for(lambda: "Daemon listening on" in self.log() or self.proc.poll() is not None)
            assert ok and self.proc.poll() is None, self.log()
        return self

    def wait_exit(self, timeout=TIMEOUT):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.log_file.close()

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def token(self):
        with open(os.path.splitext(self.sock)[0] + ".token") as f:
            return f.read()

    def client(self, **kw):
        return Client(self.sock, self.token(), **kw)

    def session_dir(self, sid):
        return os.path.join(self.data, "sessions", sid)

    def transcript(self, sid, growing=False):
        d = self.session_dir(sid)
        with open(os.path.join(d, "transcript.key"), "rb") as f:
            key = f.read()
        return b"".join(read_chunks(os.path.join(d, "transcript.bin"), key, growing))


# The daemon's own working-directory reports, which may fall anywhere in a
# session's output.
CWD_REPORT = re.compile(rb"\x1b\]7;[^\x07]*\x07")

OUTPUT_PREFIX = b"\x93\xa6Output\xc4\x10"


def output_data(payload):
    """The data of an Output event payload without building a list of ints:
    bytes below 0x80 are MessagePack fixints, so an ASCII chunk is its own
    encoding. Falls back to msgpack for anything else."""
    if payload.startswith(OUTPUT_PREFIX):
        at = len(OUTPUT_PREFIX) + 16
        marker = payload[at]
        if marker <= 0x9f and marker >= 0x90:
            count, at = marker & 0x0f, at + 1
        elif marker == 0xdc:
            count, at = struct.unpack(">H", payload[at + 1:at + 3])[0], at + 3
        else:
            count, at = struct.unpack(">I", payload[at + 1:at + 5])[0], at + 5
        if len(payload) - at == count:
            return payload[at:]
    msg = unpack(payload)
    return bytes(msg[2])


class DaemonCase(unittest.TestCase):
    """A fresh temporary root per test; self.daemon runs unless START is False.
    ENV is added to the daemon's environment."""
    START = True
    ENV = {}

    def setUp(self):
        if not BIN:
            self.skipTest("QUORL_DAEMON_BIN is not set")
        self.root = tempfile.mkdtemp(prefix="quorl-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.clients = []
        self.daemon = Daemon(self.root, extra_env=self.ENV)
        self.addCleanup(self.daemon.stop)
        if self.START:
            self.daemon.start()

    def client(self, **kw):
        c = self.daemon.client(**kw)
        self.addCleanup(c.close)
        return c


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)
