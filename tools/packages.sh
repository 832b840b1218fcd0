# Debian packages of each job, and a function that installs the missing ones.
# Sourced by setup.sh, run-tests.sh and .ci/run, so the three never disagree.

# What the build of the libraries and qxgif, and the demonstration, need.
QX_BUILD_PACKAGES=(cmake ninja-build g++ pkg-config
                   libspng-dev libjpeg62-turbo-dev libimagequant-dev libstb-dev
                   libcli11-dev nlohmann-json3-dev)
# What the tests add: GoogleTest, giflib as the reference decoder, clang for
# the header checks and sanitizers, the tools the host's tests compare
# composited frames with (ImageMagick, Pillow), TurboJPEG to make their JPEG
# inputs with, groff to check the manual page, and clang-format, which CI
# checks the layout of the sources with.
QX_TEST_PACKAGES=(libgtest-dev libgmock-dev libgif-dev clang libclang-rt-14-dev clang-format
                  imagemagick python3-pil libturbojpeg0-dev groff-base)
# The benchmark.
QX_BENCH_PACKAGES=(libbenchmark-dev gifsicle)

# Installs those of the given packages that are not installed; needs root or
# sudo only when something is missing.
qx_install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}
