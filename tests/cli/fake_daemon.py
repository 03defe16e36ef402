"""A scripted stand-in for the session daemon, for the command-line tests that
need daemon states the real one does not readily reach (a record without a
working directory, an unexpected reply, an event before the reply).

It speaks the socket protocol with Debian's python3-msgpack: a token file
beside the socket, an Auth first frame, then one scripted answer per request.
"""
import msgpack
import os
import socket
import struct
import threading
import uuid

REQUEST, RESPONSE, EVENT = 1, 2, 3


def token_path(sock_path):
    root, _ = os.path.splitext(sock_path)
    return root + ".token"


def pack(value):
    return msgpack.packb(value, use_bin_type=True)


def frame(kind, fid, payload):
    return struct.pack(">IBI", len(payload) + 5, kind, fid) + payload


def response(fid, value):
    return frame(RESPONSE, fid, pack(value))


def event(value):
    return frame(EVENT, 0, pack(value))


def error(variant, text):
    return {"type": "Error", variant: [text]}


def info(sid, name, cwd="/home/u", status="running", pid=4242, exit_code=None, tags=(), kind=("Shell",)):
    """A SessionInfo in the daemon's positional form."""
    return [uuid.UUID(sid).bytes, name, "local", "/bin/sh", cwd, status, list(kind),
            "2025-01-02T03:04:05Z", "2025-01-02T03:04:05.250Z", pid, exit_code, list(tags)]


def output(sid, data):
    return ["Output", uuid.UUID(sid).bytes, list(data)]


def exited(sid, code):
    return ["SessionExited", uuid.UUID(sid).bytes, code]


class FakeDaemon:
    """Serves one scripted reply per request: script(request) -> bytes to send
    (whole frames), given the decoded request list and its frame id. Every
    request received is kept in `requests`."""

    def __init__(self, sock_path, script, token="ab" * 32):
        self.sock_path = sock_path
        self.script = script
        self.token = token
        self.requests = []
        with open(token_path(sock_path), "w") as f:
            f.write(token)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(sock_path)
        self.listener.listen(8)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    @staticmethod
    def _read_exact(conn, n):
        buf = b""
        while len(buf) < n:
            chunk = conn.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf

    def _read_frame(self, conn):
        head = self._read_exact(conn, 4)
        if head is None:
            return None
        (length,) = struct.unpack(">I", head)
        body = self._read_exact(conn, length)
        if body is None:
            return None
        kind, fid = struct.unpack(">BI", body[:5])
        return kind, fid, msgpack.unpackb(body[5:], raw=False)

    def _handle(self, conn):
        with conn:
            authenticated = False
            while True:
                got = self._read_frame(conn)
                if got is None:
                    return
                _, fid, req = got
                self.requests.append(req)
                if not authenticated:
                    if req[0] != "Auth" or req[1] != self.token:
                        conn.sendall(response(fid, error("PermissionDenied", "Authentication failed")))
                        return
                    conn.sendall(response(fid, ["AuthOk"]))
                    authenticated = True
                    continue
                reply = self.script(req, fid)
                if reply is None:  # close the connection
                    return
                if reply:
                    conn.sendall(reply)
