#!/usr/bin/env bash
# Runs every install line of the README as it is written, in a fresh copy of
# the tracked files (a clone without its history), with the prefix pointed
# at a scratch folder: the line must configure, build and install, the
# installed qxgif must run, and setup.sh's own configure must then work on
# the same build folder (which it does not when the README's generator
# differs from setup.sh's).
#   check_readme_install.sh
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mapfile -t lines < <(grep -E '^cmake -S .*cmake --install' "$source/README.md" | sort -u)
[ "${#lines[@]}" -gt 0 ] || fail "the README has no install line"
setupConfigure=$(grep -E '^cmake -S \. -B build' "$source/setup.sh")
copy=$scratch/clone
mkdir -p "$copy"
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source" && git ls-files -z | xargs -0 cp --parents -t "$copy")
else
  (cd "$source" && find . -path ./build\* -prune -o -type f -print0 | xargs -0 cp --parents -t "$copy")
fi
for line in "${lines[@]}"; do
  echo "README: $line"
  rm -rf "$copy/build" "$scratch/prefix"
  run=${line//\/usr\/local/$scratch/prefix}
  (cd "$copy" && bash -euo pipefail -c "$run") >"$scratch/log" 2>&1 ||
    { tail -20 "$scratch/log"; fail "the README line fails: $line"; continue; }
  "$scratch/prefix/bin/qxgif" --version >/dev/null || fail "the qxgif it installed does not run"
  (cd "$copy" && bash -euo pipefail -c "$setupConfigure") >"$scratch/log" 2>&1 ||
    { tail -5 "$scratch/log"; fail "setup.sh's configure fails after: $line"; }
done
[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "every install line of the README works as written"
