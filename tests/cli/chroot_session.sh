#!/bin/sh
# Runs inside private mount and PID namespaces (see test_static.py): binds
# the host's /dev/pts into the prepared root, then drives the daemon and its
# command line from inside the chroot. The namespaces end with this script,
# taking the mount and every process started here with them.
set -eu
root=$1
mount --bind /dev/pts "$root/dev/pts"

inside() {
    env -i HOME=/home/u SHELL=/bin/sh PATH=/bin /usr/sbin/chroot "$root" /bin/quorl-session-daemon "$@"
}

inside daemon >"$root/../daemon.log" 2>&1 &
daemon=$!
tries=0
while [ ! -S "$root/home/u/.quorl/daemon.sock" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 400 ]; then echo "daemon did not start" >&2; exit 1; fi
    sleep 0.05
done

echo "== create"
inside session create --name jail --json
echo "== list"
inside session list
echo "== attach"
sid=$(inside session list --json | sed -n 's/^ *"id": "\(.*\)",$/\1/p')
printf 'echo inside-$((6*7)); ls /\n' | inside session attach "$sid"
echo "== end"
kill "$daemon"
