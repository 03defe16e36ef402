"""Finding the daemons a test caused: the app launches them detached, so they
are not our children; they are known by their HOME."""
import os
import signal


def daemon_pids(home):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().split(b"\0")
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if cmdline and cmdline[0].endswith(b"quorl-session-daemon") and b"daemon" in cmdline[1:] \
                and f"HOME={home}".encode() in environ:
            pids.append(int(entry))
    return pids


def stop_daemons(home):
    for pid in daemon_pids(home):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
