#!/usr/bin/python3
"""What loading the FFmpeg plugin adds to a run of kadex.

    /usr/bin/python3 bench/plugin_load.py [--build DIR] [--runs N] [--write]

kadex loads each library of its plugin folder in turn until one claims the
input's extension, and the listing (kadex without arguments) loads every
one. 30-ffmpeg comes last, so a conversion of a format that an earlier
plugin serves never loads it; the listing and every file that only it (or
no plugin) serves do. This measures two such runs, each in a folder with
the reference plugins alone and with 30-ffmpeg beside them, and one plugin
against none:

  - the listing, `kadex` (status 1);
  - a walk past every plugin, `kadex song.xyz`, an extension none claims
    (status 2, before any file is opened).

Wall time: the median of N runs (default 300) alternating between the
folders, from the spawn to the exit as Python sees it. Instructions: user
space, counted by callgrind, one run each. The build is build/native unless
--build says otherwise. --write puts the section into docs/benchmarks.md
(bench/peers.py calls this too, after it writes the report).
"""
import argparse
import datetime
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
HEADING = "## Loading the FFmpeg plugin"
PLUGIN = "30-ffmpeg.so"
REFERENCE = ["05-mpg123.so", "10-sndfile.so", "20-vorbis.so"]
RUNS = {"listing": [], "walk past every plugin": ["song.xyz"]}


def lay_out(build, work):
    """One folder per plugin set, each with its own copy of kadex."""
    sets = {"none": [], "30-ffmpeg alone": [PLUGIN], "reference plugins": REFERENCE,
            "reference plugins + 30-ffmpeg": REFERENCE + [PLUGIN]}
    folders = {}
    for name, plugins in sets.items():
        folder = work / name.replace(" ", "-").replace("+", "and")
        (folder / "plugin").mkdir(parents=True)
        shutil.copy2(build / "kadex", folder / "kadex")
        for p in plugins:
            shutil.copy2(build / "plugin" / p, folder / "plugin" / p)
        folders[name] = folder
    return folders


def run_once(argv, cwd):
    start = time.perf_counter()
    subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env={**os.environ, "LC_ALL": "C.UTF-8"})
    return time.perf_counter() - start


def instructions(argv, cwd):
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["valgrind", "--tool=callgrind", f"--log-file={tmp}/log", f"--callgrind-out-file={tmp}/out",
                        *argv], cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env={**os.environ, "LC_ALL": "C.UTF-8"})
        return int(re.search(r"Collected : (\d+)", pathlib.Path(tmp, "log").read_text()).group(1))


def measure(build, runs):
    """{(run, folder set): (median seconds, instructions)}"""
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        folders = lay_out(build, pathlib.Path(tmp))
        for run, args in RUNS.items():
            times = {name: [] for name in folders}
            names = list(folders)
            for i in range(runs):
                for name in names[i % len(names):] + names[:i % len(names)]:
                    times[name].append(run_once([str(folders[name] / "kadex"), *args], folders[name]))
            for name, folder in folders.items():
                results[(run, name)] = (statistics.median(times[name]),
                                        instructions([str(folder / "kadex"), *args], folder))
    return results


def section(build, runs):
    results = measure(build, runs)
    plugin = build / "plugin" / PLUGIN
    relocations = subprocess.run(["readelf", "-r", "-W", str(plugin)], capture_output=True,
                                 text=True).stdout.count("R_X86_64_RELATIVE")
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]", subprocess.run(["readelf", "-d", "-W", str(plugin)],
                                                                 capture_output=True, text=True).stdout)
    lines = [HEADING, "",
             f"Written by `/usr/bin/python3 bench/plugin_load.py --write` on "
             f"{datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, from `{build.relative_to(ROOT)}`. "
             f"30-ffmpeg.so is {plugin.stat().st_size // 1024} KiB on disk (with debug information), needs "
             f"{', '.join(needed)} only, exports one symbol and carries {relocations} relative relocations. "
             "It comes last in the folder, so a file that an earlier plugin serves never loads it; "
             "the listing and every file that only it (or no plugin) serves do. "
             f"Wall time: median of {runs} runs alternating between the folders; instructions: user space, "
             "callgrind, one run.", "",
             "| run | plugins in the folder | wall (ms) | instructions | added by 30-ffmpeg |",
             "|---|---|---|---|---|"]
    for run in RUNS:
        for base, with_it in (("none", "30-ffmpeg alone"),
                              ("reference plugins", "reference plugins + 30-ffmpeg")):
            for name in (base, with_it):
                wall, count = results[(run, name)]
                added = ""
                if name == with_it:
                    base_wall, base_count = results[(run, base)]
                    added = f"+{(wall - base_wall) * 1000:.2f} ms, +{count - base_count:,} instructions"
                lines.append(f"| {run} | {name} | {wall * 1000:.2f} | {count:,} | {added} |")
    lines += ["", "```", "kadex           # the listing", "kadex song.xyz  # the walk", "```", ""]
    return lines


def update_report(build, report, runs=300):
    """Puts the section into the report, in place of an older one, before
    its last section (the commands to reproduce it)."""
    text = report.read_text()
    lines = text.split("\n")
    if HEADING in lines:
        start = lines.index(HEADING)
        end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
        del lines[start:end]
    at = next((i for i, l in enumerate(lines) if l == "## Reproducing"), len(lines))
    lines[at:at] = section(build, runs)
    report.write_text("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "native")
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--write", action="store_true", help="put the section into docs/benchmarks.md")
    args = parser.parse_args()
    build = args.build.resolve()
    if args.write:
        update_report(build, ROOT / "docs" / "benchmarks.md", args.runs)
    else:
        print("\n".join(section(build, args.runs)))


if __name__ == "__main__":
    main()
