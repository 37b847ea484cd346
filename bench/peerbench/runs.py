"""The sections measured on the long signals: every tool per format, the
host's overhead (timed and in instructions), the costless plugin against
dd, the Windows build under Wine, peak memory, profiles, and each output
against its format's reference decoder."""
import dataclasses
import os
import re
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor

import throughput

from .common import RUN, log
from .inputs import SHORT_LABEL, input_name
from .layout import remove_outputs, windows_plugins
from .measure import alternate, count_instructions, measure, steady_against
from .tables import fastest_peer
from .tools import CANDIDATES, FORMATS, OVERHEAD_CASES, REFERENCES
from .wav import compare_outputs, read_wav_format


def run_peers(minutes, runs, cap):
    """Per format, every tool on the same input into out/, alternating: runs
    rounds, and more, up to cap, until kadex's ratio to the fastest peer is
    steady."""
    results = {}
    for ext, name, tools in FORMATS:
        source = f"in/{input_name(minutes, ext)}"
        outputs = {t.key: f"out/{ext}-{t.key}.wav" for t in tools}
        formats = {}
        for t in tools:  # one run each, not counted: warms the caches and checks the output
            measure(t.argv(source, outputs[t.key]))
            formats[t.key] = read_wav_format(RUN / outputs[t.key])
        remove_outputs()
        log(f"  {name}: {len(tools)} tools x {runs} runs or more, up to {cap}")
        stats = alternate({t.key: (lambda t=t: measure(t.argv(source, outputs[t.key]))) for t in tools}, runs,
                          after_each=lambda key: os.remove(RUN / outputs[key]),
                          steady=steady_against(lambda st, tools=tools: fastest_peer(st, tools).key), cap=cap)
        log(f"    {len(stats['kadex'].samples)} rounds")
        results[ext] = {"stats": stats, "formats": formats, "source": source, "outputs": outputs}
    return results



def overhead_argvs(folder, plugin, source):
    return {
        "decode": ["./decode_only", f"{folder}/plugin/{plugin}", source],
        "null": [f"{folder}/kadex", source, "/dev/null"],
        "file": [f"{folder}/kadex", source, "out/overhead.wav"],
    }


def run_overhead(minutes, runs):
    """kadex against its plugin's decoding alone: to /dev/null (the host's own
    work) and to a file (plus the kernel's writing, which every peer pays)."""
    results = []
    for folder, plugin, ext in OVERHEAD_CASES:
        source = f"in/{input_name(minutes, ext)}"
        argvs = overhead_argvs(folder, plugin, source)
        count = RUN / "out" / "decoded-bytes"
        measure(argvs["decode"], stdout_path=count)
        decoded = int(count.read_text())
        measure(argvs["file"])
        written = read_wav_format(RUN / "out" / "overhead.wav")
        if written.frames * written.channels * written.bits // 8 != decoded:
            raise RuntimeError(f"decode_only delivered {decoded} bytes, kadex wrote {written}")
        remove_outputs()
        log(f"  overhead: {plugin} on {ext}, x {runs} runs")
        variants = {k: (lambda k=k: measure(argvs[k], stdout_path=count if k == "decode" else None))
                    for k in argvs}
        stats = alternate(variants, runs,
                          after_each=lambda key: key == "file" and os.remove(RUN / "out" / "overhead.wav"))
        results.append({"folder": folder, "plugin": plugin, "ext": ext, "source": source, "argvs": argvs,
                        "stats": stats})
    remove_outputs()
    return results


def run_instructions(minutes):
    """Instructions executed on a short signal, counted by callgrind, which
    unlike a time don't move with the machine's load:
      - decode_only and kadex to /dev/null: the same plugin code runs in both,
        so the difference is the host's own user-space work;
      - kadex and each peer on the same decoding library, writing a file:
        under callgrind both pick the same code paths of that library.
    The runs are independent, so they go in parallel."""
    jobs = []
    for case in OVERHEAD_CASES:
        folder, plugin, ext = case
        argvs = overhead_argvs(folder, plugin, f"in/{input_name(minutes, ext)}")
        for key in ("decode", "null"):
            jobs.append((("overhead", case, key), argvs[key], None))
    for ext, _, tools in FORMATS:
        for t in tools:
            if t.key == "kadex" or t.same_library:
                output = f"out/count-{ext}-{t.key}.wav"
                jobs.append((("peer", ext, t.key), t.argv(f"in/{input_name(minutes, ext)}", output), output))

    def one(job):
        key, argv, output = job
        count = count_instructions(argv)
        if output:
            os.remove(RUN / output)
        return key, {"count": count, "argv": argv}

    log(f"  {len(jobs)} runs under callgrind, in parallel")
    with ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        done = dict(pool.map(one, jobs))
    overhead = {}
    for case in OVERHEAD_CASES:
        overhead[case] = {"counts": {k: done[("overhead", case, k)]["count"] for k in ("decode", "null")},
                          "argvs": {k: done[("overhead", case, k)]["argv"] for k in ("decode", "null")}}
    peers = {key[1:]: value for key, value in done.items() if key[0] == "peer"}
    return {"overhead": overhead, "peers": peers}


def run_costless(mib, runs):
    """The costless fixture plugin against dd, 4 and 64 KiB blocks, to a file
    in out/ and to /dev/null."""
    work = RUN / "costless"
    kadex = work / "kadex"
    total = mib << 20
    rows = []
    for block in throughput.BLOCKS:
        for target_name, target in (("file", str(RUN / "out" / "costless.wav")), ("/dev/null", os.devnull)):
            log(f"  costless vs dd: {block // 1024} KiB blocks to {target_name}, x {runs} runs")
            argvs = {"kadex": throughput.kadex_argv(kadex, block, total, target, work),
                     "dd": throughput.dd_argv(block, total, target)}
            stats = alternate({k: (lambda k=k: measure(argvs[k])) for k in argvs}, runs,
                              after_each=lambda key: target != os.devnull and os.remove(target))
            rows.append({"block": block, "target": target_name, "kadex": stats["kadex"].wall,
                         "dd": stats["dd"].wall, "kadex_stats": stats["kadex"], "dd_stats": stats["dd"],
                         "kadex_argv": throughput.kadex_argv("costless/kadex", block, total,
                                                             "out/costless.wav" if target_name == "file"
                                                             else "/dev/null", work),
                         "dd_argv": throughput.dd_argv(block, total, "out/costless.wav" if target_name == "file"
                                                       else "/dev/null")})
    # A WAV file's samples start 44 bytes in; dd made to write after a
    # 44-byte gap shows what writes that start and end inside a page of the
    # file cost, which kadex avoids by ending its writes on page boundaries.
    target = RUN / "out" / "costless.wav"
    for block in throughput.BLOCKS:
        log(f"  dd, 44 bytes in, against dd: {block // 1024} KiB blocks to file, x {runs} runs")
        plain = throughput.dd_argv(block, total, str(target))
        shifted = plain[:-1] + ["seek=44", "oflag=seek_bytes", plain[-1]]
        stats = alternate({"dd": lambda: measure(plain), "dd44": lambda: measure(shifted)}, runs,
                          after_each=lambda key: os.remove(target))
        rel = lambda argv: [a.replace(str(target), "out/costless.wav") for a in argv]
        rows.append({"block": block, "target": "file", "shifted": True, "dd": stats["dd"].wall,
                     "dd44": stats["dd44"].wall, "dd_argv": rel(plain), "dd44_argv": rel(shifted)})
    for r in rows:
        if "kadex_argv" in r:
            # Named by absolute path above; shown relative to build/bench-run.
            r["kadex_argv"][1] = os.path.relpath(r["kadex_argv"][1], RUN)
    return rows


def run_wine(wine, minutes, runs):
    source = f"in/{input_name(minutes, 'ogg')}"
    argvs = {"wine": wine.argv(source, "out/wine.wav"), "native": ["kadex-stb/kadex", source, "out/native.wav"]}
    formats = {}
    for key, argv in argvs.items():
        measure(argv, env=wine.env)
        formats[key] = read_wav_format(RUN / "out" / f"{key}.wav")
    remove_outputs()
    log(f"  Wine vs native: x {runs} runs")
    stats = alternate({k: (lambda k=k: measure(argvs[k], env=wine.env)) for k in argvs}, runs,
                      after_each=lambda key: os.remove(RUN / "out" / f"{key}.wav"))
    return {"argvs": argvs, "stats": stats, "formats": formats, "source": source}


def run_long(minutes, wine, served=None, short_minutes=None):
    """One run of every tool on the long signal, for its peak memory, and
    PLUGIN_MEMORY_RUNS of each plugin alone on each format it serves (served:
    {plugin: [keys]}), on the long signal and on short_minutes: a plugin that
    decodes on threads peaks a little differently from run to run. The runs
    go in parallel; a peak doesn't depend on how busy the machine is."""
    jobs = []
    for p, keys in (served or {}).items():
        for key in keys:
            for length in (short_minutes, minutes):
                for run in range(PLUGIN_MEMORY_RUNS):
                    output = f"out/plugin-{p}-{key}-{length}-{run}.wav"
                    jobs.append((("plugin", p, key, length, run),
                                 [f"only/{p}/kadex", f"in/{input_name(length, key)}", output], output, None))
    for ext, _, tools in FORMATS:
        source = f"in/{input_name(minutes, ext)}"
        for t in tools:
            output = f"out/long-{ext}-{t.key}.wav"
            jobs.append((("peer", ext, t.key), t.argv(source, output), output, None))
    if wine is not None:
        source = f"in/{input_name(minutes, 'ogg')}"
        jobs.append((("wine", "wine"), wine.argv(source, "out/long-wine.wav"), "out/long-wine.wav", wine.env))
    log(f"  {len(jobs)} runs on the {minutes}-minute signal, in parallel")

    def one(job):
        key, argv, output, env = job
        sample = measure(argv, env=env)
        os.remove(RUN / output)
        return key, sample

    with ThreadPoolExecutor(max(1, min(6, (os.cpu_count() or 2) // 2))) as pool:
        done = dict(pool.map(one, jobs))
    # Each plugin's runs become one entry: the highest peak, and the spread.
    results = {k: v for k, v in done.items() if k[0] != "plugin"}
    for k in {k[:4] for k in done if k[0] == "plugin"}:
        peaks = [done[(*k, run)].peak for run in range(PLUGIN_MEMORY_RUNS)]
        results[k] = PluginPeak(max(peaks), max(peaks) - min(peaks))
    return results


PLUGIN_MEMORY_RUNS = 5


def memory_misses(long_results, minutes, long_minutes):
    """The plugin rows that miss the memory goal: [(plugin, key, length)],
    the length to profile at: the long one where the peak grew (beyond 256
    KiB and the runs' spread), the short one where it is over 10 MiB but
    flat."""
    misses = []
    for k, b in long_results.items():
        if k[0] != "plugin" or k[3] != long_minutes:
            continue
        a = long_results[("plugin", k[1], k[2], minutes)]
        if b.peak - a.peak > max(256, a.spread, b.spread):
            misses.append((k[1], k[2], long_minutes))
        elif max(a.peak, b.peak) >= 10 * 1024:
            misses.append((k[1], k[2], minutes))
    return sorted(misses)


# The allocators a library calls through, passed over to name who asked.
_ALLOCATORS = re.compile(r"(av_|raw_|ff_)?(malloc|mallocz|calloc|realloc|realloc_f|reallocp_array|fast_realloc|"
                         r"fast_malloc|free|strdup|buffer_alloc|buffer_allocz)$|^operator new|^(m|c|re)alloc$")


def heap_consumers(printed, count=4):
    """From heaptrack_print's peaks: the peak heap in bytes, and the largest
    consumers at that peak as (bytes, calls, who asked, the caller's caller,
    where in the source)."""
    units = {"B": 1, "K": 1e3, "M": 1e6, "G": 1e9}
    size = lambda text: float(text[:-1]) * units[text[-1]] if text[-1] in units else float(text)
    peak = re.search(r"^peak heap memory consumption: (\S+)$", printed, re.M)
    consumers = []
    for m in re.finditer(r"^(\S+) consumed over (\d+) calls from:\n((?:    .*\n)+)", printed, re.M):
        frames = re.findall(r"^    (\S.*?)\n(?:      at (\S+)\n)?(?:      in (\S+)\n)?", m.group(3), re.M)
        # A library without symbols gives addresses: named by its file.
        frames = [(os.path.basename(lib) if f.startswith("0x") and lib else f, at) for f, at, lib in frames]
        # Functions by their names alone, without their parameters.
        frames = [(f.replace("(anonymous namespace)::", "").split("(")[0], at) for f, at in frames]
        named = [(f, at) for f, at in frames if not _ALLOCATORS.search(f)]
        if named:
            who, at = named[0]
            caller = next((f for f, _ in named[1:] if f != who), "")
            consumers.append((size(m.group(1)), int(m.group(2)), who, caller, at))
    # The same call from several places (a decoder's threads, say) as one.
    merged = {}
    for bytes_, calls, who, caller, at in consumers:
        b, c = merged.get((who, caller, at), (0, 0))
        merged[(who, caller, at)] = (b + bytes_, c + calls)
    consumers = sorted(((b, c, *k) for k, (b, c) in merged.items()), key=lambda c: -c[0])
    return (size(peak.group(1)) if peak else None), consumers[:count]


def run_heap(misses):
    """Where the heap of each row that misses the memory goal goes: kadex
    with the plugin alone under heaptrack, to /dev/null. Empty when heaptrack
    isn't there."""
    if not shutil.which("heaptrack") or not misses:
        return {}
    profiles = {}
    for plugin, key, length in misses:
        data = RUN / "out" / f"heap-{plugin}-{key}"
        argv = [f"only/{plugin}/kadex", f"in/{input_name(length, key)}", "/dev/null"]
        log(f"  heaptrack: {plugin} on {key}, {length} minutes")
        subprocess.run(["heaptrack", "-o", str(data), *argv], cwd=RUN, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        recorded = next(iter(RUN.glob(f"out/heap-{plugin}-{key}.*")), None)
        if recorded is None:
            continue
        printed = subprocess.run(["heaptrack_print", "-f", str(recorded), "--print-peaks", "1",
                                  "--print-allocators", "0", "--print-temporary", "0", "--print-leaks", "0",
                                  "--print-histogram", "", "--peak-limit", "10"],
                                 capture_output=True, text=True).stdout
        recorded.unlink()
        peak, consumers = heap_consumers(printed)
        profiles[(plugin, key)] = {"length": length, "argv": argv, "peak": peak, "consumers": consumers}
    return profiles


@dataclasses.dataclass
class PluginPeak:
    peak: int     # KiB, the highest of the runs
    spread: int   # KiB between the lowest and the highest


def profile_cases(minutes, wine, wine_plugins=()):
    """(plugin, input, argv, env) for each profile: kadex to /dev/null per
    plugin and format, and the Windows build under Wine to a file (Wine's
    "nul" is another path)."""
    cases = [(plugin, ext, [f"{folder}/kadex", f"in/{input_name(minutes, ext)}", "/dev/null"], None)
             for folder, plugin, ext in OVERHEAD_CASES]
    if wine is not None:
        cases.append(("20-vorbis.dll under Wine", "ogg",
                      wine.argv(f"in/{input_name(minutes, 'ogg')}", "out/profile.wav"), wine.env))
        for row in wine_plugins:
            if row["dll"] == "20-vorbis.dll":
                continue
            argv = list(row["argvs"]["wine"])
            argv[-1] = "out/profile.wav"
            cases.append((f"{row['dll']} under Wine", row["key"], argv, wine.env))
    return cases


def run_profiles(cases):
    """perf's share of the samples by library, for each case. Empty when perf
    can't sample here."""
    profiles = {}
    data = RUN / "perf.data"
    if not shutil.which("perf"):
        return {}
    for plugin, ext, argv, env in cases:
        done = subprocess.run(["perf", "record", "-q", "-o", str(data), "--", *argv], cwd=RUN, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if done.returncode != 0:
            return {}
        report = subprocess.run(["perf", "report", "-i", str(data), "--stdio", "--sort", "dso"], cwd=RUN,
                                capture_output=True, text=True)
        shares = []
        for line in report.stdout.splitlines():
            m = re.match(r"\s*([\d.]+)%\s+(\S+)", line)
            if m:
                shares.append((m.group(2), float(m.group(1))))
        profiles[(plugin, ext)] = {"shares": shares, "argv": argv}
    data.unlink(missing_ok=True)
    for f in (RUN / "out").glob("profile.wav"):
        f.unlink()
    return profiles


def run_reference(minutes):
    """kadex as installed, its one-plugin rows and ffmpeg against each
    format's reference decoder on the same input: identical, or the largest
    difference in 16-bit steps."""
    results = {}
    for key, _, tools in FORMATS:
        by_key = {t.key: t for t in tools}
        ref = by_key.get(REFERENCES.get(key))
        if ref is None:
            continue
        source = f"in/{input_name(minutes, key)}"
        ref_argv = ref.argv(source, "out/ref-reference.wav")
        measure(ref_argv)
        rows = []
        for t in tools:
            if t.key not in CANDIDATES or t is ref:
                continue
            argv = t.argv(source, f"out/ref-{t.key}.wav")
            measure(argv)
            identical, largest, frames = compare_outputs(RUN / "out" / f"ref-{t.key}.wav",
                                                         RUN / "out" / "ref-reference.wav")
            rows.append({"tool": t, "identical": identical, "largest": largest, "frames": frames, "argv": argv})
        results[key] = {"reference": ref.label, "ref_argv": ref_argv, "rows": rows}
        remove_outputs()
    return results


def run_wine_plugins(wine, served_native, served_by, minutes, runs):
    """Each Windows plugin under Wine against the native plugin of the same
    name, on each format both convert: kadex.exe with that DLL alone against
    kadex with that .so alone, alternating."""
    rows = []
    for dll in windows_plugins():
        so = dll[:-4] + ".so"
        # The formats the plugin serves as installed first, at most three.
        keys = served_native.get(so, [])
        keys = sorted(keys, key=lambda k: served_by.get(k) != so)[:3]
        for key in keys:
            source = f"in/{input_name(minutes, key)}"
            argvs = {"native": [f"only/{so}/kadex", source, "out/native.wav"],
                     "wine": [os.path.relpath(wine.run, RUN), f"only-win/{dll}/kadex.exe", source, "out/wine.wav"]}
            try:
                measure(argvs["wine"], env=wine.env)
            except RuntimeError:
                continue  # the Windows plugin doesn't take this format
            measure(argvs["native"])
            formats = {k: read_wav_format(RUN / "out" / f"{k}.wav") for k in argvs}
            remove_outputs()
            log(f"  Wine vs native: {dll} on {key}, x {runs} runs")
            stats = alternate({k: (lambda k=k: measure(argvs[k], env=wine.env)) for k in argvs}, runs,
                              after_each=lambda k: os.remove(RUN / "out" / f"{k}.wav"))
            rows.append({"dll": dll, "so": so, "key": key, "argvs": argvs, "stats": stats, "formats": formats})
    return rows


# The 1-second files the Windows build is timed on under Wine.
WINE_SHORT_FORMATS = ["ogg", "flac", "mp3"]


def run_wine_short(wine, runs):
    """Under Wine, the listing and a 1-second conversion per format against
    what they can't go below: a trivial Windows program's start under the
    same Wine plus the native kadex doing the same. All alternating."""
    run_dir = os.path.relpath(wine.run, RUN)
    argvs = {"trivial": ([run_dir, "trivial.exe"], 0), "native listing": (["kadex/kadex"], 1),
             "wine listing": ([run_dir, "kadex-win/kadex.exe"], 1)}
    for key in WINE_SHORT_FORMATS:
        source = f"in/{input_name(SHORT_LABEL, key)}"
        try:
            measure(wine.argv(source, "out/wine-short.wav"), env=wine.env)
        except RuntimeError:
            continue  # no Windows plugin takes it
        argvs[f"native {key}"] = (["kadex/kadex", source, f"out/native-{key}.wav"], 0)
        argvs[f"wine {key}"] = (wine.argv(source, f"out/wine-{key}.wav"), 0)
    remove_outputs()
    log(f"  Wine start-up: {len(argvs)} cases x {runs} runs")
    stats = alternate({k: (lambda a=a: measure(a[0], env=wine.env, expect=a[1])) for k, a in argvs.items()}, runs,
                      after_each=lambda k: (RUN / argvs[k][0][-1]).unlink() if argvs[k][0][-1].endswith(".wav")
                      else None)
    return {"argvs": {k: a[0] for k, a in argvs.items()}, "stats": stats}
