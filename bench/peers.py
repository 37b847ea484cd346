#!/usr/bin/python3
"""kadex against the tools people convert audio to WAV with, and against the limit.

    /usr/bin/python3 bench/peers.py [--quick] [--runs N] [--no-wine] [--setup-only] [--idle-wait S]
    /usr/bin/python3 bench/peers.py --check [--idle-wait S]

Installs what is missing (as root, through scripts/install-packages.sh),
builds a release build of kadex for Linux and for 32-bit Windows, makes a
synthesized music-like stereo 44.1 kHz signal of 10 and 60 minutes and
encodes it to FLAC, Ogg Vorbis, Ogg Opus and MP3 with Debian's encoders (and
the music the rendering plugins play: a tracker module, a VGM and .vgz, a
MIDI file, of the same lengths, by the tests' writers), then measures on
this machine, side by side:

  - per format, kadex with its bundled plugin against every peer that decodes
    that format to a WAV file: same input, same output folder, the tools
    alternating run after run; median wall time, CPU time, ratio; once on
    an otherwise idle machine (after waiting, at most --idle-wait seconds,
    until the cores it may use are busy for under one core together, over
    30 s) and once under a load made here, a busy
    loop on every core but one;
  - the host's overhead: kadex against the same plugin's decoding alone
    (bench/decode_only.c, which throws the samples away), timed, and counted
    in instructions under callgrind on a 1-minute signal;
  - the costless fixture plugin against dd (bench/throughput.py), and against
    dd writing after a 44-byte gap, as a WAV file's samples come;
  - the Windows build under Wine against the native build, same plugin source;
  - the peak memory of every tool for 10 and 60 minutes, and where the heap
    goes (heaptrack) for each plugin that misses the memory goal;
  - where kadex's time goes (perf, when it can sample here);
  - what loading the FFmpeg plugin adds to a run (bench/plugin_load.py);

and writes docs/benchmarks.md and docs/benchmarks.png afresh. Everything runs
in build/bench-run (inputs under build/bench-inputs are kept for the next
run); --setup-only stops after laying that folder out, for running a row by
hand. --quick: shorter signals (2 and 12 minutes), fewer runs, 256 MiB for dd.

Every command is started by bench/spawn.c, which takes its times and peak
memory from wait4. The ratios the goals are judged on are saved with their
commands in docs/benchmarks.json; --check measures each again the same way
(idle, loaded or as the machine is) and fails where one is off by more than
10 %.
"""
import argparse
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import plugin_load  # noqa: E402
from peerbench.check import check, long_rows, save, short_rows  # noqa: E402
from peerbench.common import BUILD_NATIVE, DOCS, RUN, log  # noqa: E402
from peerbench.inputs import SHORT_LABEL, make_inputs  # noqa: E402
from peerbench.layout import build, install, lay_out, native_plugins, remove_outputs  # noqa: E402
from peerbench.machine import BusyLoad, environment, load_average, wait_for_idle  # noqa: E402
from peerbench.measure import Wine  # noqa: E402
from peerbench.plot import make_plot  # noqa: E402
from peerbench.report import write_report  # noqa: E402
from peerbench.runs import (memory_misses, profile_cases, run_costless, run_heap, run_instructions,  # noqa: E402
                            run_long, run_overhead, run_peers, run_profiles, run_reference, run_wine,
                            run_wine_plugins, run_wine_short)
from peerbench.short import run_batch, run_short, run_short_parts  # noqa: E402
from peerbench.tools import keep_served, plugin_formats  # noqa: E402


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="2 and 12 minutes, 3 runs, 256 MiB for dd")
    parser.add_argument("--runs", type=int, help="runs per tool (default 7, quick 3)")
    parser.add_argument("--no-wine", action="store_true", help="leave out the Windows build")
    parser.add_argument("--setup-only", action="store_true", help="build, make the inputs and lay out build/bench-run")
    parser.add_argument("--idle-wait", type=float, default=900,
                        help="seconds to wait at most for a load average under 1 (default 900)")
    parser.add_argument("--check", action="store_true",
                        help="measure the ratios of docs/benchmarks.json again; fail where one is off by over 10 %%")
    args = parser.parse_args(argv)
    args.minutes, args.long_minutes = (2, 12) if args.quick else (10, 60)
    args.short_minutes = 1
    args.runs_given = args.runs is not None
    args.runs = args.runs or (3 if args.quick else 7)
    # A short file takes milliseconds, so it gets more runs: the noise of a
    # shared machine is of the same size.
    args.short_runs = 11 if args.quick else 41
    # The rows whose ratios are published take more rounds where their
    # ratio isn't steady yet, up to three times as many.
    args.cap, args.short_cap = 3 * args.runs, 3 * args.short_runs
    args.batch_files = 200 if args.quick else 1000
    args.costless_mib = 256 if args.quick else 1024
    args.with_wine = not args.no_wine and not args.check
    return args


def prepare(args):
    """Installs, builds, makes the inputs and lays out build/bench-run;
    gives which plugin serves what."""
    log("installing what is missing")
    install()
    log("building")
    build(args.with_wine)
    log("inputs")
    make_inputs([args.short_minutes, args.minutes, args.long_minutes])
    make_inputs([SHORT_LABEL])
    lay_out(args.with_wine)
    # The formats that no bundled plugin serves in this build are left out,
    # and named in the report.
    served_by, unserved = keep_served(args.short_minutes)
    served_native = plugin_formats(lambda p: f"only/{p}", native_plugins(), args.short_minutes)
    return {"served_by": served_by, "unserved": unserved, "served_native": served_native}


def measure_long_files(args, env):
    """Every tool on the long signal, idle and then under the busy loops."""
    log(f"peers, {args.minutes} minutes, idle")
    idle = wait_for_idle(args.idle_wait)
    log(f"  load average {idle['load']} after {idle['waited']:.0f} s")
    peers = run_peers(args.minutes, args.runs, args.cap)
    with BusyLoad() as busy:
        log(f"peers, {args.minutes} minutes, under {busy.count} busy loops")
        peers_loaded = run_peers(args.minutes, args.runs, args.cap)
    env["idle"], env["busy"] = idle, busy.count
    return peers, peers_loaded


def measure_wine(args, served, results):
    """The sections that need the Wine server, and those that follow them."""
    with Wine() as wine:
        log("Wine")
        results["wine_result"] = run_wine(wine, args.minutes, args.runs)
        results["wine_short"] = run_wine_short(wine, args.short_runs)
        results["wine_plugins"] = run_wine_plugins(wine, served["served_native"], served["served_by"], args.minutes,
                                                   args.runs)
        log("memory, long signal")
        results["long_results"] = run_long(args.long_minutes, wine, served["served_native"], args.minutes)
        results["heap"] = run_heap(memory_misses(results["long_results"], args.minutes, args.long_minutes))
        log("profiles")
        results["profiles"] = run_profiles(profile_cases(args.minutes, wine, results["wine_plugins"]))


def measure_all(args, served):
    """Every section's figures, in one dict."""
    env = environment()
    r = {"env": env}
    log("short files")
    r["short"] = run_short(args.short_runs, args.short_cap)
    r["short_parts"] = run_short_parts(args.short_runs)
    log(f"batches of {args.batch_files} files")
    r["batch"] = run_batch(args.runs, args.batch_files)
    log("output against the reference decoders")
    r["reference"] = run_reference(args.short_minutes)
    r["peers"], r["peers_loaded"] = measure_long_files(args, env)
    log("host overhead")
    r["overhead"] = run_overhead(args.minutes, args.runs)
    log("host overhead, in instructions")
    r["instructions"] = run_instructions(args.short_minutes)
    log("costless plugin")
    r["costless"] = run_costless(args.costless_mib, args.runs)
    r["wine_result"], r["wine_short"], r["wine_plugins"] = None, None, []
    if args.with_wine:
        measure_wine(args, served, r)
    else:
        log("memory, long signal")
        r["long_results"] = run_long(args.long_minutes, None, served["served_native"], args.minutes)
        r["heap"] = run_heap(memory_misses(r["long_results"], args.minutes, args.long_minutes))
        log("profiles")
        r["profiles"] = run_profiles(profile_cases(args.minutes, None))
    env["load_after"] = load_average()
    return r


def publish(args, served, r):
    """docs/benchmarks.md, its plot and docs/benchmarks.json from the figures."""
    DOCS.mkdir(exist_ok=True)
    make_plot(r["peers"], args.minutes, DOCS / "benchmarks.png")
    extra = {**served, **{k: r[k] for k in ("short", "short_parts", "batch", "reference", "wine_plugins",
                                             "peers_loaded", "wine_short", "heap")}}
    write_report(args, r["env"], r["peers"], r["overhead"], r["instructions"], r["costless"], r["wine_result"],
                 r["long_results"], r["profiles"], DOCS / "benchmarks.md", extra)
    save(DOCS / "benchmarks.json", short_rows(r["short"], args.short_runs, args.short_cap)
         + long_rows(r["peers"], "idle", args.runs, args.cap)
         + long_rows(r["peers_loaded"], "loaded", args.runs, args.cap), " ".join(sys.argv[1:]))
    log("loading the FFmpeg plugin")
    plugin_load.update_report(BUILD_NATIVE, DOCS / "benchmarks.md")
    remove_outputs()


def main():
    args = parse_args()
    started = time.monotonic()
    served = prepare(args)
    if args.setup_only:
        log(f"laid out in {RUN}")
        return
    if args.check:
        log("the published ratios, measured again")
        off = check(DOCS / "benchmarks.json", args.idle_wait)
        remove_outputs()
        for r, ratio, change in off:
            log(f"OFF: {r['goal']}: published {r['ratio']:.3f}, measured {ratio:.3f} ({change * 100:+.1f}%)")
        sys.exit(1 if off else 0)
    results = measure_all(args, served)
    publish(args, served, results)
    log(f"wrote {DOCS / 'benchmarks.md'} and {DOCS / 'benchmarks.png'} in {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
