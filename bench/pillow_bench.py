#!/usr/bin/python3
"""Times Pillow's GIF decoder and encoder on GIF files, for the peer table of
run_bench.py. Each file is decoded once off the clock; then the median of
several rounds of

    load: Image.open over the bytes in memory and load() of every frame
    save: each frame, as Pillow holds it (mode P, the file's palette),
          saved as a GIF of its own into memory, optimize=False

and prints JSON: {name: {"load_mpx": MP/s, "save_mpx": MP/s, "save_bytes": n}}.

    /usr/bin/python3 bench/pillow_bench.py [--rounds N] FILE.gif ...

Needs Pillow (python3-pil); run it with the system python3 that has it.
"""

import argparse
import io
import json
import os
import statistics
import time

from PIL import GifImagePlugin, Image, ImageSequence

# Frames that share the palette stay palette images instead of becoming RGB,
# so every frame is saved as the indexed image it is.
GifImagePlugin.LOADING_STRATEGY = GifImagePlugin.LoadingStrategy.RGB_AFTER_DIFFERENT_PALETTE_ONLY


def frames_of(data):
    with Image.open(io.BytesIO(data)) as image:
        return [frame.copy() for frame in ImageSequence.Iterator(image)]


def load_all(data):
    with Image.open(io.BytesIO(data)) as image:
        for frame in ImageSequence.Iterator(image):
            frame.load()


def save_all(frames):
    size = 0
    for frame in frames:
        out = io.BytesIO()
        frame.save(out, format="GIF", optimize=False)
        size += out.tell()
    return size


def median_seconds(work, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    results = {}
    for path in args.files:
        with open(path, "rb") as source:
            data = source.read()
        frames = frames_of(data)
        pixels = sum(frame.width * frame.height for frame in frames)
        load = median_seconds(lambda: load_all(data), args.rounds)
        size = save_all(frames)
        save = median_seconds(lambda: save_all(frames), args.rounds)
        name = os.path.splitext(os.path.basename(path))[0]
        results[name] = {"load_mpx": pixels / load / 1e6, "save_mpx": pixels / save / 1e6,
                         "save_bytes": size, "frames": len(frames)}
    print(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
