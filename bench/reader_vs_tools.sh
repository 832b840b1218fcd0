#!/usr/bin/env bash
# Whole processes on long animations of small frames, as the reader's
# targets name them: `qxgif info --image all` beside `gifsicle --info` and
# `identify`, `qxgif load --image all` to PNG beside ImageMagick's `convert`,
# and `--composite` beside `convert -coalesce`, on 2,000 and 8,000 frames of
# 64x48 (a square moving over a gradient, made with Pillow, every frame
# different). Each command runs RUNS times; the best wall time is shown.
# Usage: bench/reader_vs_tools.sh [RUNS]
#   QXGIF=path/to/qxgif (default build/bin/qxgif; build it in Release first)
set -euo pipefail
cd "$(dirname "$0")/.."
QXGIF=${QXGIF:-build/bin/qxgif}
RUNS=${1:-3}
for tool in gifsicle identify convert "$QXGIF"; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" <<'PY'
import sys
from PIL import Image
out = sys.argv[1]
W, H = 64, 48
palette = []
for i in range(256):
    palette += [i, (i * 5) % 256, 255 - i]
for count in (2000, 8000):
    frames = []
    for n in range(count):
        im = Image.new('P', (W, H))
        data = bytearray(W * H)
        sx, sy = (n * 3) % (W - 8), (n * 7) % (H - 8)
        for y in range(H):
            for x in range(W):
                v = (x + y + n) % 200
                if sx <= x < sx + 8 and sy <= y < sy + 8:
                    v = 250
                data[y * W + x] = v
        im.frombytes(bytes(data))
        im.putpalette(palette)
        frames.append(im)
    frames[0].save(f"{out}/anim{count}.gif", save_all=True, append_images=frames[1:],
                   duration=40, loop=0, optimize=False, disposal=1)
PY

# The best of RUNS wall times of a command, in seconds; its output goes to
# a fresh folder each time.
best() {
  local best=""
  for _ in $(seq "$RUNS"); do
    rm -rf "$work/out" && mkdir "$work/out"
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; echo "failed"; return; }
    end=$(date +%s.%N)
    best=$(echo "$start $end ${best:-1e9}" | awk '{t = $2 - $1; print (t < $3 ? t : $3)}')
  done
  echo "$best"
}

printf '| frames | command | qxgif s | tool | tool s | qxgif / tool |\n|---:|---|---:|---|---:|---:|\n'
for count in 2000 8000; do
  gif="$work/anim$count.gif"
  row() {  # what, qxgif seconds, tool name, tool seconds
    printf '| %s | %s | %s | %s | %s | %s |\n' "$count" "$1" "$2" "$3" "$4" \
      "$(echo "$2 $4" | awk '{ printf "%.2f", ($2 > 0 ? $1 / $2 : 0) }')"
  }
  info=$(best "$QXGIF" info "$gif" --image all)
  row "info --image all" "$info" "gifsicle --info" "$(best gifsicle --info "$gif")"
  row "info --image all" "$info" "identify" "$(best identify "$gif")"
  row "load --image all" "$(best "$QXGIF" load "$gif" --image all -o "$work/out/f%05d.png")" \
    "convert" "$(best convert "$gif" "$work/out/f%05d.png")"
  row "load --image all --composite" \
    "$(best "$QXGIF" load "$gif" --image all --composite -o "$work/out/f%05d.png")" \
    "convert -coalesce" "$(best convert "$gif" -coalesce "$work/out/f%05d.png")"
done
