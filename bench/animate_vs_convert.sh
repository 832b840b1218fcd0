#!/usr/bin/env bash
# Builds animated GIFs of 320 and 640 frames of 320x240 from the same frames
# with `qxgif animate` (on a file, and with --memory) and with ImageMagick's
# `convert`, each run as a whole process, timed with hyperfine. The frames
# are a moving scene made with Pillow, stored as 8-bit BMPs, 8-bit PNGs and
# truecolour PNGs (FORMATS, default "bmp png"; "rgb.png" for the truecolour
# ones, where convert quantises every frame and takes minutes).
# Usage: bench/animate_vs_convert.sh [RUNS]
#   QXGIF=path/to/qxgif (default build/bin/qxgif; build it in Release first)
#   BEFORE=path/to/an/older/qxgif  also times it, and checks that it writes
#                                  the same bytes
set -euo pipefail
cd "$(dirname "$0")/.."
QXGIF=${QXGIF:-build/bin/qxgif}
RUNS=${1:-3}
FORMATS=${FORMATS:-bmp png}
BEFORE=${BEFORE:-}
for tool in hyperfine convert "$QXGIF" ${BEFORE:+"$BEFORE"}; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" <<'PY'
import sys
from PIL import Image
out = sys.argv[1]
W, H = 320, 240
palette = []
for i in range(256):
    palette += [i, (i * 3) % 256, 255 - i]
for n in range(640):
    im = Image.new('P', (W, H))
    data = bytearray(W * H)
    sx = (n * 3) % W
    for y in range(H):
        row = y * W
        for x in range(W):
            v = ((x + n * 2) // 10 + y // 8) % 64 * 4
            if sx <= x < sx + 40 and 80 <= y < 140:
                v = 250
            data[row + x] = v
    im.frombytes(bytes(data))
    im.putpalette(palette)
    im.save(f"{out}/f{n:04d}.bmp")
    im.save(f"{out}/f{n:04d}.png")
    im.convert("RGB").save(f"{out}/f{n:04d}.rgb.png")
PY

for format in $FORMATS; do
  for count in 320 640; do
    frames=()
    for ((i = 0; i < count; i++)); do frames+=("$(printf '%s/f%04d.%s' "$work" "$i" "$format")"); done
    before=()
    if [[ -n $BEFORE ]]; then
      before=(-n "before: qxgif animate, $count frames"
              "$BEFORE animate -o $work/before$count.gif --delay 4 ${frames[*]}")
    fi
    echo "### $format frames"
    hyperfine --warmup 1 --runs "$RUNS" --export-markdown "$work/table$count.md" \
      "${before[@]}" \
      -n "qxgif animate, $count frames" \
      "$QXGIF animate -o $work/ours$count.gif --delay 4 ${frames[*]}" \
      -n "qxgif animate --memory, $count frames" \
      "$QXGIF animate --memory -o $work/memory$count.gif --delay 4 ${frames[*]}" \
      -n "convert, $count frames" \
      "convert -delay 4 -loop 0 ${frames[*]} $work/convert$count.gif"
    cat "$work/table$count.md"
    ls -l "$work/ours$count.gif" "$work/convert$count.gif" | awk '{print $5, $9}'
    if [[ -n $BEFORE ]]; then
      cmp "$work/before$count.gif" "$work/ours$count.gif" && echo "the same bytes as before"
    fi
  done
done
