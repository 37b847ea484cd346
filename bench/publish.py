#!/usr/bin/python3
"""What publishing the output costs a short conversion.

    /usr/bin/python3 bench/publish.py --baseline OLD_KADEX [--build DIR] [--runs N]

A named output is written to an unpublished file beside its name and linked
or renamed into place at the end; before, it was created (or emptied) under
its name and written there. This times both executables side by side on
the same short conversion, one second of 16-bit stereo (176 400 bytes)
from the fixture plugin, which costs nothing, so that what differs is the
output's handling:

  - to a new name (the folder emptied before each run);
  - over an existing WAV of the same size.

OLD_KADEX is a kadex built from the commit before the change (for example
`git worktree add /tmp/old <commit> && cmake -S /tmp/old -B /tmp/old/build
&& cmake --build /tmp/old/build --target kadex`). Both copies sit in
folders of their own with the same plugin. Wall time: the median of N runs
(default 400) per case, the two executables alternating run by run, from
the spawn to the exit as Python sees it; the ratio is new / old.
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
SECOND = 176400
SCRIPT = f"buffer 65536\nblock repeat 58800 {SECOND}\n"


def lay_out(executable, fixture, folder):
    (folder / "plugin").mkdir(parents=True)
    shutil.copy2(executable, folder / "kadex")
    shutil.copy2(fixture, folder / "plugin" / "a.so")
    (folder / "in.fix").write_text(SCRIPT)
    return folder


def run_once(folder, existing):
    out = folder / "out.wav"
    if not existing and out.exists():
        out.unlink()
    start = time.perf_counter()
    done = subprocess.run([str(folder / "kadex"), "in.fix", "out.wav"], cwd=folder, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env={**os.environ, "LC_ALL": "C.UTF-8"})
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"{folder / 'kadex'} failed with status {done.returncode}")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--baseline", required=True, type=pathlib.Path, help="kadex built before the change")
    parser.add_argument("--build", default=ROOT / "build" / "native", type=pathlib.Path)
    parser.add_argument("--runs", default=400, type=int)
    args = parser.parse_args()
    fixture = args.build / "fixtures" / "fixture.so"
    with tempfile.TemporaryDirectory(dir=ROOT / "build") as work:
        work = pathlib.Path(work)
        folders = {"old": lay_out(args.baseline, fixture, work / "old"),
                   "new": lay_out(args.build / "kadex", fixture, work / "new")}
        print(f"{args.runs} runs per case, alternating; {SECOND} bytes of samples; folder on "
              f"{subprocess.run(['df', '--output=fstype', str(work)], capture_output=True, text=True).stdout.split()[-1]}")
        print(f"{'case':<28} {'old median ms':>14} {'new median ms':>14} {'new / old':>10}")
        for case, existing in (("to a new name", False), ("over an existing WAV", True)):
            times = {"old": [], "new": []}
            for name in folders:  # one run each first, so that an existing file is there
                run_once(folders[name], existing)
            for _ in range(args.runs):
                for name, folder in folders.items():
                    times[name].append(run_once(folder, existing))
            old, new = (statistics.median(times[n]) * 1000 for n in ("old", "new"))
            print(f"{case:<28} {old:>14.3f} {new:>14.3f} {new / old:>10.3f}")


if __name__ == "__main__":
    main()
