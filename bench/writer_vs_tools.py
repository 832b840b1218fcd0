#!/usr/bin/python3
"""The animation writer beside ImageMagick and gifsicle on the same frames.

Makes the inputs with Pillow (all generated here, nothing downloaded):
  terminal  a 640x480 terminal recording, 300 frames: text typed a few
            characters a frame, a blinking cursor, 16 colours;
  slides    a 640x480 slide show, 12 slides of 8 frames each, a bullet
            appearing on each, 32 colours;
  sprite    a 320x240 sprite moving over a still photo-like background,
            120 frames, 256 colours;
  scene     the 320x240 moving scene of bench/animate_vs_convert.sh, for the
            times (320 and 640 frames).
Every input's frames share one palette and are saved as 8-bit BMP (for
writer_bench, which times the writer in-process) and as PNG (for convert).

Sizes (bytes): our writer without and with QX_GIF_WRITE_OPTIMIZE (the
frames' palette as the global table), then with that table in the order of
use and QX_GIF_WRITE_MERGE_REPEATS, as a host that knows every frame gives
them (qxgif animate orders its table the same way); `gifsicle -O3` of our
unoptimised GIF, and `convert -layers optimize` of the PNG frames.
Times: building 320 and 640 scene frames through the writer against
`convert -delay 4 -loop 0` of the PNGs, without and with `-layers optimize`
(a whole process, its PNG decoding included); appending one frame in place to a GIF of 10,000 frames against
writing that frame alone into a new GIF. Medians of RUNS runs.

Usage: bench/writer_vs_tools.py [--runs N] [--bin build-bench/bin] [--sizes-only]
"""
import argparse
import collections
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageDraw


def save_frames(folder, frames, palette):
    os.makedirs(folder, exist_ok=True)
    bmps, pngs = [], []
    for n, data in enumerate(frames):
        im = Image.frombytes('P', data[0], data[1])
        im.putpalette(palette)
        bmp = os.path.join(folder, f'f{n:05d}.bmp')
        png = os.path.join(folder, f'f{n:05d}.png')
        im.save(bmp)
        im.save(png)
        bmps.append(bmp)
        pngs.append(png)
    return bmps, pngs


def palette_bmp(path, palette, colours):
    """A 1x1 8-bit BMP whose table holds exactly the palette's colours: the
    global table a host gives the writer for frames it quantised to them."""
    import struct
    table = b''.join(bytes([palette[3 * i + 2], palette[3 * i + 1], palette[3 * i], 0])
                     for i in range(colours))
    info = struct.pack('<IiiHHIIiiII', 40, 1, 1, 1, 8, 0, 4, 2835, 2835, colours, 0)
    pixels = b'\0\0\0\0'
    offset = 14 + len(info) + len(table)
    header = struct.pack('<2sIHHI', b'BM', offset + len(pixels), 0, 0, offset)
    with open(path, 'wb') as out:
        out.write(header + info + table + pixels)
    return path


def terminal():
    w, h = 640, 480
    palette = []
    for i in range(16):
        palette += [(i * 37) % 256, (i * 91) % 256, (i * 53) % 256]
    palette[0:3] = [12, 12, 20]
    palette[3:6] = [200, 200, 200]
    palette += [0] * (768 - len(palette))
    text = ('$ make -j6 && ./run-tests.sh  # building the plug-in, the host and the tests '
            'then running every suite; ') * 12
    im = Image.new('P', (w, h), 0)
    draw = ImageDraw.Draw(im)
    frames = []
    typed = 0
    for n in range(300):
        typed += 3
        shown = text[:typed]
        im.paste(0, (0, 0, w, h))
        cols = 78
        for row in range(0, len(shown) // cols + 1):
            line = shown[row * cols:(row + 1) * cols]
            draw.text((6, 6 + row * 14), line, fill=1 + row % 7)
        x = 6 + (len(shown) % cols) * 6
        y = 6 + (len(shown) // cols) * 14
        if (n // 15) % 2 == 0:
            draw.rectangle((x, y, x + 5, y + 11), fill=1)
        frames.append(((w, h), im.tobytes()))
    return frames, palette


def slides():
    w, h = 640, 480
    palette = []
    for i in range(32):
        palette += [(i * 8) % 256, (255 - i * 6) % 256, (i * 29) % 256]
    palette += [0] * (768 - len(palette))
    frames = []
    for s in range(12):
        im = Image.new('P', (w, h), 1 + s % 5)
        draw = ImageDraw.Draw(im)
        draw.rectangle((40, 30, 600, 90), fill=10 + s % 7)
        draw.text((60, 50), f'Slide {s + 1}: what the writer does', fill=0)
        for b in range(4):
            draw.text((80, 130 + b * 50), f'- point {b + 1} of slide {s + 1}', fill=20)
        for k in range(8):
            if k >= 3:
                draw.ellipse((560, 380, 600, 420), fill=25 + k % 3)
            frames.append(((w, h), im.tobytes()))
    return frames, palette


def sprite():
    w, h = 320, 240
    rgb = Image.new('RGB', (w, h))
    pixels = rgb.load()
    seed = 12345
    for y in range(h):
        for x in range(w):
            seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
            grain = (seed >> 16) % 24
            pixels[x, y] = ((x * 255 // w + grain) % 256, (y * 255 // h + grain) % 256,
                            (128 + (x - y) // 3 + grain) % 256)
    background = rgb.quantize(colors=250)
    palette = background.getpalette()[:768]
    palette += [0] * (768 - len(palette))
    palette[250 * 3:252 * 3] = [255, 255, 0, 200, 0, 0]
    frames = []
    for n in range(120):
        im = background.copy()
        draw = ImageDraw.Draw(im)
        sx = 10 + (n * 5) % (w - 60)
        sy = 20 + int(80 + 60 * ((n % 40) - 20) / 20)
        draw.ellipse((sx, sy, sx + 40, sy + 40), fill=250)
        draw.rectangle((sx + 12, sy + 12, sx + 28, sy + 20), fill=251)
        frames.append(((w, h), im.tobytes()))
    return frames, palette


def scene(count, w=320, h=240):
    palette = []
    for i in range(256):
        palette += [i, (i * 3) % 256, 255 - i]
    frames = []
    for n in range(count):
        data = bytearray(w * h)
        sx = (n * 3) % w
        for y in range(h):
            row = y * w
            for x in range(w):
                v = ((x + n * 2) // 10 + y // 8) % 64 * 4
                if sx <= x < sx + w // 8 and h // 3 <= y < h // 3 + h // 4:
                    v = 250
                data[row + x] = v
        frames.append(((w, h), bytes(data)))
    return frames, palette


def in_use_order(frames, palette, colours):
    """The frames and palette renumbered so that as many frames as can
    code in few bits: each frame needs the colours of the pixels it changes
    (the first one all of its own). The colour that the fewest frames still
    in the running need goes to the end, and every frame needing it drops out
    of the running. Ties are broken both ways (the colour fewer changed
    pixels show goes further back, or the one more show), and the order kept
    is the one whose frames' changed pixels times the code bits of their
    largest index come to less, as qxgif animate does."""
    needs, sizes, pixels = [], [], collections.Counter()
    before = None
    for _, data in frames:
        changed = data if before is None else bytes(b for a, b in zip(before, data) if a != b)
        if before is not None:
            pixels.update(changed)
        needs.append(set(changed))
        sizes.append(len(changed))
        before = data

    def peel(busier_back):
        votes = collections.Counter()
        for need in needs:
            votes.update(need)
        running = [True] * len(needs)
        left = set(range(colours))
        tail = []
        while left:
            last = min(left, key=lambda c: (votes[c], -pixels[c] if busier_back else pixels[c], -c))
            left.remove(last)
            tail.append(last)
            for k, need in enumerate(needs):
                if running[k] and last in need:
                    running[k] = False
                    for c in need:
                        votes[c] -= 1
        return tail[::-1]

    def cost(order):
        place = {c: n for n, c in enumerate(order)}
        return sum(size * max(2, max((place[c] for c in need), default=0).bit_length())
                   for need, size in zip(needs, sizes))

    order = min((peel(False), peel(True)), key=cost)
    number = bytearray(256)
    for n, c in enumerate(order):
        number[c] = n
    ordered = []
    for c in order:
        ordered += palette[3 * c:3 * c + 3]
    ordered += [0] * (768 - len(ordered))
    return [(size, data.translate(bytes(number))) for size, data in frames], ordered


def run_writer(bench, args):
    done = subprocess.run([bench] + args, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f'writer_bench {args[0]} {args[1]}: {done.stderr.strip()}')
    return dict(item.split('=') for item in done.stdout.split())


def run_tool(command):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f'{command[0]} failed: {done.stderr.strip()[-400:]}')


def timed(command):
    start = time.perf_counter()
    run_tool(command)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--runs', type=int, default=3)
    parser.add_argument('--bin', default='build-bench/bin')
    parser.add_argument('--sizes-only', action='store_true', help='the size table alone')
    options = parser.parse_args()
    bench = os.path.join(options.bin, 'writer_bench')
    for tool in ('convert', 'gifsicle', bench):
        if shutil.which(tool) is None and not os.path.exists(tool):
            sys.exit(f'missing {tool}')
    work = tempfile.mkdtemp()
    # Debian's ImageMagick 6 policy caps the pixel cache (1 GiB of disk),
    # which 300 frames of 640x480 exceed; convert reads this one first.
    with open(os.path.join(work, 'policy.xml'), 'w') as policy:
        policy.write('<policymap>\n'
                     '  <policy domain="resource" name="memory" value="4GiB"/>\n'
                     '  <policy domain="resource" name="map" value="8GiB"/>\n'
                     '  <policy domain="resource" name="disk" value="16GiB"/>\n'
                     '</policymap>\n')
    os.environ['MAGICK_CONFIGURE_PATH'] = work
    # The writer's temporary files in a folder of the run's own, which no
    # other program on the machine tidies up.
    os.makedirs(os.path.join(work, 'tmp'))
    os.environ['TMPDIR'] = os.path.join(work, 'tmp')
    try:
        print('| Input | frames | ours | ours, optimised | ours, optimised, table in use order, '
              'repeats merged | gifsicle -O3 | convert -layers optimize |')
        print('|---|---:|---:|---:|---:|---:|---:|')
        for name, make, colours in (('terminal 640x480', terminal, 16),
                                    ('slides 640x480', slides, 32),
                                    ('sprite over a photo 320x240', sprite, 252)):
            frames, palette = make()
            folder = os.path.join(work, name.split()[0])
            bmps, pngs = save_frames(folder, frames, palette)
            bmps = [palette_bmp(os.path.join(folder, 'palette.bmp'), palette, colours)] + bmps
            plain = os.path.join(folder, 'plain.gif')
            ours = os.path.join(folder, 'ours.gif')
            gs = os.path.join(folder, 'gifsicle.gif')
            im = os.path.join(folder, 'convert.gif')
            plain_size = run_writer(bench, ['build', plain, 'g'] + bmps)['bytes']
            opt = run_writer(bench, ['build', ours, 'og'] + bmps)
            frames, palette = in_use_order(frames, palette, colours)
            bmps, _ = save_frames(os.path.join(folder, 'ordered'), frames, palette)
            bmps = [palette_bmp(os.path.join(folder, 'ordered.bmp'), palette, colours)] + bmps
            best = run_writer(bench, ['build', ours, 'omg'] + bmps)
            run_tool(['gifsicle', '-O3', plain, '-o', gs])
            run_tool(['convert', '-delay', '4', '-loop', '0'] + pngs + ['-layers', 'optimize', im])
            print(f'| {name} | {len(frames)} | {plain_size} | {opt["bytes"]} | {best["bytes"]} | '
                  f'{os.path.getsize(gs)} | {os.path.getsize(im)} |')
            shutil.rmtree(folder)
        if options.sizes_only:
            return

        print()
        print('| Frames of 320x240 | writer | writer, optimised | convert | '
              'convert -layers optimize | writer peak blocks |')
        print('|---:|---:|---:|---:|---:|---:|')
        frames, palette = scene(640)
        folder = os.path.join(work, 'scene')
        bmps, pngs = save_frames(folder, frames, palette)
        table = palette_bmp(os.path.join(folder, 'palette.bmp'), palette, 256)
        for count in (320, 640):
            plain, opt, conv, conv_opt = [], [], [], []
            peak = 0
            for _ in range(options.runs):
                r = run_writer(bench, ['build', os.path.join(folder, 'w.gif'), 'g', table] +
                               bmps[:count])
                plain.append(float(r['seconds']))
                peak = max(peak, int(r['peakBlockBytes']))
                r = run_writer(bench, ['build', os.path.join(folder, 'o.gif'), 'og', table] +
                               bmps[:count])
                opt.append(float(r['seconds']))
                conv.append(timed(['convert', '-delay', '4', '-loop', '0'] + pngs[:count] +
                                  [os.path.join(folder, 'c.gif')]))
                conv_opt.append(timed(['convert', '-delay', '4', '-loop', '0'] + pngs[:count] +
                                      ['-layers', 'optimize', os.path.join(folder, 'c.gif')]))
            print(f'| {count} | {statistics.median(plain):.3f} s | {statistics.median(opt):.3f} s | '
                  f'{statistics.median(conv):.3f} s | {statistics.median(conv_opt):.3f} s | '
                  f'{peak / 1e6:.2f} MB |')
        shutil.rmtree(folder)

        frames, palette = scene(100, 64, 48)
        folder = os.path.join(work, 'long')
        bmps, _ = save_frames(folder, frames, palette)
        big = os.path.join(folder, 'big.gif')
        run_writer(bench, ['build', big, 'g', palette_bmp(os.path.join(folder, 'palette.bmp'),
                                                          palette, 256)] +
                   [bmps[i % 100] for i in range(10000)])
        appended, alone = [], []
        for _ in range(max(options.runs, 5)):
            target = os.path.join(folder, 'a.gif')
            shutil.copyfile(big, target)
            appended.append(float(run_writer(bench, ['append', target, bmps[7]])['seconds']))
            alone.append(float(run_writer(bench, ['single', os.path.join(folder, 's.gif'),
                                                  bmps[7]])['seconds']))
        print()
        print(f'Appending one 64x48 frame to a GIF of 10,000 frames ({os.path.getsize(big)} bytes), '
              f'in place: {statistics.median(appended) * 1e3:.2f} ms; that frame alone into a new '
              f'GIF: {statistics.median(alone) * 1e3:.2f} ms.')
    finally:
        shutil.rmtree(work)


if __name__ == '__main__':
    main()
