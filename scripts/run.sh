#!/usr/bin/env bash
# Installs what is missing, builds Quorl and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DQUORL_BUILD_TESTS=OFF -DQUORL_BUILD_BENCH=OFF
if [ -x build/bin/quorl-app ]; then
  exec build/bin/quorl-app "$@"
elif [ -x build/bin/quorl-session-daemon ]; then
  exec build/bin/quorl-session-daemon "${@:---version}"
else
  echo "quorl $(sed -n 's/^project(quorl VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
fi
