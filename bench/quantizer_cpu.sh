#!/usr/bin/env bash
# Wall time and CPU time of quantising saves: one photo (a 1000x700 JPEG of
# ImageMagick's plasma:fractal, seeded), alone and as a batch of 8 at -j 1, 2,
# 4 and 8, beside ImageMagick's convert. CPU time far above wall time means
# threads that spin or contend rather than work. Each line is the best of
# RUNS whole-process runs (default 3), measured with GNU time.
# Usage: bench/quantizer_cpu.sh [RUNS]   QXGIF=path/to/qxgif (default build/bin/qxgif)
set -euo pipefail
cd "$(dirname "$0")/.."
QXGIF=${QXGIF:-build/bin/qxgif}
RUNS=${1:-3}
for tool in convert "$QXGIF" /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert -seed 7 -size 1000x700 plasma:fractal -quality 90 "$work/photo.jpg"
for i in 1 2 3 4 5 6 7 8; do cp "$work/photo.jpg" "$work/p$i.jpg"; done

# best NAME COMMAND...: the run of least wall time, as "wall s, cpu s".
best() {
  local name=$1; shift
  local line
  line=$(for ((r = 0; r < RUNS; r++)); do
    /usr/bin/time -f '%e %U %S' "$@" 2>&1 >/dev/null | tail -1
  done | sort -n | head -1)
  read -r wall user system <<<"$line"
  printf '| %-34s | %6.2f | %6.2f | %5.1fx |\n' "$name" "$wall" \
    "$(echo "$user + $system" | bc)" "$(echo "($user + $system) / ($wall + 0.001)" | bc -l)"
}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
echo "| job | wall s | CPU s | CPU/wall |"
echo "|---|---|---|---|"
best "qxgif save, one photo" "$QXGIF" -q save "$work/photo.jpg" -o "$work/one.gif"
best "qxgif -j 1 save, one photo" "$QXGIF" -q -j 1 save "$work/photo.jpg" -o "$work/one.gif"
best "convert, one photo" convert "$work/photo.jpg" "$work/convert.gif"
for j in 1 2 4 8; do
  best "qxgif -j $j save, 8 photos" "$QXGIF" -q -j "$j" save "$work"/p?.jpg -o "$work/b_%s.gif"
done
