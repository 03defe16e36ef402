#!/usr/bin/env bash
# Installs what is missing, builds Quorl and starts the desktop application
# (or, with no display, the session daemon alone).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DQUORL_BUILD_TESTS=OFF -DQUORL_BUILD_BENCH=OFF
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec build/bin/quorl-app "$@"
fi
echo "No display found: starting the session daemon alone."
echo "Drive it from another terminal with: build/bin/quorl-session-daemon session --help"
exec build/bin/quorl-session-daemon daemon
