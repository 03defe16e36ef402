"""What the daemon, command-line and app tests share, whatever harness they use."""
import base64
import hashlib
import os
import time


def poll(predicate, timeout, interval=0.02):
    """The predicate's first true value within `timeout` seconds; past that,
    whatever it gives one last time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def base64_payload_file(path, size):
    """Writes `size` bytes of random base64 text (no newline) and returns
    their SHA-256: output whose every byte a check can account for."""
    raw = os.urandom(size * 3 // 4 + 3)
    text = base64.b64encode(raw)[:size]
    with open(path, "wb") as f:
        f.write(text)
    return hashlib.sha256(text).hexdigest()
