#!/usr/bin/python3
"""Two builds of kadex side by side: a change's cost or gain, and proof that
its output is the same.

    /usr/bin/python3 bench/versus.py OLD NEW [--plugins P,P] [--length L] [--formats F,F] [--runs N]

OLD and NEW are folders each holding a kadex and its plugin folder (a build
folder will do). Each is copied into a folder of its own under
build/bench-versus with the plugins named (default: all of them), and both
run, alternating run by run, started by bench/spawn.c as bench/peers.py
starts its commands:

  - the listing (kadex alone) and a walk past every plugin (an extension no
    plugin claims);
  - a conversion of the signal of length L (default "1s"; "10" for the
    10-minute one) in each format (default: every format), from the inputs
    bench/peers.py makes under build/bench-inputs.

Prints the median wall and CPU time of each and NEW / OLD, and whether the
two WAV files each conversion wrote are byte for byte the same (a
difference fails the run).
"""
import argparse
import filecmp
import pathlib
import shutil
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from peerbench.common import INPUTS, ROOT  # noqa: E402
from peerbench.inputs import ENCODERS, input_name  # noqa: E402
from peerbench.measure import alternate, measure  # noqa: E402

WORK = ROOT / "build" / "bench-versus"


def lay_out(name, source, plugins):
    folder = WORK / name
    (folder / "plugin").mkdir(parents=True)
    shutil.copy(source / "kadex", folder / "kadex")
    for p in sorted((source / "plugin").glob("*.so")):
        if not plugins or p.name in plugins:
            shutil.copy(p, folder / "plugin" / p.name)
    return folder


def cases(length, formats):
    """(label, arguments after kadex, expected status, output file or None)."""
    listed = [("listing", [], 1, None), ("walk past every plugin", ["song.unclaimed"], 2, None)]
    for key in formats:
        source = INPUTS / input_name(length if length.endswith("s") else int(length), key)
        listed.append((f"{key}, {length}", [str(source), "out.wav"], 0, "out.wav"))
    return listed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("old", type=pathlib.Path)
    parser.add_argument("new", type=pathlib.Path)
    parser.add_argument("--plugins", default="", help="the plugin files to copy, separated by commas")
    parser.add_argument("--length", default="1s", help='"1s", or minutes: "10"')
    parser.add_argument("--formats", default=",".join(ENCODERS))
    parser.add_argument("--runs", type=int, default=41)
    args = parser.parse_args()
    if WORK.exists():
        shutil.rmtree(WORK)
    plugins = [p for p in args.plugins.split(",") if p]
    folders = {k: lay_out(k, getattr(args, k), plugins) for k in ("old", "new")}
    failed = False
    print(f"{'case':32} {'old ms':>9} {'new ms':>9} {'new/old':>8} {'CPU new/old':>12}  output")
    for label, tail, status, output in cases(args.length, args.formats.split(",")):
        run = {k: (lambda f=f: measure([str(f / "kadex"), *tail], cwd=f, expect=status)) for k, f in folders.items()}
        if output:
            for k, f in folders.items():
                run[k]()
                shutil.move(f / output, f / f"kept-{output}")
        stats = alternate(run, args.runs, after_each=lambda k: output and (folders[k] / output).unlink())
        same = ""
        if output:
            same = "identical" if filecmp.cmp(folders["old"] / f"kept-{output}", folders["new"] / f"kept-{output}",
                                              shallow=False) else "DIFFERENT"
            failed |= same != "identical"
            for f in folders.values():
                (f / f"kept-{output}").unlink()
        o, n = stats["old"], stats["new"]
        print(f"{label:32} {o.wall * 1000:9.2f} {n.wall * 1000:9.2f} {n.wall / o.wall:8.3f} {n.cpu / o.cpu:12.3f}  "
              f"{same}", flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
