#!/usr/bin/env bash
# One command on a fresh Debian machine: installs what the build and the
# demonstration need and is missing (needs root or sudo), builds, and runs
# the demonstration on the bundled frames. The tests need more (see
# run-tests.sh and .ci/run).
set -euo pipefail
cd "$(dirname "$0")"
. tools/packages.sh
qx_install_missing "${QX_BUILD_PACKAGES[@]}"
cmake -S . -B build -G Ninja -DQXGIF_BUILD_TESTS=OFF
cmake --build build --parallel "$(nproc)"
./build/bin/qxgif demo out/demo
