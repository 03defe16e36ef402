#!/bin/sh
# Runs a keychain test program against a private Secret Service:
#   run_with_keyring.sh keyring BINARY   a new D-Bus session with an unlocked gnome-keyring
#   run_with_keyring.sh nosession BINARY no session bus at all (the NoSession* tests)
#   run_with_keyring.sh locked BINARY    a keyring whose collection is locked, on a
#                                        display: every call waits for an unlock
#                                        prompt that nobody answers (the Locked* tests)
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

if [ "$mode" = locked ]; then
  # The prompter needs a display to wait on; without one it fails at once.
  exec xvfb-run -a dbus-run-session -- sh -c '
    printf %s quorl-test-login | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
    gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.Lock "[\"/org/freedesktop/secrets/collection/login\"]" >/dev/null
    exec "$0" --gtest_filter="Locked*" "$@"' "$bin" "$@"
fi

dbus-run-session -- sh -c '
  printf %s quorl-test-login | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  exec "$0" --gtest_filter="-NoSession*:Locked*" "$@"' "$bin" "$@"
