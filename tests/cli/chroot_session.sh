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

wait_socket() {
    tries=0
    while [ ! -S "$1" ]; do
        tries=$((tries + 1))
        if [ "$tries" -gt 400 ]; then echo "daemon did not start" >&2; exit 1; fi
        sleep 0.05
    done
}

inside daemon >"$root/../daemon.log" 2>&1 &
daemon=$!
wait_socket "$root/home/u/.quorl/daemon.sock"

echo "== create"
inside session create --name jail --json
echo "== list"
inside session list
echo "== attach"
sid=$(inside session list --json | sed -n 's/^ *"id": "\(.*\)",$/\1/p')
printf 'echo inside-$((6*7)); ls /\n' | inside session attach "$sid"
kill "$daemon"

# With HOME and SHELL unset, home and shell come from /etc/passwd (read
# directly: there is no NSS module in here to load).
echo "== passwd"
mkdir "$root/etc" "$root/run" "$root/home/p"
ln -s sh "$root/bin/ash"
printf 'other:x:4242:4242::/nowhere:/bin/false\np:x:%s:0:P:/home/p:/bin/ash\n' "$(id -u)" >"$root/etc/passwd"
bare() {
    env -i PATH=/bin /usr/sbin/chroot "$root" /bin/quorl-session-daemon --socket /run/d.sock "$@"
}
bare daemon --data-dir /run/data >"$root/../daemon2.log" 2>&1 &
daemon=$!
wait_socket "$root/run/d.sock"
bare session create --name pw --json
kill "$daemon"
echo "== end"
