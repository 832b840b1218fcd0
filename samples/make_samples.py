#!/usr/bin/python3
"""Makes the bundled samples of qxgif: four palette PNG frames of a ball that
bounces across a sky (frame-0.png ... frame-3.png, the frames of `qxgif demo`)
and sample.gif, an animated GIF of the same frames written by Pillow, so that
the plug-in is shown reading a GIF from another encoder.

Deterministic: the same Pillow gives the same bytes. Run from anywhere:
    /usr/bin/python3 samples/make_samples.py
"""
import os

from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))
WIDTH, HEIGHT = 96, 64
FRAMES = 4


def palette():
    """Entries 0-63: sky from deep blue to pale; 64-127: ground greens;
    128-191: the ball from dark to bright red; the rest black."""
    colours = []
    for i in range(64):
        colours += [20 + i * 2, 40 + i * 2, 120 + i * 2]
    for i in range(64):
        colours += [30 + i, 90 + i * 2, 30 + i]
    for i in range(64):
        colours += [100 + i * 2, 10 + i // 2, 10 + i // 2]
    colours += [0, 0, 0] * 64
    return colours


def frame(n):
    image = Image.new("P", (WIDTH, HEIGHT))
    image.putpalette(palette())
    pixels = image.load()
    horizon = HEIGHT * 3 // 4
    for y in range(HEIGHT):
        for x in range(WIDTH):
            if y < horizon:
                pixels[x, y] = y * 63 // horizon
            else:
                pixels[x, y] = 64 + ((x // 6 + y // 3 + n) % 8) * 8
    # The ball: shaded rings, highest in frame 0 and 3, lowest in 1 and 2.
    cx = 16 + n * 20
    cy = [16, 32, 40, 24][n]
    radius = 10
    draw = ImageDraw.Draw(image)
    for ring in range(radius, 0, -1):
        shade = 128 + (radius - ring) * 63 // radius
        draw.ellipse((cx - ring, cy - ring, cx + ring, cy + ring), fill=shade)
    return image


def main():
    frames = [frame(n) for n in range(FRAMES)]
    for n, image in enumerate(frames):
        image.save(os.path.join(HERE, "frame-%d.png" % n), optimize=False)
    frames[0].save(os.path.join(HERE, "sample.gif"), save_all=True, append_images=frames[1:],
                   duration=150, loop=0, comment=b"sample frames made by Pillow")


if __name__ == "__main__":
    main()
