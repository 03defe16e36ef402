#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing Quorl need.
# Idempotent and quick when everything is already present.
set -euo pipefail

build_pkgs=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev libssl-dev nlohmann-json3-dev libcli11-dev
  libspdlog-dev libfmt-dev libsodium-dev libssh-dev libtomlplusplus-dev
  libsecret-1-dev libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  libcurl4-openssl-dev libarchive-dev librsvg2-bin
  # The static daemon for aarch64 hosts: Debian's cross compiler and the
  # arm64 builds of the only libraries it links (fmt for its CMake files).
  g++-aarch64-linux-gnu libsodium-dev:arm64 libfmt-dev:arm64
)
test_pkgs=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  python3 python3-msgpack python3-cryptography
  chromium webkit2gtk-driver xvfb xauth xdotool x11-apps xclip openssh-server openssh-client
  gnome-keyring dbus dbus-x11 libsecret-tools tmux dtach procps util-linux busybox-static
  minisign openssl x11-utils openbox qemu-user-static
)

want=("${build_pkgs[@]}")
# Node.js may come from elsewhere with its own npm; only fall back to Debian's.
command -v npm >/dev/null 2>&1 || want+=(nodejs npm)
if [ "${1:-}" = "--test" ]; then want+=("${test_pkgs[@]}"); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  # The :arm64 packages need the architecture known to dpkg before the update.
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo_cmd[@]}" dpkg --add-architecture arm64
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
