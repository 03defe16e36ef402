"""Finding the daemons a test caused: the app launches them detached, so they
are not our children; they are known by their HOME."""
import os
import signal


def processes(home):
    """(pid, argv) of every process whose HOME is `home`."""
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
        if f"HOME={home}".encode() in environ:
            yield int(entry), cmdline


def daemon_pids(home):
    return [pid for pid, cmdline in processes(home)
            if cmdline and cmdline[0].endswith(b"quorl-session-daemon") and b"daemon" in cmdline[1:]]


def pids_named(name, home):
    """Processes whose program ends with `name` and whose HOME is `home`."""
    return [pid for pid, cmdline in processes(home) if cmdline and cmdline[0].endswith(name.encode())]


def stop_daemons(home):
    for pid in daemon_pids(home):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
