"""A real OpenSSH sshd on loopback for the window tests of remote tabs: a
temporary user (useradd, removed again with its processes), a host key, one
authorized ed25519 key, and a relay that can hold back what the host sends
(to make echo slow). Needs root."""
import os
import pwd
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SshHost:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="quorl-app-sshd-")
        os.chmod(self.root, 0o755)
        self.user = f"qapp{os.getpid()}"
        self.home = os.path.join(self.root, "home")
        self.key = os.path.join(self.root, "id_ed25519")
        self.proc = None
        self.made_user = False

    def start(self):
        subprocess.run(["userdel", self.user], capture_output=True)
        subprocess.run(["useradd", "-M", "-d", self.home, "-s", "/bin/bash", self.user], check=True)
        self.made_user = True
        # A user without a password is locked, and sshd refuses locked accounts.
        subprocess.run(["chpasswd"], input=f"{self.user}:qa-{os.urandom(8).hex()}\n", text=True, check=True)
        os.makedirs(self.home)
        # A known prompt for the daemon's login shells.
        for profile in (".bashrc", ".bash_profile"):
            with open(os.path.join(self.home, profile), "w") as f:
                f.write("PS1='remote$ '\n")
        for path in (os.path.join(self.root, "host_ed25519"), self.key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path], check=True,
                           stdin=subprocess.DEVNULL)
        authorized = os.path.join(self.root, "authorized_keys")
        shutil.copy(self.key + ".pub", authorized)
        subprocess.run(["chown", "-R", f"{self.user}:", self.home, authorized], check=True)
        os.chmod(self.home, 0o700)
        os.makedirs("/run/sshd", exist_ok=True)
        self.port = free_port()
        config = os.path.join(self.root, "sshd_config")
        with open(config, "w") as f:
            f.write(f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {self.root}/host_ed25519\n"
                    "PidFile none\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                    f"AuthorizedKeysFile {authorized}\nStrictModes no\nAllowUsers {self.user}\n"
                    "Subsystem sftp internal-sftp\n")
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-f", config, "-E", os.path.join(self.root, "sshd.log")])
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("sshd did not start")

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(timeout=30)
        if self.made_user:
            uid = pwd.getpwnam(self.user).pw_uid
            for entry in os.listdir("/proc"):
                if entry.isdigit():
                    try:
                        if os.stat(f"/proc/{entry}").st_uid == uid:
                            os.kill(int(entry), signal.SIGKILL)
                    except OSError:
                        pass
            subprocess.run(["userdel", self.user], capture_output=True)
        shutil.rmtree(self.root, ignore_errors=True)


class DelayRelay(threading.Thread):
    """Forwards a loopback port to the host; what the host sends waits
    `delay` seconds (0: none) before it is passed on, in order."""

    def __init__(self, target_port):
        super().__init__(daemon=True)
        self.target = target_port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.delay = 0.0
        self.start()

    def run(self):
        while True:
            client, _ = self.listener.accept()
            upstream = socket.create_connection(("127.0.0.1", self.target))
            threading.Thread(target=self.pump, args=(client, upstream, False), daemon=True).start()
            threading.Thread(target=self.pump, args=(upstream, client, True), daemon=True).start()

    def pump(self, src, dst, delayed):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if delayed and self.delay:
                    time.sleep(self.delay)
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
