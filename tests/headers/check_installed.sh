#!/usr/bin/env bash
# Installs the build into a scratch prefix and uses it as a host written
# elsewhere would: each public header, alone and with the others, must
# compile warning-free as C89, C99, C11 and C17 and as C++11, 14, 17 and 20
# under gcc and clang with -pedantic-errors; a C host found through
# pkg-config and one found through the CMake package must link and see the
# version of the headers in the library; each library's soname must follow
# the major version and its RUNPATH be $ORIGIN, so that a host told only
# where the plug-in is starts; outside a Debug build nothing installed may
# hold debug information or a path of the build; qxgif must run from the
# prefix with its manual page and the demonstration's frames.
#   check_installed.sh BUILD_DIR [SANITIZE [C_COMPILER]]
# The hosts are built with the compiler and sanitizers of the build, whose
# runtimes the libraries need.
set -euo pipefail
build=$1
sanitize=${2:-}
hostcc=${3:-cc}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
include=$prefix/include
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

headers=(qx/platform.h qx/comlib.h qx/version.h qx/gif_plugin.h)
# Each header alone, then all of them in both orders.
sources=()
for header in "${headers[@]}"; do sources+=("#include <$header>"); done
sources+=("#include <qx/gif_plugin.h>
#include <qx/comlib.h>
#include <qx/platform.h>")
sources+=("#include <qx/platform.h>
#include <qx/comlib.h>
#include <qx/gif_plugin.h>")
flags=(-Wall -Wextra -pedantic-errors -Werror -fsyntax-only -I "$include")

for compiler in gcc clang; do
  command -v "$compiler" >/dev/null || { fail "$compiler is not installed"; continue; }
  for standard in c89 c99 c11 c17; do
    for source in "${sources[@]}"; do
      printf '%s\nint qx_check_unit;\n' "$source" |
        "$compiler" -x c -std="$standard" "${flags[@]}" - ||
        fail "$compiler -std=$standard: $(echo "$source" | tr '\n' ' ')"
    done
  done
done
for compiler in g++ clang++; do
  command -v "$compiler" >/dev/null || { fail "$compiler is not installed"; continue; }
  for standard in c++11 c++14 c++17 c++20; do
    for source in "${sources[@]}"; do
      printf '%s\nint qx_check_unit;\n' "$source" |
        "$compiler" -x c++ -std="$standard" "${flags[@]}" - ||
        fail "$compiler -std=$standard: $(echo "$source" | tr '\n' ' ')"
    done
  done
done

# A host in C89, built and run against the installed libraries.
cat >"$prefix/host.c" <<'HOST'
#include <qx/gif_plugin.h>
#include <stdio.h>
int main(void) {
    unsigned long expected = ((unsigned long)QX9GIF_VERSION_MAJOR << 16) |
                             ((unsigned long)QX9GIF_VERSION_MINOR << 8) | QX9GIF_VERSION_PATCH;
    GifFrameInfo frame;
    frame.structSize = sizeof frame;
    if (QXLibraryVersion() != expected) {
        printf("library version %lx, headers %lx\n", (unsigned long)QXLibraryVersion(), expected);
        return 1;
    }
    if (_QXGifFrameInfo("", 0, 0, &frame) != 0 || QXGetErrorReason() != QX_REASON_CANNOT_READ) {
        printf("frame query on no source: reason %d\n", QXGetErrorReason());
        return 1;
    }
    printf("%d.%d.%d\n", QX9GIF_VERSION_MAJOR, QX9GIF_VERSION_MINOR, QX9GIF_VERSION_PATCH);
    return 0;
}
HOST
sanitizeFlags=()
if [ -n "$sanitize" ]; then sanitizeFlags=(-fsanitize="$sanitize"); fi
pcdir=$(dirname "$(find "$prefix" -name qx9gif.pc | head -n 1)")
libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir qx9gif)
# shellcheck disable=SC2046
"$hostcc" -std=c89 -Wall -Wextra -pedantic-errors -Werror "${sanitizeFlags[@]}" "$prefix/host.c" \
  -o "$prefix/host" $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs qx9gif) ||
  fail "the pkg-config host does not build"
version=$(LD_LIBRARY_PATH=$libdir "$prefix/host") || fail "the pkg-config host: $version"
pcversion=$(PKG_CONFIG_PATH=$pcdir pkg-config --modversion qx9gif)
[ "$version" = "$pcversion" ] || fail "pkg-config says $pcversion, the headers $version"
major=${version%%.*}

for library in qxplatform Qx9ComD Qx9GifD; do
  soname=$(readelf -d "$libdir/lib$library.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "lib$library.so.$major" ] || fail "lib$library.so has soname '$soname'"
done

# The CMake package: a host that asks for this major version finds it, one
# that asks for the next does not.
mkdir -p "$prefix/cmakehost"
cp "$prefix/host.c" "$prefix/cmakehost/host.c"
for wanted in "$version" "$((major + 1)).0"; do
  cat >"$prefix/cmakehost/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(CheckHost C)
find_package(Qx9Gif $wanted REQUIRED)
add_executable(host host.c)
target_link_libraries(host PRIVATE Qx9Gif::Qx9GifD)
CMAKE
  rm -rf "$prefix/cmakebuild"
  if cmake -S "$prefix/cmakehost" -B "$prefix/cmakebuild" -DCMAKE_PREFIX_PATH="$prefix" \
       -DCMAKE_C_COMPILER="$hostcc" -DCMAKE_C_FLAGS="${sanitizeFlags[*]}" >/dev/null 2>&1; then
    [ "$wanted" = "$version" ] || fail "find_package($wanted) accepted version $version"
    if [ "$wanted" = "$version" ]; then
      cmake --build "$prefix/cmakebuild" >/dev/null || fail "the CMake host does not build"
      LD_LIBRARY_PATH=$libdir "$prefix/cmakebuild/host" >/dev/null || fail "the CMake host fails"
    fi
  else
    [ "$wanted" != "$version" ] || fail "find_package($wanted) did not find version $version"
  fi
done

# Each library finds the others beside it: a host linked with the plug-in
# alone and a run path to it, and no LD_LIBRARY_PATH, starts.
for library in qxplatform Qx9ComD Qx9GifD; do
  runpath=$(readelf -d "$libdir/lib$library.so" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$runpath" = '$ORIGIN' ] || fail "lib$library.so has RUNPATH '$runpath'"
done
cat >"$prefix/pluginonly.c" <<'HOST'
#include <qx/gif_plugin.h>
int main(void) {
    GifFrameInfo frame;
    frame.structSize = sizeof frame;
    return _QXGifFrameInfo("", 0, 0, &frame) == 0 ? 0 : 1;
}
HOST
"$hostcc" "${sanitizeFlags[@]}" -I "$include" "$prefix/pluginonly.c" -o "$prefix/pluginonly" \
  -L "$libdir" -Wl,--as-needed -lQx9GifD -Wl,-rpath,"$libdir" ||
  fail "a host of the plug-in alone does not link"
env -u LD_LIBRARY_PATH "$prefix/pluginonly" || fail "a host of the plug-in alone does not start"

# Stripped, and no path of the source or build tree inside, unless Debug.
source=$(cd "$(dirname "$0")/../.." && pwd)
buildType=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
qxgif=$(find "$prefix" -path '*/bin/qxgif')
if [ "$buildType" != "Debug" ]; then
  for binary in "$qxgif" "$libdir"/lib*.so.*.*.*; do
    ! readelf -S "$binary" | grep -q '\.debug_' || fail "$(basename "$binary") has debug information"
    ! readelf -S "$binary" | grep -q '\.symtab' || [ "$binary" != "$qxgif" ] ||
      fail "qxgif is not stripped"
    for tree in "$source" "$(cd "$build" && pwd)"; do
      ! strings "$binary" | grep -qF "$tree" || fail "$(basename "$binary") holds the path $tree"
    done
  done
fi

# qxgif from the prefix: the plug-in, the manual page and the demonstration.
"$qxgif" --version >/dev/null || fail "the installed qxgif does not run"
man=$(find "$prefix" -path '*/man1/qxgif.1')
[ -n "$man" ] || fail "no manual page qxgif(1)"
if [ -n "$man" ]; then
  for command in info load save append animate demo; do
    grep -q "^Usage: qxgif $command" "$man" || fail "qxgif(1) lacks the command $command"
  done
  if command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww -z "$man" 2>&1)
    [ -z "$warnings" ] || fail "groff warns about qxgif(1): $warnings"
  fi
fi
demo=$(cd "$prefix" && "$qxgif" -q demo "$prefix/demo" 2>&1) || fail "the installed demo fails: $demo"
case "$demo" in *"bundled frames from"*) ;; *) fail "the installed demo finds no frames";; esac

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "headers, packages, sonames, run paths, stripping and the manual page checked"
