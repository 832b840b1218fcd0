#!/usr/bin/env bash
# Installs what the tests need and is missing (root or sudo then), builds
# everything and runs every test (GoogleTest through CTest).
#   ./run-tests.sh            the normal build, in build/
#   BUILD_DIR=build-asan CMAKE_ARGS="-DQXGIF_SANITIZE=address,undefined" ./run-tests.sh
set -euo pipefail
cd "$(dirname "$0")"
. tools/packages.sh
[ -n "${QX_SKIP_INSTALL:-}" ] || qx_install_missing "${QX_BUILD_PACKAGES[@]}" "${QX_TEST_PACKAGES[@]}"
BUILD_DIR=${BUILD_DIR:-build}
GENERATOR=()
if command -v ninja >/dev/null 2>&1; then GENERATOR=(-G Ninja); fi
# shellcheck disable=SC2086
cmake -S . -B "$BUILD_DIR" "${GENERATOR[@]}" -DQXGIF_BUILD_TESTS=ON ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)"
