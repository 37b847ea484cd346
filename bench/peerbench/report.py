"""docs/benchmarks.md, written afresh from the figures of one run: one
function per section, in the order the report gives them."""
import os

from .gaps import (OTHER_LIBRARY_GAPS, SAME_LIBRARY_GAPS, WINE_COSTS, batch_gap, long_gap, memory_gap, short_gap,
                   unexplained_gap)
from .inputs import BATCH_FORMATS, ENCODERS, SHORT_FORMATS, input_name
from .layout import native_plugins
from .runs import PLUGIN_MEMORY_RUNS
from .tables import cmd, fastest_peer, fmt_s, judge, ms, pct, rt
from .tools import FORMATS, LOSSLESS


def write_report(args, env, peers, overhead, instructions, costless, wine_result, long_results, profiles, path,
                 extra):
    lines = []
    w = lines.append
    names = {key: name for key, name, _ in FORMATS}
    write_header(w, args, env)
    write_goals(w, args, peers, overhead, instructions, costless, long_results, extra, names)
    write_short_files(w, args, extra["short"], names)
    write_short_parts(w, extra["short_parts"])
    write_batches(w, args, extra["batch"], names)
    write_reference(w, args, extra, names)
    write_per_format(w, args, peers, instructions, long_results)
    write_loaded(w, args, peers, extra)
    write_overhead(w, args, overhead, instructions)
    write_profiles(w, profiles)
    write_costless(w, args, costless)
    write_wine(w, args, env, wine_result, long_results)
    write_plugin_memory(w, args, long_results, names, extra.get("heap", {}))
    write_wine_plugins(w, args, extra["wine_plugins"], names, profiles)
    write_reproducing(w)
    path.write_text("\n".join(lines))


def write_header(w, args, env):
    """The title, how the figures were made, the machine and the versions."""
    m, lm = args.minutes, args.long_minutes
    w("# kadex benchmarks")
    w("")
    w(f"Written by `/usr/bin/python3 bench/peers.py{' --quick' if args.quick else ''}"
      f"{f' --runs {args.runs}' if args.runs_given else ''}` on {env['date']}. "
      "Every figure below was measured in that run on this machine; nothing is carried over from earlier runs. "
      "The machine is shared, so absolute times move from run to run: the ratios, measured side by side with "
      "the tools alternating, are what to read.")
    w("")
    w(f"- Machine: {env['cpu']}, {env['cores']} cores, Linux {env['kernel']}; load average "
      f"{env['load_before']} before the run, {env['load_after']} after.")
    idle = env["idle"]
    which = ("the machine's cores" if idle.get("all_cores", True)
             else f"the {idle.get('cores')} cores the run was held to")
    busy = f"{which} busy for {idle['busy']} of a core together" if "busy" in idle else ""
    if idle["reached"]:
        idle_text = (f"the machine was idle ({busy}, under {idle['below']}, over 30 s; load average "
                     f"{idle['load']}), after waiting {idle['waited']:.0f} s")
    else:
        idle_text = (f"an idle machine never came: after waiting {idle['waited']:.0f} s (at most "
                     f"{idle['limit']:.0f} s) for {which} to be busy for under {idle['below']} of a core "
                     f"together, they were {idle.get('busy', '?')} (load average {idle['load']}), and the "
                     f"\"idle\" rows were measured so")
    w(f"- The long files are measured twice: \"idle\", where {idle_text}; and \"loaded\", under a fixed load "
      f"this benchmark makes itself, {env['busy']} busy-loop processes (one per core the run may use but one, "
      f"which the conversion measured gets; its second thread and any after it share a busy core), stopped after.")
    w("- Every command is started directly by `bench/spawn.c`, a small static program that stays up for the "
      "whole run; times and peak memory are what `wait4` gives for the command (no `time` wrapper, whose own "
      "start would count in every figure). The ratios the goals are judged on are saved, with their commands, "
      "in `docs/benchmarks.json`; `bench/peers.py --check` measures them again and fails where one is off by "
      "more than 10 %.")
    w(f"- kadex: release build (`-O3`, `build/bench-native`; the Windows build in `build/bench-windows`).")
    w(f"- Input: a synthesized music-like stereo 44.1 kHz signal (bench/make_signal.c: plucked and held "
      f"chords with harmonics, bass, kick and hi-hat, panned voices, swelling dynamics) of {m} minutes, and of "
      f"{lm} minutes for the memory check, encoded with the encoders' default settings: "
      + ", ".join(f"`{cmd(ENCODERS[e]('signal.wav', 'signal.' + e))}`" for e in ENCODERS) + ".")
    w(f"- Music, for the plugins that render it rather than decode it, made by bench/peerbench/music.py with "
      f"the tests' own writers of each format, about {m} and {lm} minutes: a 4-channel ProTracker module (the "
      "tests' two patterns in turn, as many as the order list holds, its rows slowed past that), a VGM for the "
      "Master System's PSG played once (and the same gzip'd, .vgz), and a MIDI file (the tests' melody, bass "
      "and drums phrase played over and over); each peer at the settings the plugin's tests compare it at.")
    w("- Goals judged on timings use the medians; the fastest run of each tool is given beside them, since a "
      "shared machine only ever adds time to a run.")
    w(f"- Each time is the median of {args.runs} runs or more (after one run of each tool that is not counted "
      "and checks its output); the tools of one table alternate run by run, in an order that rotates. "
      "Where a ratio of kadex to its fastest peer is published (the short files and the long files, idle and "
      "loaded, saved in docs/benchmarks.json for `--check`), rounds go on until that ratio's 95 % interval, "
      "from resampling the rounds, lies within 5 % of it each way, up to three times as many "
      f"({args.cap} for a long file, {args.short_cap} for a short one); the json gives each row's rounds "
      "and interval. "
      "CPU is user + system time of the tool and its children. Every tool writes into the same folder "
      "(`build/bench-run/out`), and each output file is removed after its run.")
    w("- Tools and libraries: " + "; ".join(f"{k} {v}" for k, v in env["versions"].items()) + ".")
    w("")


def write_goals(w, args, peers, overhead, instructions, costless, long_results, extra, names):
    """Each goal, what was measured and whether it is met; then, for each goal
    missed, where the time goes and what would close it."""
    w("## Goals")
    w("")
    w("| goal | measured | met |")
    w("|---|---|---|")
    goal_overhead(w, overhead, instructions)
    goal_costless(w, costless)
    missed = []  # (goal, where the time goes and what would close it)
    missed += goals_short(w, extra, names)
    missed += goals_batch(w, extra, names)
    missed += goals_long(w, args, peers, instructions, extra, "idle")
    missed += goals_long(w, args, extra["peers_loaded"], instructions, extra, "loaded")
    missed += goals_wine_short(w, extra, names)
    missed += goal_memory(w, args, peers, long_results, names, extra.get("heap", {}))
    missed += goal_plugin_memory(w, args, long_results, names, extra.get("heap", {}))
    if extra["unserved"]:
        w(f"| the new formats served | no bundled plugin of this build serves "
          f"{', '.join(extra['unserved'])}: left out of every table | **no** |")
    w("")
    if missed:
        w("### The goals missed: where the time goes, and what would close each")
        w("")
        for goal, text in missed:
            w(f"- **{goal}**: {text}")
        w("")


def goal_overhead(w, overhead, instructions):
    """The host's overhead, judged by the instruction count."""
    worst_wall = max((r["stats"]["null"].wall / r["stats"]["decode"].wall - 1) for r in overhead)
    worst_cpu = max((r["stats"]["null"].cpu / r["stats"]["decode"].cpu - 1) for r in overhead)
    worst_ir = max(v["counts"]["null"] / v["counts"]["decode"] - 1 for v in instructions["overhead"].values())
    w(f"| host overhead at most 2% of the plugin's own decoding time (kadex to /dev/null against "
      f"decode_only) | instructions: worst case {pct(worst_ir)}; timed: worst median {pct(worst_wall)} wall, "
      f"{pct(worst_cpu)} CPU, within run-to-run spreads of several % (tables below) | "
      f"{'yes' if worst_ir <= 0.02 else '**no**'}, by the instruction count |")


def goal_costless(w, costless):
    """The costless plugin against dd, 64 KiB blocks."""
    dd64 = [r for r in costless if r["block"] == 65536 and "kadex" in r]
    worst_dd = min(r["dd"] / r["kadex"] for r in dd64)
    worst_fastest = min(r["dd_stats"].spread[0] / r["kadex_stats"].spread[0] for r in dd64)
    if worst_dd >= 0.9:
        verdict = "yes"
    elif worst_fastest >= 0.9:
        verdict = "**no** by the median; met by the fastest runs"
    else:
        verdict = "**no**"
    w(f"| the costless plugin at 0.9 of dd or better, 64 KiB blocks | rate ratio "
      + ", ".join(f"{r['dd'] / r['kadex']:.2f} to {r['target']} (median; CPU "
                  f"{r['dd_stats'].cpu / r['kadex_stats'].cpu:.2f}, fastest runs "
                  f"{r['dd_stats'].spread[0] / r['kadex_stats'].spread[0]:.2f})" for r in dd64)
      + f" | {verdict} |")


def goals_short(w, extra, names):
    """A row per short file's format; gives the goals missed."""
    short = extra["short"]
    missed = []
    for key in SHORT_FORMATS:
        if key not in short:
            continue
        st, tools, counts = short[key]["stats"], short[key]["tools"], short[key]["instructions"]
        fastest = fastest_peer(st, tools)
        ratio = st["kadex"].wall / st[fastest.key].wall
        best = st["kadex"].spread[0] / st[fastest.key].spread[0]
        ir = counts["kadex"] / counts[fastest.key]
        w(f"| one short file, {names.get(key, key)}: kadex as installed at most the time of the fastest peer "
          f"(aim: 0.8) | kadex / {fastest.label}: {rt(ratio)} median wall ({ms(st['kadex'].wall)} ms against "
          f"{ms(st[fastest.key].wall)} ms), {best:.2f} fastest run against fastest run, {ir:.2f} in instructions "
          f"| {judge(ratio, best, ir)}{', and the aim' if ratio <= 0.8 else ''} |")
        if ratio > 1.0:
            missed.append((f"One short file, {names.get(key, key)}", short_gap(key, extra, fastest, ratio)))
    return missed


def goals_batch(w, extra, names):
    """A row per batch; gives the goals missed."""
    batch = extra["batch"]
    missed = []
    for key in [*BATCH_FORMATS, "mixed"]:
        if key not in batch:
            continue
        st = batch[key]["stats"]
        tools = [t for t, _ in batch[key]["rows"]]
        fastest = fastest_peer(st, tools)
        ratio = st["kadex"].wall / st[fastest.key].wall
        best = st["kadex"].spread[0] / st[fastest.key].spread[0]
        label = "mixed formats" if key == "mixed" else names.get(key, key)
        w(f"| a batch of {batch[key]['files']} short files, {label}, xargs -P {os.cpu_count()}: kadex no longer "
          f"than the fastest peer | kadex / {fastest.label}: {rt(ratio)} median wall ({st['kadex'].wall:.2f} s "
          f"against {st[fastest.key].wall:.2f} s), {st['kadex'].cpu / st[fastest.key].cpu:.2f} in CPU, "
          f"{best:.2f} fastest run against fastest run | {judge(ratio, best)} |")
        if ratio > 1.0:
            missed.append((f"A batch, {label}", batch_gap(key, extra, fastest, ratio)))
    return missed


def goals_long(w, args, peers, instructions, extra, load):
    """A row per format on the long signal, idle or loaded; gives the goals
    missed."""
    m = args.minutes
    missed = []
    for ext, name, tools in FORMATS:
        kadex = peers[ext]["stats"]["kadex"]
        fastest = fastest_peer(peers[ext]["stats"], tools)
        peer = peers[ext]["stats"][fastest.key]
        ratio = kadex.wall / peer.wall
        cpu_ratio = kadex.cpu / peer.cpu
        best_ratio = kadex.spread[0] / peer.spread[0]
        counted = instructions["peers"]
        ir = ""
        if (ext, fastest.key) in counted and (ext, "kadex") in counted:
            ir = (f", {counted[(ext, 'kadex')]['count'] / counted[(ext, fastest.key)]['count']:.3f} in "
                  f"instructions ({args.short_minutes} min)")
        w(f"| {name}, {m} minutes, {load}: kadex as installed ({extra['served_by'][ext]}) no slower than the fastest "
          f"peer, ffmpeg included | kadex / {fastest.label}: {rt(ratio)} median wall, {cpu_ratio:.2f} median CPU, "
          f"{best_ratio:.2f} fastest run against fastest run{ir} | {judge(ratio, best_ratio)} |")
        if ratio > 1.0:
            missed.append((f"{name}, {m} minutes, {load}", long_gap(ext, tools, peers, extra, fastest, ratio)))
    return missed


def goals_wine_short(w, extra, names):
    """Under Wine, the listing and each 1-second conversion against a trivial
    Windows program's start plus the native kadex's time for the same;
    gives the goals missed."""
    short = extra.get("wine_short")
    if not short:
        return []
    st = short["stats"]
    trivial = st["trivial"].wall
    missed = []
    for case in [k[len("wine "):] for k in st if k.startswith("wine ")]:
        wine, native = st[f"wine {case}"].wall, st[f"native {case}"].wall
        bound = trivial + native
        ratio = wine / bound
        label = "the listing" if case == "listing" else f"a 1-second {names.get(case, case)} file"
        w(f"| under Wine, {label}: kadex.exe within 1.2 of a trivial Windows program's start plus the native "
          f"kadex's time | {ms(wine)} ms against {ms(trivial)} + {ms(native)} ms: {rt(ratio)} | "
          f"{'yes' if ratio <= 1.2 else '**no**'} |")
        if ratio > 1.2:
            missed.append((f"Under Wine, {label}",
                           f"kadex.exe takes {ms(wine - trivial)} ms more than the trivial program, the native "
                           f"kadex {ms(native)} ms in all: the {ms(wine - trivial - native)} ms beyond are mostly "
                           "Wine's own cost of loading and unloading each plugin DLL walked past (the listing loads "
                           "every one), which a DLL that does nothing costs as well (`bench/wine_startup.py` "
                           "breaks it down), and its system calls through ntdll; fewer DLLs loaded per run, or a "
                           "folder walk that stops sooner, would close it."))
    return missed


def goal_memory(w, args, peers, long_results, names, heap):
    """kadex's rows' peak memory; gives the goal if missed."""
    m, lm = args.minutes, args.long_minutes
    missed = []
    native_keys = [(("peer", ext, t.key), peers[ext]["stats"][t.key].peak) for ext, _, tools in FORMATS
                   for t in tools if t.kadex]
    worst_key, worst_short = max(native_keys, key=lambda kp: max(kp[1], long_results[kp[0]].peak))
    worst_peak = max(worst_short, long_results[worst_key].peak)
    mem_ok = worst_peak < 10 * 1024
    # Whether a peak stays the same as the input grows is judged per plugin
    # below, on several runs of each: one run of a threaded decoder is not
    # enough to tell.
    w(f"| kadex's rows: peak memory under 10 MiB natively, {m} and {lm} minutes | largest peak {worst_peak} KiB "
      f"({worst_key[2]}, {names.get(worst_key[1], worst_key[1])}) | {'yes' if mem_ok else '**no**'} |")
    if not mem_ok:
        rows = [(k[2], k[1], p, long_results[k].peak, 0) for k, p in native_keys
                if max(p, long_results[k].peak) >= 10 * 1024]
        missed.append(("Peak memory", memory_gap(rows, names, heap)))
    return missed


def goal_plugin_memory(w, args, long_results, names, heap):
    """Each plugin's peak memory, alone; gives the goal if missed."""
    m, lm = args.minutes, args.long_minutes
    missed = []
    plugin_rows = [(k[1], k[2], long_results[("plugin", k[1], k[2], m)].peak, v.peak,
                    max(v.spread, long_results[("plugin", k[1], k[2], m)].spread))
                   for k, v in long_results.items() if k[0] == "plugin" and k[3] == lm]
    if plugin_rows:
        worst = max(plugin_rows, key=lambda r: max(r[2], r[3]))
        growth = max(plugin_rows, key=lambda r: r[3] - r[2])
        # "The same": within 256 KiB, or within what the same file's runs
        # spread over.
        grown = [r for r in plugin_rows if r[3] - r[2] > max(256, r[4])]
        # Each row: under 10 MiB at both lengths, or flat.
        ok = all(max(r[2], r[3]) < 10 * 1024 or r not in grown for r in plugin_rows)
        ff = [r for r in plugin_rows if r[0].startswith("30-ffmpeg")]
        ff_text = f"; 30-ffmpeg's largest {max(max(r[2], r[3]) for r in ff)} KiB" if ff else ""
        w(f"| every plugin alone on every format it serves: peak under 10 MiB for {m} and {lm} minutes, or flat "
          f"| largest peak {max(worst[2], worst[3])} KiB ({worst[0]}, {names.get(worst[1], worst[1])}){ff_text}; "
          f"largest growth {growth[3] - growth[2]:+d} KiB ({growth[0]}, {names.get(growth[1], growth[1])}; the "
          f"same file's {PLUGIN_MEMORY_RUNS} runs spread over {growth[4]} KiB); the highest of "
          f"{PLUGIN_MEMORY_RUNS} runs each | {'yes' if ok else '**no**'} |")
        if not ok:
            missed.append(("Memory per plugin", memory_gap(plugin_rows, names, heap)))
    return missed


def write_short_files(w, args, short, names):
    """## Short files: each tool on a 1-second file, per format."""
    w("## Short files")
    w("")
    w(f"A 1-second stereo 44.1 kHz file of the same signal per format, converted by kadex as installed (every "
      f"bundled plugin in its folder: {', '.join(native_plugins())}) and by each peer; median of "
      f"{args.short_runs} runs or more (see the top), alternating. A short file's time is mostly start-up, so the instruction "
      "counts (callgrind, one run each) are given too: they don't move with the machine's load.")
    w("")
    for key in SHORT_FORMATS:
        if key not in short:
            continue
        st, tools, counts = short[key]["stats"], short[key]["tools"], short[key]["instructions"]
        w(f"### {names.get(key, key)}, 1 second")
        w("")
        w("| tool | wall ms (min-max) | CPU ms | kadex / tool | instructions | kadex / tool, instructions |")
        w("|---|---|---|---|---|---|")
        for t in tools:
            x = st[t.key]
            lo, hi = x.spread
            ratio = "" if t.key == "kadex" else f"{st['kadex'].wall / x.wall:.2f}"
            ir_ratio = "" if t.key == "kadex" else f"{counts['kadex'] / counts[t.key]:.2f}"
            name = f"**{t.label}**" if t.kadex else t.label
            w(f"| {name} | {ms(x.wall)} ({ms(lo)}-{ms(hi)}) | {ms(x.cpu)} | {ratio} | {counts[t.key]:,} | "
              f"{ir_ratio} |")
        w("")
        w("```")
        for t in tools:
            w(cmd(t.argv(short[key]["source"], short[key]["outputs"][t.key])))
        w("```")
        w("")


def write_short_parts(w, parts):
    """### Where a short file's time goes: the parts of kadex's run, one process each."""
    w("### Where a short file's time goes")
    w("")
    w("Each row one process, the same alternating runs (the differences are taken between the fastest "
      "runs, which the machine's load disturbs least); instructions in user space (callgrind); "
      "relocations: what the dynamic linker processed over the whole run, the plugins and their libraries "
      "included (`LD_DEBUG=statistics`). A row with a plugin alone and an input it doesn't claim costs kadex's "
      "start-up plus that plugin's load and unload; the difference from the empty folder is the plugin's "
      "share of every walk that passes it.")
    w("")
    w("| case | wall ms, median | wall ms, fastest | CPU ms | instructions | relocations "
      "| beyond kadex's start-up, fastest runs, ms |")
    w("|---|---|---|---|---|---|---|")
    host = parts["stats"]["host"].spread[0]
    for k, (label, argv, _) in parts["cases"].items():
        x = parts["stats"][k]
        extra_ms = "" if k in ("floor", "host") else f"{(x.spread[0] - host) * 1000:+.2f}"
        relocs = parts["relocations"][k]
        w(f"| {label} | {ms(x.wall)} | {ms(x.spread[0])} | {ms(x.cpu)} | {parts['instructions'][k]:,} | "
          f"{relocs if relocs is not None else ''} | {extra_ms} |")
    w("")
    w("```")
    for label, argv, _ in parts["cases"].values():
        w(cmd(argv))
    w("LD_DEBUG=statistics kadex/kadex in/nothing.unclaimed    # and so on, for the relocations")
    w("```")
    w("")


def write_batches(w, args, batch, names):
    """## Batches: many short files, one process per file."""
    w("## Batches")
    w("")
    files = batch.get("mixed", {}).get("files", 0)
    w(f"{files} short files (the 1-second files above, copied under names of their own, the four formats in "
      f"turn) in `build/bench-run/batch`; each tool converts the files it decodes, one process per file, "
      f"{os.cpu_count()} at a time (`xargs -P \"$(nproc)\"`), each WAV beside its input. Median of {args.runs} "
      "runs, alternating; CPU is all the processes' together.")
    w("")
    w("| files | tool | wall s (min-max) | CPU s | kadex / tool | files per second |")
    w("|---|---|---|---|---|---|")
    for key in [*BATCH_FORMATS, "mixed"]:
        if key not in batch:
            continue
        b = batch[key]
        label = "mixed" if key == "mixed" else names.get(key, key)
        for t, _ in b["rows"]:
            x = b["stats"][t.key]
            lo, hi = x.spread
            ratio = "" if t.key == "kadex" else f"{b['stats']['kadex'].wall / x.wall:.2f}"
            name = f"**{t.label}**" if t.kadex else t.label
            w(f"| {b['files']} {label} | {name} | {x.wall:.3f} ({lo:.2f}-{hi:.2f}) | {x.cpu:.2f} | {ratio} | "
              f"{b['files'] / x.wall:.0f} |")
    w("")
    w("```")
    for key in [*BATCH_FORMATS, "mixed"]:
        for _, argv in batch.get(key, {}).get("rows", []):
            w(cmd(argv))
    w("```")
    w("")


def write_reference(w, args, extra, names):
    """kadex's output against each format's reference decoder."""
    ref = extra["reference"]
    if ref:
        w("## kadex's output against the reference decoders")
        w("")
        w(f"Each format's reference decoder against kadex as installed, kadex's one-plugin rows and ffmpeg's "
          f"own decoder, on the {args.short_minutes}-minute signal, sample by sample (16-bit outputs). A decoder "
          "may serve a format first only when its output is the reference's: identical for a lossless format, "
          "at most one 16-bit step away for a lossy one.")
        w("")
        w("| format | reference | decoder | frames (decoder, reference) | result | may serve first |")
        w("|---|---|---|---|---|---|")
        for key, r in ref.items():
            for row in r["rows"]:
                t = row["tool"]
                if row["identical"]:
                    result, ok = "identical", True
                elif row["largest"] is None:
                    result, ok = "different formats", False
                else:
                    result = f"largest difference {row['largest']} step{'s' if row['largest'] != 1 else ''}"
                    ok = key not in LOSSLESS and row["largest"] <= 1 and row["frames"][0] == row["frames"][1]
                if row["frames"][0] != row["frames"][1]:
                    result += ", lengths differ"
                label = f"{t.label} ({extra['served_by'].get(key)})" if t.key == "kadex" else t.label
                w(f"| {names.get(key, key)} | {r['reference']} | {label} | {row['frames'][0]}, {row['frames'][1]} "
                  f"| {result} | {'yes' if ok else 'no'} |")
        w("")
        w("```")
        for r in ref.values():
            w(cmd(r["ref_argv"]))
            for row in r["rows"]:
                w(cmd(row["argv"]))
        w("```")
        w("")


def write_per_format(w, args, peers, instructions, long_results):
    """kadex and the peers on the long signal, a table per format."""
    m, lm = args.minutes, args.long_minutes
    w("## kadex and the peers, per format")
    w("")
    w(f"Ratio: kadex's median wall time over the tool's (below 1: kadex is faster). "
      f"Speed: seconds of audio decoded per second of wall time. Peak: maximum resident memory. "
      f"Instructions: executed in user space, all threads, counted by callgrind on the {args.short_minutes}-minute "
      "signal, for kadex and the peers on its decoding library. They don't move with the machine's load as "
      "times do, and under callgrind every tool sees the same processor, so a library picks the same routines "
      "for the same work; but they are not times (a vector instruction counts as one), and where two tools ask "
      "a library for different work they count different code. "
      "All outputs are 16-bit integer WAV files; the output column is what each tool actually wrote.")
    w("")
    w("![Throughput per tool and format](benchmarks.png)")
    w("")
    for ext, name, tools in FORMATS:
        data = peers[ext]
        kadex = data["stats"]["kadex"]
        w(f"### {name}")
        w("")
        w(f"| tool | decoder | output | wall s (min-max) | CPU s | speed | kadex / tool | instructions, "
          f"{args.short_minutes} min | peak KiB {m} min | peak KiB {lm} min | notes |")
        w("|---|---|---|---|---|---|---|---|---|---|---|")
        for t in tools:
            s = data["stats"][t.key]
            lo, hi = s.spread
            name_cell = f"**{t.label}**" if t.kadex else t.label
            ratio = "" if t.key == "kadex" else f"{kadex.wall / s.wall:.2f}"
            counted = instructions["peers"].get((ext, t.key))
            ir = f"{counted['count'] / 1e6:,.0f} M" if counted else ""
            w(f"| {name_cell} | {t.library} | {data['formats'][t.key]} | {fmt_s(s.wall)} ({lo:.2f}-{hi:.2f}) | "
              f"{fmt_s(s.cpu)} | {m * 60 / s.wall:.0f}x | {ratio} | {ir} | {s.peak} | "
              f"{long_results[('peer', ext, t.key)].peak} | {t.note} |")
        w("")
        gaps = []
        same = [t for t in tools if t.same_library]
        slower_than = [t for t in same if data["stats"][t.key].wall < kadex.wall]
        if slower_than:
            w("Where kadex is slower than a peer on its own decoding library:")
            w("")
            for t in slower_than:
                why = SAME_LIBRARY_GAPS.get(ext) or unexplained_gap(kadex, data["stats"][t.key], t.label)
                w(f"- kadex / {t.label} = {kadex.wall / data['stats'][t.key].wall:.2f}: {why}")
            w("")
        for t in tools:
            if t.kadex or t.same_library:
                continue
            if data["stats"][t.key].wall < kadex.wall:
                why = OTHER_LIBRARY_GAPS.get((ext, t.key)) or unexplained_gap(kadex, data["stats"][t.key], t.label)
                gaps.append(f"- kadex is slower than {t.label} ({kadex.wall / data['stats'][t.key].wall:.2f}): "
                            f"{why}")
        if gaps:
            w("Where kadex is slower than a peer on another decoder:")
            w("")
            for gap in gaps:
                w(gap)
            w("")
        w("Commands (from `build/bench-run`, as `bench/spawn.c` starts them; `/usr/bin/time -f '%e s %M KiB'` "
          "in front gives time and peak by hand, `valgrind --tool=callgrind` the instructions):")
        w("")
        w("```")
        for t in tools:
            w(cmd(t.argv(data["source"], data["outputs"][t.key])))
        w("```")
        w("")


def write_loaded(w, args, peers, extra):
    """## Idle and loaded: every tool's time on the long signal both ways."""
    loaded = extra["peers_loaded"]
    w("## Idle and loaded")
    w("")
    w(f"The same runs as the tables above (median of {args.runs} or more, alternating), once on the machine as idle as "
      "it came and once under the busy loops (see the top); kadex / tool below 1: kadex is faster. A tool that "
      "decodes on threads gains from an idle machine's spare cores and loses them under load.")
    w("")
    w("| format | tool | idle wall s | idle CPU s | kadex / tool, idle | loaded wall s | loaded CPU s "
      "| kadex / tool, loaded |")
    w("|---|---|---|---|---|---|---|---|")
    for ext, name, tools in FORMATS:
        a, b = peers[ext]["stats"], loaded[ext]["stats"]
        for t in tools:
            ra = "" if t.key == "kadex" else f"{a['kadex'].wall / a[t.key].wall:.2f}"
            rb = "" if t.key == "kadex" else f"{b['kadex'].wall / b[t.key].wall:.2f}"
            label = f"**{t.label}**" if t.kadex else t.label
            w(f"| {name} | {label} | {fmt_s(a[t.key].wall)} | {fmt_s(a[t.key].cpu)} | {ra} | "
              f"{fmt_s(b[t.key].wall)} | {fmt_s(b[t.key].cpu)} | {rb} |")
    w("")


def write_overhead(w, args, overhead, instructions):
    """## Host overhead: kadex against its plugin's decoding alone, timed and counted."""
    w("## Host overhead")
    w("")
    w("kadex against `decode_only` (bench/decode_only.c), which loads the same plugin file, drives it through "
      "Open, Decode and Close as kadex does and throws every block away. kadex to /dev/null adds the host's "
      "own work (the decode loop, the progress message after every block, the write calls); to a file it adds "
      "the kernel's copying into the page cache as well, which every peer pays too. Overhead = kadex / "
      "decode_only - 1.")
    w("")
    w("| plugin | input | decode_only wall s | kadex to /dev/null wall s | overhead wall | overhead CPU "
      "| kadex to file wall s | overhead wall | overhead CPU |")
    w("|---|---|---|---|---|---|---|---|---|")
    for r in overhead:
        d, n, f = (r["stats"][k] for k in ("decode", "null", "file"))
        w(f"| {r['plugin']} | {r['ext']} | {fmt_s(d.wall)} | {fmt_s(n.wall)} | {pct(n.wall / d.wall - 1)} | "
          f"{pct(n.cpu / d.cpu - 1)} | {fmt_s(f.wall)} | {pct(f.wall / d.wall - 1)} | {pct(f.cpu / d.cpu - 1)} |")
    w("")
    w("```")
    for r in overhead:
        for k in ("decode", "null", "file"):
            w(cmd(r["argvs"][k]))
    w("```")
    w("")
    w(f"On a shared machine a time moves by more than 2% from one run to the next (the min-max spreads in the "
      f"tables above), so the host's cost is also counted: instructions executed, under callgrind, on the "
      f"{args.short_minutes}-minute signal. The plugin code is the same in both runs; the difference is what "
      "the host executes in user space: loading, the plugin walk, the messages, the decode loop, the write "
      "calls. The kernel's side of the writes is not counted here; to /dev/null it is small (the profile "
      "below shows the kernel's share).")
    w("")
    w("A share below zero means decode_only executed more than kadex: its start-up, where the dynamic "
      "linker loads the plugin and its libraries, costs it more instructions than kadex's start-up; past "
      "the start, the host's work per block is a few thousand instructions.")
    w("")
    w("| plugin | input | decode_only instructions | kadex instructions | host's share |")
    w("|---|---|---|---|---|")
    for (folder, plugin, ext), v in instructions["overhead"].items():
        c = v["counts"]
        w(f"| {plugin} | {ext} | {c['decode']:,} | {c['null']:,} | {pct(c['null'] / c['decode'] - 1)} |")
    w("")
    w("```")
    for v in instructions["overhead"].values():
        for k in ("decode", "null"):
            w("valgrind --tool=callgrind " + cmd(v["argvs"][k]))
    w("```")
    w("")


def write_profiles(w, profiles):
    """### Where kadex's time goes: perf's samples by library, when it could sample."""
    if profiles:
        w("### Where kadex's time goes")
        w("")
        w("`perf record` of kadex writing to /dev/null, samples by library (each at least 0.5%). "
          "`kadex` is the host itself; the kernel's share is mostly reading the input and the write calls.")
        w("")
        w("| plugin | input | shares |")
        w("|---|---|---|")
        for (plugin, ext), v in profiles.items():
            w(f"| {plugin} | {ext} | "
              + ", ".join(f"{dso} {share:.1f}%" for dso, share in v["shares"] if share >= 0.5) + " |")
        w("")
        w("Under Wine, perf can't name the Windows DLLs that Wine maps itself: their samples (kadex.exe and "
          "20-vorbis.dll) are the `[JIT]` line; ntdll.dll and msvcrt.dll are Wine's runtime under the CRT "
          "calls (stdio for the input and the output, the progress messages).")
        w("")
        w("```")
        for v in profiles.values():
            w(f"perf record -o perf.data -- {cmd(v['argv'])} && perf report -i perf.data --stdio --sort dso")
        w("```")
        w("")


def write_costless(w, args, costless):
    """## The costless plugin against dd, and dd after a 44-byte gap."""
    w("## The costless plugin against dd")
    w("")
    w(f"The fixture plugin hands back the same block on every Decode, so kadex's own cost is all there is; "
      f"dd writes the same {args.costless_mib} MiB in the same block size to the same place "
      f"(bench/throughput.py, median of {args.runs} runs, alternating). Rate ratio = dd's time / kadex's.")
    w("")
    w("| block | target | kadex wall s (min-max) | dd wall s (min-max) | kadex's rate / dd's, median | by CPU "
      "| by the fastest runs |")
    w("|---|---|---|---|---|---|---|")
    for r in costless:
        if "kadex" in r:
            k, d = r["kadex_stats"], r["dd_stats"]
            w(f"| {r['block'] // 1024} KiB | {r['target']} | {fmt_s(k.wall)} ({k.spread[0]:.2f}-{k.spread[1]:.2f}) | "
              f"{fmt_s(d.wall)} ({d.spread[0]:.2f}-{d.spread[1]:.2f}) | {d.wall / k.wall:.2f} | "
              f"{d.cpu / k.cpu:.2f} | {d.spread[0] / k.spread[0]:.2f} |")
    w("")
    w("To /dev/null dd also reads every block from /dev/zero, which kadex's costless plugin doesn't. To a "
      "file, the samples of a WAV file start 44 bytes in, after the header. Written block by block as they "
      "come, every write would start and end inside a page of the file, and the kernel would fill each of "
      "those pages in two writes. kadex therefore holds back the bytes of a block past the last page boundary "
      "it reaches (44 bytes, for blocks of a whole number of pages) and sends them ahead of the next block, "
      "in the same writev call, so its writes end on page boundaries (`strace -e trace=writev` on the command "
      "below shows it). dd made to write after a 44-byte gap shows what the other way would cost:")
    w("")
    w("| block | dd s | dd 44 bytes in s | rate of dd 44 bytes in / dd's |")
    w("|---|---|---|---|")
    for r in costless:
        if "dd44" in r:
            w(f"| {r['block'] // 1024} KiB | {fmt_s(r['dd'])} | {fmt_s(r['dd44'])} | {r['dd'] / r['dd44']:.2f} |")
    w("")
    w("```")
    for r in costless:
        if "kadex_argv" in r:
            w(cmd(r["kadex_argv"]))
            w(cmd(r["dd_argv"]))
        else:
            w(cmd(r["dd44_argv"]))
    w("```")
    w("")


def write_wine(w, args, env, wine_result, long_results):
    """## The Windows build under Wine against the native build, when it ran."""
    m, lm = args.minutes, args.long_minutes
    if wine_result:
        s = wine_result["stats"]
        w("## The Windows build under Wine")
        w("")
        w(f"kadex.exe with 20-vorbis.dll (32-bit, mingw-w64) under Wine {env['wine']}, against the native kadex "
          f"with 20-vorbis.so (64-bit), on the {m}-minute Ogg Vorbis input: the same source, the same "
          "stb_vorbis. The Wine server is started once (`wineserver -p`) and kept for the section, so no run "
          "pays for its start.")
        w("")
        w("| build | output | wall s (min-max) | CPU s | speed | Wine / native | peak KiB "
          f"{m} min | peak KiB {lm} min |")
        w("|---|---|---|---|---|---|---|---|")
        for key, label in (("native", "native kadex, 20-vorbis.so"), ("wine", "kadex.exe under Wine, 20-vorbis.dll")):
            st = s[key]
            lo, hi = st.spread
            long_peak = long_results.get(("wine", "wine")).peak if key == "wine" else \
                long_results[("peer", "ogg", "kadex-stb")].peak
            versus = "" if key == "native" else f"{st.wall / s['native'].wall:.2f}"
            w(f"| {label} | {wine_result['formats'][key]} | {fmt_s(st.wall)} ({lo:.2f}-{hi:.2f}) | {fmt_s(st.cpu)} "
              f"| {m * 60 / st.wall:.0f}x | {versus} | {st.peak} | {long_peak} |")
        w("")
        w("The 32-bit build computes with the x87 unit (mingw-w64's default for i686), the native one with "
          "SSE2, so the two outputs differ in the last bit here and there. The peak under Wine counts Wine's "
          "own loader and DLLs.")
        w("")
        w("```")
        w(f"WINEPREFIX=$PWD/../bench-windows/wineprefix wineserver -p")
        for key in ("native", "wine"):
            w(cmd(wine_result["argvs"][key]))
        w(f"WINEPREFIX=$PWD/../bench-windows/wineprefix wineserver -k")
        w("```")
        w("")


def write_plugin_memory(w, args, long_results, names, heap):
    """## Memory per plugin: each plugin alone, at both lengths."""
    m, lm = args.minutes, args.long_minutes
    rows = sorted((k[1], k[2]) for k in long_results if k[0] == "plugin" and k[3] == lm)
    if rows:
        w("## Memory per plugin")
        w("")
        w(f"kadex with one plugin alone in its folder (`only/NAME`), on every format that plugin converts, "
          f"{m} and {lm} minutes; the highest peak of {PLUGIN_MEMORY_RUNS} runs each, and how far the runs of "
          "the same file spread (a plugin that decodes on threads peaks a little differently each time).")
        w("")
        w(f"| plugin | format | peak KiB {m} min | peak KiB {lm} min | growth KiB | spread of the runs KiB |")
        w("|---|---|---|---|---|---|")
        for p, key in rows:
            a, b = long_results[("plugin", p, key, m)], long_results[("plugin", p, key, lm)]
            w(f"| {p} | {names.get(key, key)} | {a.peak} | {b.peak} | {b.peak - a.peak:+d} | "
              f"{max(a.spread, b.spread)} |")
        w("")
        w("```")
        w(f"/usr/bin/time -f %M only/NAME/kadex in/{input_name(lm, 'flac')} out/plugin.wav    # and so on")
        w("```")
        w("")
        if heap:
            w("### Where the heap goes")
            w("")
            w("Each plugin and format that misses the goal (its peak grew between the lengths, or is over 10 MiB "
              "and flat), once under heaptrack: the peak heap and the largest consumers at that peak, by the "
              "function that asked the allocator and its caller (a library without symbols by its file). The "
              "resident peaks above count the code of the program and its libraries as well.")
            w("")
            w("| plugin | format | minutes | peak heap MB | largest consumers at the peak |")
            w("|---|---|---|---|---|")
            for (p, key), v in sorted(heap.items()):
                parts = "; ".join(f"{size / 1e6:.2f} MB {who}" + (f" in {caller}" if caller else "")
                                  + (f" ({calls} calls)" if calls > 1 else "")
                                  for size, calls, who, caller, _ in v["consumers"])
                peak = f"{v['peak'] / 1e6:.2f}" if v["peak"] else ""
                w(f"| {p} | {names.get(key, key)} | {v['length']} | {peak} | {parts} |")
            w("")
            w("```")
            for v in heap.values():
                w("heaptrack -o out/heap " + cmd(v["argv"]) + " && heaptrack_print -f out/heap.zst --print-peaks 1")
            w("```")
            w("")


def write_wine_plugins(w, args, wine_rows, names, profiles):
    """## Each Windows plugin under Wine against the native plugin of its name."""
    m = args.minutes
    if wine_rows:
        w("## Each Windows plugin under Wine")
        w("")
        w(f"kadex.exe with one DLL alone (`only-win/NAME.dll`) under Wine against the native kadex with the "
          f"plugin of the same name alone (`only/NAME.so`), built from the same source on the same library, on "
          f"the {m}-minute input; median of {args.runs} runs, alternating, the Wine server kept running.")
        w("")
        w("| plugin | format | native wall s | Wine wall s | Wine CPU s | Wine / native | output (Wine) "
          "| where the Wine run's time goes (perf, by library) |")
        w("|---|---|---|---|---|---|---|---|")
        for r in wine_rows:
            n, x = r["stats"]["native"], r["stats"]["wine"]
            profile = profiles.get((f"{r['dll']} under Wine", r["key"]), {}).get("shares", [])
            shares = ", ".join(f"{dso} {share:.1f}%" for dso, share in profile if share >= 1.0)
            w(f"| {r['dll']} | {names.get(r['key'], r['key'])} | {n.wall:.3f} | {x.wall:.3f} | {x.cpu:.3f} | "
              f"{x.wall / n.wall:.2f} | {r['formats']['wine']} | {shares} |")
        w("")
        w("```")
        for r in wine_rows:
            w(cmd(r["argvs"]["native"]))
            w(cmd(r["argvs"]["wine"]))
        w("```")
        w("")
        w(WINE_COSTS)
        w("")


def write_reproducing(w):
    """## Reproducing: the commands."""
    w("## Reproducing")
    w("")
    w("```")
    w("/usr/bin/python3 bench/peers.py               # everything, this report and the plot")
    w("/usr/bin/python3 bench/peers.py --quick       # 2 and 12 minutes, 3 runs")
    w("/usr/bin/python3 bench/peers.py --setup-only  # build, make the inputs, lay out build/bench-run")
    w("/usr/bin/python3 bench/peers.py --check       # the ratios of docs/benchmarks.json again, 10 % allowed")
    w("cd build/bench-run                            # then any command above, by hand")
    w("```")
    w("")
