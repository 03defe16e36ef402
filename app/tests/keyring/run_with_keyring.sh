#!/bin/sh
# Runs a keychain test program against a private Secret Service:
#   run_with_keyring.sh keyring BINARY   a new D-Bus session with an unlocked gnome-keyring
#   run_with_keyring.sh nosession BINARY no session bus at all (the NoSession* tests)
# HOME is a fresh directory, so the user's own keyring is never touched.
set -eu
mode=$1
bin=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
export HOME="$tmp" XDG_DATA_HOME="$tmp/.local/share" XDG_CONFIG_HOME="$tmp/.config" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

if [ "$mode" = nosession ]; then
  DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-such-bus" "$bin" --gtest_filter='NoSession*' "$@"
  exit $?
fi

dbus-run-session -- sh -c '
  printf %s quorl-test-login | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  exec "$0" --gtest_filter="-NoSession*" "$@"' "$bin" "$@"
