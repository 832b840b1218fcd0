#!/usr/bin/env bash
# One command on a fresh Debian machine: installs what the build and the
# demonstration need and is missing (needs root or sudo), builds, and runs
# the demonstration on the bundled frames. The tests need more (see
# run-tests.sh and .ci/run).
set -euo pipefail
cd "$(dirname "$0")"
# The compiler and build tools; then qxgif's image libraries (PNG, JPEG,
# quantisation) and its command line and JSON libraries.
PACKAGES=(cmake ninja-build g++ pkg-config
          libspng-dev libturbojpeg0-dev libimagequant-dev libcli11-dev nlohmann-json3-dev)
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
