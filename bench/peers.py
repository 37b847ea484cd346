#!/usr/bin/python3
"""kadex against the tools people convert audio to WAV with, and against the limit.

    /usr/bin/python3 bench/peers.py [--quick] [--runs N] [--no-wine] [--setup-only]

Installs what is missing (as root, through scripts/install-packages.sh),
builds a release build of kadex for Linux and for 32-bit Windows, makes a
synthesized music-like stereo 44.1 kHz signal of 10 and 60 minutes and
encodes it to FLAC, Ogg Vorbis, Ogg Opus and MP3 with Debian's encoders, then
measures on this machine, side by side:

  - per format, kadex with its bundled plugin against every peer that decodes
    that format to a WAV file: same input, same output folder, the tools
    alternating run after run; median wall time, CPU time, ratio;
  - the host's overhead: kadex against the same plugin's decoding alone
    (bench/decode_only.c, which throws the samples away), timed, and counted
    in instructions under callgrind on a 1-minute signal;
  - the costless fixture plugin against dd (bench/throughput.py), and against
    dd writing after a 44-byte gap, as a WAV file's samples come;
  - the Windows build under Wine against the native build, same plugin source;
  - the peak memory of every tool for 10 and 60 minutes;
  - where kadex's time goes (perf, when it can sample here);
  - what loading the FFmpeg plugin adds to a run (bench/plugin_load.py);

and writes docs/benchmarks.md and docs/benchmarks.png afresh. Everything runs
in build/bench-run (inputs under build/bench-inputs are kept for the next
run); --setup-only stops after laying that folder out, for running a row by
hand. --quick: shorter signals (2 and 12 minutes), fewer runs, 256 MiB for dd.
"""
import argparse
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import plugin_load  # noqa: E402
from peerbench.common import BUILD_NATIVE, DOCS, RUN, log  # noqa: E402
from peerbench.inputs import SHORT_LABEL, make_inputs  # noqa: E402
from peerbench.layout import build, install, lay_out, native_plugins, remove_outputs  # noqa: E402
from peerbench.machine import environment, load_average  # noqa: E402
from peerbench.measure import Wine  # noqa: E402
from peerbench.plot import make_plot  # noqa: E402
from peerbench.report import write_report  # noqa: E402
from peerbench.runs import (profile_cases, run_costless, run_instructions, run_long, run_overhead,  # noqa: E402
                            run_peers, run_profiles, run_reference, run_wine, run_wine_plugins)
from peerbench.short import run_batch, run_short, run_short_parts  # noqa: E402
from peerbench.tools import keep_served, plugin_formats  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="2 and 12 minutes, 3 runs, 256 MiB for dd")
    parser.add_argument("--runs", type=int, help="runs per tool (default 7, quick 3)")
    parser.add_argument("--no-wine", action="store_true", help="leave out the Windows build")
    parser.add_argument("--setup-only", action="store_true", help="build, make the inputs and lay out build/bench-run")
    args = parser.parse_args()
    args.minutes, args.long_minutes = (2, 12) if args.quick else (10, 60)
    args.short_minutes = 1
    args.runs_given = args.runs is not None
    args.runs = args.runs or (3 if args.quick else 7)
    # A short file takes milliseconds, so it gets more runs: the noise of a
    # shared machine is of the same size.
    args.short_runs = 11 if args.quick else 41
    args.batch_files = 200 if args.quick else 1000
    args.costless_mib = 256 if args.quick else 1024
    with_wine = not args.no_wine
    started = time.monotonic()

    log("installing what is missing")
    install()
    log("building")
    build(with_wine)
    log("inputs")
    make_inputs([args.short_minutes, args.minutes, args.long_minutes])
    make_inputs([SHORT_LABEL])
    lay_out(with_wine)
    # The formats that no bundled plugin serves in this build are left out,
    # and named in the report.
    served_by, unserved = keep_served(args.short_minutes)
    served_native = plugin_formats(lambda p: f"only/{p}", native_plugins(), args.short_minutes)
    if args.setup_only:
        log(f"laid out in {RUN}")
        return

    env = environment()

    log("short files")
    short = run_short(args.short_runs)
    short_parts = run_short_parts(args.short_runs)
    log(f"batches of {args.batch_files} files")
    batch = run_batch(args.runs, args.batch_files)
    log("output against the reference decoders")
    reference = run_reference(args.short_minutes)
    log(f"peers, {args.minutes} minutes")
    peers = run_peers(args.minutes, args.runs)
    log("host overhead")
    overhead = run_overhead(args.minutes, args.runs)
    log("host overhead, in instructions")
    instructions = run_instructions(args.short_minutes)
    log("costless plugin")
    costless = run_costless(args.costless_mib, args.runs)
    wine_result = None
    wine_plugins = []
    if with_wine:
        with Wine() as wine:
            log("Wine")
            wine_result = run_wine(wine, args.minutes, args.runs)
            wine_plugins = run_wine_plugins(wine, served_native, served_by, args.minutes, args.runs)
            log("memory, long signal")
            long_results = run_long(args.long_minutes, wine, served_native, args.minutes)
            log("profiles")
            profiles = run_profiles(profile_cases(args.minutes, wine, wine_plugins))
    else:
        log("memory, long signal")
        long_results = run_long(args.long_minutes, None, served_native, args.minutes)
        log("profiles")
        profiles = run_profiles(profile_cases(args.minutes, None))
    env["load_after"] = load_average()

    DOCS.mkdir(exist_ok=True)
    make_plot(peers, args.minutes, DOCS / "benchmarks.png")
    extra = {"short": short, "short_parts": short_parts, "batch": batch, "reference": reference,
             "served_by": served_by, "unserved": unserved, "served_native": served_native,
             "wine_plugins": wine_plugins}
    write_report(args, env, peers, overhead, instructions, costless, wine_result, long_results, profiles,
                 DOCS / "benchmarks.md", extra)
    log("loading the FFmpeg plugin")
    plugin_load.update_report(BUILD_NATIVE, DOCS / "benchmarks.md")
    remove_outputs()
    log(f"wrote {DOCS / 'benchmarks.md'} and {DOCS / 'benchmarks.png'} in {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
