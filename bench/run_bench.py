#!/usr/bin/python3
"""Builds gif_bench (Release, in build-bench), runs it once and prints Markdown
tables: our rate beside giflib's for every input and operation with the ratio,
the output sizes of Save and Append, Info against our Load, and the peak
memory of a load.

    bench/run_bench.py                     full run (about a minute)
    bench/run_bench.py --quick             sides divided by 8, very short runs
    bench/run_bench.py --repetitions 3     medians of three runs of each benchmark
    bench/run_bench.py --json out.json     keep gif_bench's JSON as well
    bench/run_bench.py --from-json out.json    tables from a saved run, no build
    bench/run_bench.py --peers             also Pillow's encoder and decoder, and
                                           loads in fresh processes (ours, giflib)
    bench/run_bench.py --wuffs wuffs/release/c/wuffs-v0.4.c
                                           also wuffs's decoder, built from that file

Exits with gif_bench's status: 1 when any benchmark of ours was skipped
because its start-up check failed (the tables say why).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# What the fastest decoder and in-library encoder we know of reach against
# giflib on this kind of machine: the ratios to aim for.
LOAD_GOALS = {"photo8": 2.2, "noise8": 2.2, "dither4": 4.0, "lineart1": 6.0, "anim50": 2.9}
SAVE_GOAL = 1.7
SIZE_GOAL_PERCENT = 0.5
INFO_GOAL = 50.0

OPERATIONS = ["Load", "Save", "Info", "Append"]
OPERATION_TEXT = {
    "Load": "Load",
    "Save": "Save",
    "Info": "Info (giflib: full decode)",
    "Append": "Append a frame",
}


def build(build_dir, wuffs):
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    # Always set, so that a run without --wuffs drops a wuffs side that an
    # earlier run configured.
    wuffs_source = os.path.abspath(wuffs) if wuffs else ""
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, *generator, "-DQXGIF_BUILD_BENCH=ON",
                    "-DQXGIF_BUILD_TESTS=OFF", "-DCMAKE_BUILD_TYPE=Release",
                    f"-DQXGIF_WUFFS_SOURCE={wuffs_source}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "gif_bench", "fresh_load", "--parallel",
                    str(os.cpu_count() or 1)], check=True, stdout=subprocess.DEVNULL)


def run(build_dir, args, dump_dir=None):
    command = [os.path.join(build_dir, "bin", "gif_bench"), "--benchmark_format=json"]
    if args.min_time is not None:
        command.append(f"--benchmark_min_time={args.min_time}")
    if args.repetitions > 1:
        command += [f"--benchmark_repetitions={args.repetitions}",
                    "--benchmark_report_aggregates_only=true"]
    if args.filter:
        command.append(f"--benchmark_filter={args.filter}")
    environment = dict(os.environ)
    if args.quick:
        environment["QXGIF_BENCH_QUICK"] = "1"
    if dump_dir:
        environment["QXGIF_BENCH_DUMP"] = dump_dir
    # gif_bench describes its inputs and our side's checks on standard error,
    # which is passed through.
    done = subprocess.run(command, env=environment, stdout=subprocess.PIPE, text=True)
    if not done.stdout.strip():
        sys.exit(f"gif_bench produced no results (exit status {done.returncode})")
    return json.loads(done.stdout), done.returncode


def collect(report):
    """{(operation, input, side): benchmark record}, medians when repeated."""
    results = {}
    for record in report["benchmarks"]:
        if record.get("run_type") == "aggregate" and record.get("aggregate_name") != "median":
            continue
        parts = record["run_name"].split("/")
        if len(parts) < 3:
            continue
        results[(parts[0], parts[1], parts[2])] = record
    return results


def inputs_in_order(results, operation=None):
    seen = []
    for (kind, name, _) in results:
        if name not in seen and operation in (None, kind):
            seen.append(name)
    return seen


def millis(record):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[record.get("time_unit", "ns")]
    return record["real_time"] * scale


def fmt(value, digits=1):
    return f"{value:,.{digits}f}"


def problem(record):
    if record is None:
        return "not run"
    if record.get("error_occurred"):
        return "skipped: " + record.get("error_message", "")
    return None


def rate_table(results):
    lines = ["| Input | Operation | ours MP/s | giflib MP/s | ours / giflib | goal "
             "| ours bytes | giflib bytes | size vs giflib |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|"]
    for operation in OPERATIONS:
        for name in inputs_in_order(results, operation):
            ours = results.get((operation, name, "ours"))
            theirs = results.get((operation, name, "giflib"))
            if ours is None and theirs is None:
                continue
            goal = ""
            if operation == "Load" and name in LOAD_GOALS:
                goal = f"≥ {LOAD_GOALS[name]}"
            elif operation == "Save":
                goal = f"≥ {SAVE_GOAL}"
            cells = [name, OPERATION_TEXT[operation]]
            trouble = problem(ours) or problem(theirs)
            if trouble:
                lines.append("| " + " | ".join(cells + [trouble, "", "", goal, "", "", ""]) + " |")
                continue
            cells += [fmt(ours["Mpixels"]), fmt(theirs["Mpixels"]),
                      fmt(ours["Mpixels"] / theirs["Mpixels"], 2), goal]
            if "bytes" in ours and "bytes" in theirs:
                size = (ours["bytes"] / theirs["bytes"] - 1.0) * 100.0
                cells += [fmt(ours["bytes"], 0), fmt(theirs["bytes"], 0), f"{size:+.2f} %"]
            else:
                cells += ["", "", ""]
            lines.append("| " + " | ".join(cells) + " |")
    return lines


def wuffs_table(results):
    lines = ["| Input | ours MP/s | wuffs MP/s | ours / wuffs |", "|---|---:|---:|---:|"]
    for name in inputs_in_order(results, "Load"):
        ours = results.get(("Load", name, "ours"))
        theirs = results.get(("Load", name, "wuffs"))
        if theirs is None:
            continue
        trouble = problem(ours) or problem(theirs)
        if trouble:
            lines.append(f"| {name} | {trouble} | | |")
            continue
        lines.append(f"| {name} | {fmt(ours['Mpixels'])} | {fmt(theirs['Mpixels'])} "
                     f"| {fmt(ours['Mpixels'] / theirs['Mpixels'], 2)} |")
    return lines if len(lines) > 2 else []


def info_table(results):
    lines = ["| Input | our Info ms | our Load ms | Load / Info | goal |",
             "|---|---:|---:|---:|---:|"]
    for name in inputs_in_order(results):
        info = results.get(("Info", name, "ours"))
        load = results.get(("Load", name, "ours"))
        if info is None and load is None:
            continue
        trouble = problem(info) or problem(load)
        if trouble:
            lines.append(f"| {name} | {trouble} | | | ≥ {INFO_GOAL:g} |")
            continue
        lines.append(f"| {name} | {millis(info):.4f} | {millis(load):.2f} "
                     f"| {fmt(millis(load) / millis(info), 0)} | ≥ {INFO_GOAL:g} |")
    return lines


def memory_table(results):
    lines = ["| Input | copied tail + 10 | DIB | work buffers | expected | our peak (blocks) "
             "| beyond expected | our peak (heap) | giflib peak (heap) |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for name in inputs_in_order(results):
        ours = results.get(("Memory", name, "ours"))
        theirs = results.get(("Memory", name, "giflib"))
        if ours is None and theirs is None:
            continue
        trouble = problem(ours)
        if trouble:
            lines.append(f"| {name} | {trouble} | | | | | | | |")
            continue
        heap = fmt(ours["peak_heap_bytes"], 0) if "peak_heap_bytes" in ours else "n/a"
        giflib = (fmt(theirs["peak_heap_bytes"], 0)
                  if theirs and "peak_heap_bytes" in theirs else "n/a")
        lines.append("| " + " | ".join([
            name, fmt(ours["source_bytes"], 0), fmt(ours["dib_bytes"], 0),
            fmt(ours["work_bytes"], 0), fmt(ours["expected_bytes"], 0),
            fmt(ours["peak_block_bytes"], 0),
            fmt(ours["peak_block_bytes"] - ours["expected_bytes"], 0), heap, giflib]) + " |")
    return lines


def reader_table(results):
    """The animation reader: every frame through one reader, against the one-image calls and
    wuffs; listing long animations; the table and a compose's memory."""
    lines = ["| Input | Operation | reader ms | against | their ms | speed vs them | goal |",
             "|---|---|---:|---|---:|---:|---:|"]

    def row(name, operation, ours, theirs, against, goal):
        if ours is None or theirs is None:
            return
        trouble = problem(ours) or problem(theirs)
        if trouble:
            lines.append(f"| {name} | {operation} | {trouble} | {against} | | | {goal} |")
            return
        lines.append(f"| {name} | {operation} | {millis(ours):.3f} | {against} "
                     f"| {millis(theirs):.3f} | {millis(theirs) / millis(ours):.2f} | {goal} |")

    for name in inputs_in_order(results, "ReaderLoad"):
        reader = results.get(("ReaderLoad", name, "ours"))
        row(name, "load every frame", reader, results.get(("Load", name, "ours")),
            "one load call per frame", "")
        row(name, "load every frame", reader, results.get(("Load", name, "wuffs")),
            "wuffs, every frame", "≥ 1.5")
        row(name, "compose every frame", results.get(("ReaderCompose", name, "ours")),
            results.get(("ReaderCompose", name, "wuffs")), "wuffs, composited", "≥ 1.0")
    lists = inputs_in_order(results, "ReaderInfo")
    for name in lists:
        row(name, "open + every frame's record", results.get(("ReaderInfo", name, "ours")),
            results.get(("FrameInfoEach", name, "ours")), "one frame query per frame", "")
    if len(lists) == 2:
        small, large = (results.get(("ReaderInfo", name, "ours")) for name in lists)
        if not (problem(small) or problem(large)):
            lines.append(f"| {lists[1]} / {lists[0]} | listing time ratio | "
                         f"{millis(large) / millis(small):.2f} | | | | ≤ 4.5 |")
    for name in lists:
        memory = results.get(("ReaderMemory", name, "ours"))
        if memory is not None and not problem(memory):
            lines.append(f"| {name} | table bytes (open's peak {fmt(memory['open_peak_block_bytes'], 0)})"
                         f" | {fmt(memory['table_bytes'], 0)} | | | | < 524,288 |")
    for name in inputs_in_order(results, "ComposeMemory"):
        memory = results.get(("ComposeMemory", name, "ours"))
        if memory is not None and not problem(memory):
            lines.append(f"| {name} | compose peak bytes: first, next (screen DIB "
                         f"{fmt(memory['screen_dib_bytes'], 0)}) | "
                         f"{fmt(memory['first_peak_block_bytes'], 0)}, "
                         f"{fmt(memory['next_peak_block_bytes'], 0)} | | | | |")
    return lines if len(lines) > 2 else []


def file_table(results):
    lines = ["| Input | Save to a block MP/s | frame writer to a file MP/s | file / block "
             "| Save to a file MP/s | file / block |",
             "|---|---:|---:|---:|---:|---:|"]
    for name in inputs_in_order(results, "SaveFile"):
        block = results.get(("Save", name, "ours"))
        frame = results.get(("WriteFile", name, "ours"))
        save = results.get(("SaveFile", name, "ours"))
        trouble = problem(block) or problem(frame) or problem(save)
        if trouble:
            lines.append(f"| {name} | {trouble} | | | | |")
            continue
        lines.append("| " + " | ".join([
            name, fmt(block["Mpixels"]), fmt(frame["Mpixels"]),
            fmt(frame["Mpixels"] / block["Mpixels"], 2), fmt(save["Mpixels"]),
            fmt(save["Mpixels"] / block["Mpixels"], 2)]) + " |")
    return lines


def fresh_loads(build_dir, dump_dir, names, rounds):
    """{name: (our µs, giflib µs)}: medians of one load each in fresh processes."""
    binary = os.path.join(build_dir, "bin", "fresh_load")
    times = {}
    for name in names:
        path = os.path.join(dump_dir, name + ".gif")
        sides = []
        for side in ("ours", "giflib"):
            runs = [float(subprocess.run([binary, side, path], check=True, text=True,
                                         stdout=subprocess.PIPE).stdout) for _ in range(rounds)]
            sides.append(statistics.median(runs))
        times[name] = tuple(sides)
    return times


def peer_table(results, pillow, fresh):
    lines = ["| Input | Load ours MP/s | Pillow MP/s | ours / Pillow | fresh process: ours ms "
             "| giflib ms | ours / giflib | Save ours MP/s | Pillow MP/s | ours / Pillow |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for name in inputs_in_order(results, "Load"):
        load = results.get(("Load", name, "ours"))
        save = results.get(("Save", name, "ours"))
        theirs = pillow.get(name)
        if problem(load) or problem(save) or theirs is None:
            continue
        cells = [name, fmt(load["Mpixels"]), fmt(theirs["load_mpx"]),
                 fmt(load["Mpixels"] / theirs["load_mpx"], 2)]
        if name in fresh and name != "anim50":
            ours_us, giflib_us = fresh[name]
            cells += [fmt(ours_us / 1000, 2), fmt(giflib_us / 1000, 2), fmt(giflib_us / ours_us, 2)]
        else:
            cells += ["", "", ""]
        cells += [fmt(save["Mpixels"]), fmt(theirs["save_mpx"]),
                  fmt(save["Mpixels"] / theirs["save_mpx"], 2)]
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--no-build", action="store_true", help="run the binary as it is")
    parser.add_argument("--quick", action="store_true", help="QXGIF_BENCH_QUICK=1")
    parser.add_argument("--min-time", type=float, help="--benchmark_min_time in seconds")
    parser.add_argument("--repetitions", type=int, default=1)
    parser.add_argument("--filter", help="--benchmark_filter")
    parser.add_argument("--json", help="also write gif_bench's JSON here")
    parser.add_argument("--from-json", help="print the tables of a saved run")
    parser.add_argument("--wuffs", metavar="FILE",
                        help="a wuffs release C file: also time wuffs's decoder")
    parser.add_argument("--peers", action="store_true",
                        help="also Pillow (/usr/bin/python3) and fresh-process loads")
    args = parser.parse_args()
    if args.quick and args.min_time is None:
        args.min_time = 0.01

    status = 0
    if args.from_json:
        with open(args.from_json) as saved:
            report = json.load(saved)
    else:
        if not args.no_build:
            build(args.build_dir, args.wuffs)
        dump_dir = tempfile.mkdtemp(prefix="gif_bench-inputs-") if args.peers else None
        report, status = run(args.build_dir, args, dump_dir)
        if args.json:
            with open(args.json, "w") as out:
                json.dump(report, out, indent=1)

    results = collect(report)
    context = report.get("context", {})
    load = ", ".join(f"{value:.1f}" for value in context.get("load_avg", []))
    print(f"gif_bench, {context.get('date', '')}, {context.get('num_cpus', '?')} CPUs at "
          f"{context.get('mhz_per_cpu', '?')} MHz, load average {load or '?'}; megapixels "
          "per second of wall time, higher is better.\n")
    print("\n".join(rate_table(results)))
    wuffs = wuffs_table(results)
    if wuffs:
        print("\nLoads beside wuffs's decoder (every frame in one pass, onto a buffer of 8-bit "
              "indices that it keeps; ours: every image one call each, into a new DIB):\n")
        print("\n".join(wuffs))
    print("\nInfo against our Load of the same file (the animation: every image):\n")
    print("\n".join(info_table(results)))
    print(f"\nPeak memory of one load (the animation: its last image), bytes; expected = "
          "the block's copied tail (its last 1,024 bytes at most) + 10 + DIB + work buffers "
          "(six blocks and the decoder's table and band):\n")
    print("\n".join(memory_table(results)))
    print("\nSaves to a file against saves to a block (the frame writer alone, and the export, "
          "which syncs its temporary file and moves it into place):\n")
    print("\n".join(file_table(results)))
    reader = reader_table(results)
    if reader:
        print("\nThe animation reader (times per pass over every frame, wall time; speed vs them "
              "= their ms / reader ms):\n")
        print("\n".join(reader))
    if args.peers and not args.from_json:
        names = inputs_in_order(results, "Load")
        files = [os.path.join(dump_dir, name + ".gif") for name in names]
        done = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "bench", "pillow_bench.py"),
                               *files], check=True, text=True, stdout=subprocess.PIPE)
        pillow = json.loads(done.stdout)
        fresh = fresh_loads(args.build_dir, dump_dir, names, 11)
        shutil.rmtree(dump_dir, ignore_errors=True)
        print("\nPeers: Pillow's decoder (every frame, one pass) and encoder (each frame as its "
              "own GIF), and one load of the first image in a fresh process against giflib's "
              "(medians of 11 processes):\n")
        print("\n".join(peer_table(results, pillow, fresh)))
    return status


if __name__ == "__main__":
    sys.exit(main())
