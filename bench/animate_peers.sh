#!/usr/bin/env bash
# qxgif animate beside ImageMagick's convert -layers optimize and gifsicle -O3
# on four kinds of animation made here: a sprite over a photo, a screen
# recording, a slide show and a video clip (the photos are ImageMagick's
# plasma:fractal with fixed seeds, the rest drawn with Pillow). For each
# output: its size, its PSNR against the source frames (every frame composed
# by qxgif load --composite, the same reader for all), the share of pixels
# that do not change in the source yet change on the screen, wall and CPU
# time. Then lossy compression (qxgif edit --lossy, gifsicle -O3 --lossy) and
# a delay edit of a long recording (qxgif edit --delay, gifsicle -d20).
# Usage: bench/animate_peers.sh   QXGIF=path/to/qxgif (default build/bin/qxgif)
set -euo pipefail
cd "$(dirname "$0")/.."
QXGIF=$(realpath "${QXGIF:-build/bin/qxgif}")
for tool in convert gifsicle /usr/bin/time "$QXGIF"; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

convert -seed 3 -size 640x480 plasma:fractal photo.png
convert -seed 8 -size 960x720 plasma:fractal wide.png
for s in 1 2 3 4 5 6; do convert -seed "$s" -size 480x360 plasma:fractal "slide$s.png"; done

/usr/bin/python3 - <<'PY'
import os
from PIL import Image, ImageDraw
os.makedirs("sprite", exist_ok=True); os.makedirs("screen", exist_ok=True)
os.makedirs("slides", exist_ok=True); os.makedirs("clip", exist_ok=True)
photo = Image.open("photo.png").convert("RGB").crop((0, 0, 320, 240))
for n in range(120):
    im = photo.copy()
    d = ImageDraw.Draw(im)
    x = (n * 5) % 280
    d.ellipse((x, 90, x + 40, 130), fill=(230, 40, 40))
    d.rectangle((x + 12, 100, x + 28, 120), fill=(250, 230, 60))
    im.save(f"sprite/{n:04d}.png")
lines = []
for n in range(300):
    im = Image.new("RGB", (640, 480), (24, 26, 30))
    d = ImageDraw.Draw(im)
    if n % 6 == 0:
        lines.append(f"$ make -j8 target{n // 6:03d}   [{'#' * (n % 40)}]  ok {n * 37 % 1000}")
    for i, text in enumerate(lines[-28:]):
        d.text((8, 8 + i * 16), text, fill=(200, 220, 200))
    if n % 2 == 0:
        d.rectangle((8, 8 + min(len(lines), 28) * 16, 16, 20 + min(len(lines), 28) * 16), fill=(200, 220, 200))
    im.save(f"screen/{n:04d}.png")
for s in range(1, 7):
    Image.open(f"slide{s}.png").convert("RGB").save(f"slides/{s:04d}.png")
wide = Image.open("wide.png").convert("RGB")
for n in range(40):
    wide.crop((n * 8, n * 5, n * 8 + 320, n * 5 + 240)).save(f"clip/{n:04d}.png")
PY

# psnr GIF DIR: mean PSNR of the GIF's composed frames against DIR's PNGs, the
# share (%) of pixels still in the source that change on the screen, and the
# count of frames that show more than 1 % of their pixels wrong by more than
# 48 in a channel (what no quantiser does to a frame that had few colours).
psnr() {
  rm -rf seen && mkdir seen
  "$QXGIF" -q load "$1" --image all --composite -o seen/%04d.png
  /usr/bin/python3 - "$2" <<'PY'
import sys, glob, math
from PIL import Image, ImageChops, ImageStat
src = sorted(glob.glob(sys.argv[1] + "/*.png")); got = sorted(glob.glob("seen/*.png"))
assert len(src) == len(got), (len(src), len(got))
mse = 0.0; still = moved = wrong = 0
prev_s = prev_g = None
for a, b in zip(src, got):
    s = Image.open(a).convert("RGB"); g = Image.open(b).convert("RGB")
    diff = ImageChops.difference(s, g)
    st = ImageStat.Stat(diff)
    mse += sum(r * r for r in st.rms) / 3
    far = diff.point(lambda v: 255 if v > 48 else 0).convert("L").point(lambda v: 255 if v else 0)
    wrong += ImageStat.Stat(far).sum[0] / 255 > 0.01 * s.width * s.height
    if prev_s is not None:
        ms = ImageChops.difference(s, prev_s).convert("L").point(lambda v: 255 if v else 0)
        mg = ImageChops.difference(g, prev_g).convert("L").point(lambda v: 255 if v else 0)
        still_mask = ImageChops.invert(ms)
        still += ImageStat.Stat(still_mask).sum[0] / 255
        moved += ImageStat.Stat(ImageChops.multiply(still_mask, mg)).sum[0] / 255
    prev_s, prev_g = s, g
mse /= len(src)
print("%.2f %.2f %d" % (99 if mse == 0 else 10 * math.log10(255 * 255 / mse),
                        100 * moved / max(still, 1), wrong))
PY
}

# timed NAME COMMAND...: runs it, prints "wall cpu".
timed() {
  /usr/bin/time -f '%e %U %S' -o t.txt "$@" >/dev/null 2>&1 || true
  read -r wall user system < <(tail -1 t.txt)
  echo "$wall $(echo "$user + $system" | bc)"
}

row() {  # row INPUT TOOL GIF TIMES
  read -r p s x <<<"$(psnr "$3" "${5:-$1}")"
  read -r w c <<<"$4"
  printf '| %-9s | %-42s | %10s | %6s | %7s | %6s | %6s | %6s |\n' "$1" "$2" "$(stat -c %s "$3")" "$p" "$s" "$x" "$w" "$c"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
echo "| input | tool | bytes | PSNR dB | still moved % | frames wrong | wall s | CPU s |"
echo "|---|---|---|---|---|---|---|---|"
for input in sprite screen slides clip; do
  delay=4; [ "$input" = slides ] && delay=200
  t=$(timed "$QXGIF" -q animate -o "ours-$input.gif" --delay "$delay" "$input"/*.png)
  row "$input" "qxgif animate" "ours-$input.gif" "$t"
  t=$(timed convert -delay "$delay" -loop 0 "$input"/*.png -layers optimize "im-$input.gif")
  row "$input" "convert -layers optimize" "im-$input.gif" "$t"
  convert -delay "$delay" -loop 0 "$input"/*.png "plain-$input.gif"
  t=$(timed gifsicle -O3 "plain-$input.gif" -o "gs-$input.gif")
  row "$input" "convert, then gifsicle -O3 (gifsicle only)" "gs-$input.gif" "$t"
  "$QXGIF" -q animate --no-optimize -o "whole-$input.gif" --delay "$delay" "$input"/*.png
  t=$(timed gifsicle -O3 "whole-$input.gif" -o "gsq-$input.gif")
  row "$input" "qxgif animate --no-optimize, gifsicle -O3" "gsq-$input.gif" "$t"
  # Lossiness on gifsicle's scale; the sweep below finds the levels that meet
  # gifsicle's PSNR.
  for level in 20 80; do
    t=$(timed "$QXGIF" -q edit "ours-$input.gif" -o "lossy-$input.gif" --lossy "$level")
    row "$input" "qxgif edit --lossy $level" "lossy-$input.gif" "$t"
  done
  t=$(timed gifsicle -O3 --lossy=80 "plain-$input.gif" -o "gsl-$input.gif")
  row "$input" "gifsicle -O3 --lossy=80" "gsl-$input.gif" "$t"
  t=$(timed gifsicle -O3 --lossy=80 "whole-$input.gif" -o "gslq-$input.gif")
  row "$input" "qxgif --no-optimize, gifsicle -O3 --lossy=80" "gslq-$input.gif" "$t"
done

# The lossy levels between, for the size at gifsicle's PSNR.
echo
echo "| input | qxgif edit --lossy | bytes | PSNR dB |"
echo "|---|---|---|---|"
for input in sprite slides clip; do
  for level in 44 48 52 56 60 64 68 72 76; do
    "$QXGIF" -q edit "ours-$input.gif" -o sweep.gif --lossy "$level"
    read -r p _ <<<"$(psnr sweep.gif "$input")"
    printf '| %s | %s | %s | %s |\n' "$input" "$level" "$(stat -c %s sweep.gif)" "$p"
  done
done
echo

# convert's screen recording goes wrong where the text starts to scroll
# (frame 245 on); its first 245 frames alone, where it does not.
mkdir screen245
echo "| input | tool | bytes | PSNR dB | still moved % | frames wrong | wall s | CPU s |"
echo "|---|---|---|---|---|---|---|---|"
for f in screen/*.png; do
  n=$(basename "$f" .png)
  [ "$((10#$n))" -lt 245 ] && ln -s "../$f" "screen245/$n.png"
done
t=$(timed "$QXGIF" -q animate -o ours-s245.gif --delay 4 screen245/*.png)
row screen245 "qxgif animate" ours-s245.gif "$t"
t=$(timed convert -delay 4 -loop 0 screen245/*.png -layers optimize im-s245.gif)
row screen245 "convert -layers optimize" im-s245.gif "$t"
"$QXGIF" -q animate --no-optimize -o whole-s245.gif --delay 4 screen245/*.png
t=$(timed gifsicle -O3 whole-s245.gif -o gsq-s245.gif)
row screen245 "qxgif animate --no-optimize, gifsicle -O3" gsq-s245.gif "$t"

echo
echo "| delay edit of the screen recording (300 frames) | bytes | wall s | CPU s |"
echo "|---|---|---|---|"
read -r w c <<<"$(timed "$QXGIF" -q edit ours-screen.gif -o delayed.gif --delay 20)"
printf '| qxgif edit --delay 20 | %s | %s | %s |\n' "$(stat -c %s delayed.gif)" "$w" "$c"
read -r w c <<<"$(timed gifsicle -d20 ours-screen.gif -o gsdelayed.gif)"
printf '| gifsicle -d20 | %s | %s | %s |\n' "$(stat -c %s gsdelayed.gif)" "$w" "$c"
printf '| (input) | %s | | |\n' "$(stat -c %s ours-screen.gif)"
