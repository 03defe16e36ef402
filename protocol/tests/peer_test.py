#!/usr/bin/python3
"""An independent MessagePack peer (Debian's python3-msgpack) checks that our
payloads are MessagePack in the agreed positional shapes, and that what it
writes, in the written and in the alternative forms, our decoders read.

usage: peer_test.py PATH_TO_PEER_TOOL
"""
import datetime
import random
import struct
import subprocess
import sys
import uuid

import msgpack

TOOL = sys.argv[1]
ID = bytes(range(0, 256, 17))
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def unpack(raw):
    # unpackb refuses trailing bytes, so each payload must be exactly one value.
    return msgpack.unpackb(raw, raw=False, strict_map_key=False)


def pack(value):
    return msgpack.packb(value, use_bin_type=True)


# ---- what we write, read by the peer ----
INFO = [ID, "dev", "local", "/bin/zsh", "/home/ann", "idle", ["Agent", "codex"], "2025-01-02T03:04:05Z",
        "2025-01-02T03:04:05.250Z", 4242, -200, ["x", "日本"]]
EXPECTED = {
    "req_create": ["SessionCreate", "n", None, None, {"LANG": "en_US.UTF-8", "TERM": "xterm"}, ["Shell"], 300, 200],
    "req_list": ["SessionList"],
    "req_attach": ["SessionAttach", ID, 65536],
    "req_write": ["SessionWrite", ID, [0x6c, 0x73, 0x0d, 0x80, 0xff]],
    "req_resize": ["SessionResize", ID, 120, 40],
    "req_kill": ["SessionKill", ID, -9],
    "req_history": ["SessionHistory", ID, 0, 1 << 40],
    "req_auth": ["Auth", "f" * 64],
    "resp_created": ["SessionCreated"] + INFO,
    "resp_list": ["SessionList", [INFO, INFO]],
    "resp_chunk": ["HistoryChunk", [0x41, 0xff], 0, 4096],
    "resp_status": ["DaemonStatus", "0.1.3", 3600, 2, 4242],
    "resp_error": {"type": "Error", "PermissionDenied": ["Authentication failed"]},
    "resp_authok": ["AuthOk"],
    "ev_output": ["Output", ID, [0x68, 0x69, 0xc3]],
    "ev_exited": ["SessionExited", ID, -1],
    "ev_activity": ["SessionActivity", ID, "/tmp", None],
}

out = subprocess.run([TOOL, "samples"], check=True, capture_output=True, text=True).stdout
seen = set()
for line in out.splitlines():
    name, hexed = line.split()
    raw = bytes.fromhex(hexed)
    seen.add(name)
    if name == "frame_ping":
        length, kind, ident = struct.unpack(">IBI", raw[:9])
        check(length == len(raw) - 4 and kind == 1 and ident == 7, "frame header")
        check(unpack(raw[9:]) == ["Ping"], "frame payload")
        continue
    value = unpack(raw)
    check(value == EXPECTED[name], f"{name}: peer read {value!r}")
    if name == "resp_error":
        check(list(value.keys()) == ["type", "PermissionDenied"], "error map order")
check(seen == set(EXPECTED) | {"frame_ping"}, f"samples: {sorted(seen)}")

# ---- what the peer writes, read by us ----
rng = random.Random(1234)
CHARS = "aZ 09-_/.é日本😀\"\\\n\t\x00"


def text():
    return "".join(rng.choice(CHARS) for _ in range(rng.choice([0, 1, 5, 31, 32, 255, 256, 300])))


def uint(bits):
    edges = [v for v in (0, 1, 127, 128, 255, 256, 65535, 65536, 1 << 32) if v < 1 << bits]
    return rng.choice(edges + [(1 << bits) - 1, rng.getrandbits(bits)])


def sint32():
    return rng.choice([0, -1, -32, -33, -128, -129, -32768, -32769, -(1 << 31), (1 << 31) - 1,
                       rng.randint(-(1 << 31), (1 << 31) - 1)])


def data():
    return list(rng.randbytes(rng.choice([0, 1, 15, 16, 300, 70000])))


def uid():
    return rng.randbytes(16)


def timestamp():
    # Our writer's canonical form: the shortest of 0, 3, 6 or 9 fraction digits.
    secs = rng.randint(-9_000_000_000, 9_000_000_000)
    nanos = rng.choice([0, rng.randrange(1000) * 1_000_000, rng.randrange(1_000_000) * 1000, rng.randrange(10**9)])
    t = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=secs)
    s = t.strftime("%Y-%m-%dT%H:%M:%S").rjust(19, "0")
    if nanos:
        if nanos % 1_000_000 == 0:
            s += ".%03d" % (nanos // 1_000_000)
        elif nanos % 1000 == 0:
            s += ".%06d" % (nanos // 1000)
        else:
            s += ".%09d" % nanos
    return s + "Z"


def opt(f):
    return f() if rng.random() < 0.5 else None


def kind():
    return ["Shell"] if rng.random() < 0.5 else ["Agent", text()]


def info():
    return [uid(), text(), text(), text(), opt(lambda: "/" + text()), rng.choice(["running", "idle", "exited", "suspended"]),
            kind(), timestamp(), timestamp(), opt(lambda: uint(32)), opt(sint32), [text() for _ in range(rng.randrange(3))]]


def request():
    env = {text(): text() for _ in range(rng.randrange(4))}
    env = dict(sorted(env.items()))  # we keep maps sorted; compare bytes in that order
    return rng.choice([
        lambda: ["SessionCreate", opt(text), opt(text), opt(lambda: "/" + text()), env, kind(), uint(16), uint(16)],
        lambda: ["SessionList"],
        lambda: ["SessionAttach", uid(), uint(64)],
        lambda: ["SessionDetach", uid()],
        lambda: ["SessionWrite", uid(), data()],
        lambda: ["SessionResize", uid(), uint(16), uint(16)],
        lambda: ["SessionKill", uid(), opt(sint32)],
        lambda: ["SessionRename", uid(), text()],
        lambda: ["SessionHistory", uid(), uint(64), uint(64)],
        lambda: ["Ping"],
        lambda: ["DaemonStatus"],
        lambda: ["Auth", text()],
    ])()


ERRORS = ["SessionNotFound", "SessionAlreadyExists", "PtySpawnFailed", "SessionNotAttached", "SessionExited",
          "HostNotFound", "ConnectionFailed", "PermissionDenied", "Internal"]


def response():
    return rng.choice([
        lambda: ["SessionCreated"] + info(),
        lambda: ["SessionList", [info() for _ in range(rng.randrange(3))]],
        lambda: ["SessionAttached", uid()],
        lambda: [rng.choice(["SessionDetached", "Resized", "SessionKilled", "SessionRenamed", "AuthOk"])],
        lambda: ["Written", uint(64)],
        lambda: ["HistoryChunk", data(), uint(64), uint(64)],
        lambda: ["Pong", uint(64), uint(64)],
        lambda: ["DaemonStatus", text(), uint(64), uint(64), uint(32)],
        lambda: {"type": "Error", rng.choice(ERRORS): [text()]},
    ])()


def event():
    return rng.choice([
        lambda: ["Output", uid(), data()],
        lambda: ["SessionExited", uid(), sint32()],
        lambda: ["SessionActivity", uid(), opt(text), opt(text)],
    ])()


cases = []  # (target, input bytes, expected: bytes of our re-encoding, or an error text)
for _ in range(400):
    for target, make in (("request", request), ("response", response), ("event", event), ("info", info)):
        raw = pack(make())
        cases.append((target, raw, raw))

# Forms the peer may send besides the written one.
canon_info = info()
info_map = dict(zip(["id", "name", "host_id", "shell", "cwd", "status", "kind", "created_at", "last_activity", "pid",
                     "exit_code", "tags"], canon_info))
info_map["id"] = str(uuid.UUID(bytes=canon_info[0]))
info_map["status"] = {info_map["status"]: None}
cases += [
    ("response", pack({"type": "Written", "bytes": 5, "extra": [1, 2]}), pack(["Written", 5])),
    ("response", pack({"bytes": 5, "type": b"Written"}), pack(["Written", 5])),
    ("response", pack([4, 5]), pack(["Written", 5])),
    ("request", pack([b"Ping"]), pack(["Ping"])),
    ("request", pack({"type": "SessionDetach", "session_id": str(uuid.UUID(bytes=ID))}), pack(["SessionDetach", ID])),
    ("request", pack({"type": "SessionKill", "session_id": ID}), pack(["SessionKill", ID, None])),
    ("response", pack({"type": "Error", "Internal": {"reason": "abc"}}), pack({"type": "Error", "Internal": ["abc"]})),
    ("response", pack({"type": "Error", 8: ["abc"]}), pack({"type": "Error", "Internal": ["abc"]})),
    ("info", pack(info_map), pack(canon_info)),
    ("event", pack(["Output", ID, b"hi"]), "invalid type: byte array, expected a sequence"),
    ("request", pack(["SessionWrite", ID, b"hi"]), "invalid type: byte array, expected a sequence"),
    ("request", pack(["Ping"])[:-1], "IO error while reading data: failed to fill whole buffer"),
    ("request", b"", "IO error while reading marker: failed to fill whole buffer"),
    ("request", pack(["ping"]), None),  # refused; the text is checked by the unit tests
]

lines = "".join(f"{t} {raw.hex() or '-'}\n" for t, raw, _ in cases)
result = subprocess.run([TOOL, "decode"], input=lines, check=True, capture_output=True, text=True).stdout.splitlines()
check(len(result) == len(cases), f"{len(result)} answers for {len(cases)} cases")
for (target, raw, want), got in zip(cases, result):
    status, _, rest = got.partition(" ")
    if isinstance(want, bytes):
        ok = status == "OK" and bytes.fromhex(rest) == want
        check(ok, f"{target} {raw[:60].hex()}...: {got[:200]}")
        if ok:
            check(unpack(bytes.fromhex(rest)) == unpack(want), f"{target}: peer reads our re-encoding differently")
    elif want is None:
        check(status == "ERR", f"{target} {raw.hex()}: accepted")
    else:
        check(got == "ERR " + want, f"{target} {raw[:60].hex()}: {got!r}, wanted {want!r}")

for f in failures[:20]:
    print("FAIL:", f)
print(f"{len(cases)} peer cases, {len(EXPECTED) + 1} samples, {len(failures)} failures")
sys.exit(1 if failures else 0)
