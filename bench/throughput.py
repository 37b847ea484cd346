#!/usr/bin/python3
"""How fast kadex moves samples when decoding costs nothing.

A fixture plugin hands back the same block on every Decode, so what is timed
is kadex's own work: the decode loop, the progress messages and the writes.
Each case runs side by side with dd writing the same bytes in the same block
size to the same place, alternating between the two; the figure is kadex's
rate as a ratio of dd's (1.0 = as fast as dd). It also reports the peak
memory of kadex for a small and a large total, which should be the same.

    /usr/bin/python3 bench/throughput.py [--build-dir build/native] [--mib 1024] [--runs 5]

bench/peers.py runs the same comparison as part of its report. Needs GNU
time (Debian package "time") and dd.
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BLOCKS = (4096, 65536)


def build(build_dir):
    if not (build_dir / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "--preset", "native"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "-j", str(os.cpu_count()), "--target", "kadex", "fixture"],
                   cwd=ROOT, check=True, stdout=subprocess.DEVNULL)


def run(argv):
    """Runs argv with stdout and stderr discarded; gives (seconds, peak RSS in KiB).

    The peak comes from GNU time, whose own small process starts the program:
    a child forked from this Python would count Python's memory too."""
    with tempfile.NamedTemporaryFile("r") as peak, open(os.devnull, "wb") as null:
        start = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name, *argv], stdout=null, stderr=null)
        seconds = time.perf_counter() - start
        if done.returncode != 0:
            sys.exit(f"failed: {' '.join(argv)}")
        return seconds, int(peak.read().split()[-1])


def install_costless(work, kadex, fixture):
    """Lays out work/kadex with the fixture plugin as its only plugin, serving
    *.bench; gives the path of that kadex."""
    (work / "plugin").mkdir(parents=True, exist_ok=True)
    shutil.copy(kadex, work / "kadex")
    shutil.copy(fixture, work / "plugin" / "costless.so")
    (work / "plugin" / "costless.ini").write_text("extensions=*.bench\nsummary=costless\n")
    return work / "kadex"


def script(work, block, total):
    """An input for the costless plugin: total bytes in blocks of block bytes."""
    path = work / f"in-{block}-{total}.bench"
    path.write_text(f"format 2 16 44100\nbuffer {block}\nblock repeat {block} {total}\n")
    return path


def kadex_argv(kadex, block, total, target, work):
    return [str(kadex), str(script(work, block, total)), target]


def dd_argv(block, total, target):
    return ["dd", "if=/dev/zero", f"of={target}", f"bs={block}", f"count={total // block}", "status=none"]


def compare(kadex, work, block, total, target, runs, measure):
    """kadex and dd alternating, runs times each; gives the lists of seconds.

    measure(argv) times one run and gives its seconds; a file target is
    removed after every run, so each one writes a new file."""
    kadex_times, dd_times = [], []
    for _ in range(runs):
        for argv, times in ((kadex_argv(kadex, block, total, target, work), kadex_times),
                            (dd_argv(block, total, target), dd_times)):
            times.append(measure(argv))
            if target != os.devnull:
                os.remove(target)
    return kadex_times, dd_times


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=str(ROOT / "build" / "native"))
    parser.add_argument("--mib", type=int, default=1024, help="bytes streamed per run, in MiB")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    build_dir = pathlib.Path(args.build_dir).resolve()
    build(build_dir)

    # Under the build folder, so the file case writes to the disk the project lives on.
    work = pathlib.Path(tempfile.mkdtemp(prefix="throughput-", dir=build_dir))
    try:
        kadex = install_costless(work, build_dir / "kadex", build_dir / "fixtures" / "fixture.so")
        total = args.mib << 20

        print(f"{args.mib} MiB per run, median of {args.runs} runs, kadex and dd alternating")
        print(f"{'block':>7} {'target':<10} {'kadex s':>8} {'dd s':>8} {'kadex/dd rate':>14}")
        for block in BLOCKS:
            for target_name, target in (("file", str(work / "out.wav")), ("/dev/null", os.devnull)):
                kadex_times, dd_times = compare(kadex, work, block, total, target, args.runs,
                                                lambda argv: run(argv)[0])
                k, d = statistics.median(kadex_times), statistics.median(dd_times)
                print(f"{block:>7} {target_name:<10} {k:8.3f} {d:8.3f} {d / k:14.2f}")

        print()
        print("peak memory of kadex (64 KiB blocks, to /dev/null)")
        for mib in (100, 1024):
            argv = kadex_argv(kadex, 65536, mib << 20, os.devnull, work)
            print(f"{mib:>6} MiB: {run(argv)[1]} KiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
