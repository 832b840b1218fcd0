#!/usr/bin/env bash
# One command on a fresh Debian machine: installs what is missing (needs root
# or sudo), builds, and runs the demonstration on the bundled sample.
set -euo pipefail
cd "$(dirname "$0")"
PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
          libbenchmark-dev libgif-dev pkg-config)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
cmake -S . -B build -G Ninja -DQXGIF_BUILD_TESTS=OFF
cmake --build build --parallel "$(nproc)"
./build/bin/qxgif demo out/demo
