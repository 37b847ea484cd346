"""The short files: each tool on a 1-second file, where kadex's time goes
on one, and batches of them, one process per file."""
import os
import shutil
from concurrent.futures import ThreadPoolExecutor

from .common import INPUTS, RUN, log
from .inputs import BATCH_FORMATS, SHORT_FORMATS, SHORT_LABEL, SUFFIXES, input_name
from .layout import native_plugins, remove_outputs
from .measure import alternate, count_instructions, measure, relocations, steady_against
from .tables import cmd, fastest_peer
from .tools import short_tools


def run_short(runs, cap):
    """Per format, a 1-second file: kadex as installed and each peer,
    alternating (runs rounds, and more, up to cap, until kadex's ratio to
    the fastest peer is steady), and each counted once under callgrind."""
    results = {}
    jobs = []
    for key in SHORT_FORMATS:
        tools = short_tools(key)
        source = f"in/{input_name(SHORT_LABEL, key)}"
        outputs = {t.key: f"out/short-{key}-{t.key}.wav" for t in tools}
        for t in tools:
            measure(t.argv(source, outputs[t.key]))
        remove_outputs()
        log(f"  short {key}: {len(tools)} tools x {runs} runs or more, up to {cap}")
        stats = alternate({t.key: (lambda t=t: measure(t.argv(source, outputs[t.key]))) for t in tools}, runs,
                          after_each=lambda k: os.remove(RUN / outputs[k]),
                          steady=steady_against(lambda st, tools=tools: fastest_peer(st, tools).key), cap=cap)
        log(f"    {len(stats['kadex'].samples)} rounds")
        results[key] = {"stats": stats, "source": source, "outputs": outputs, "tools": tools}
        jobs += [((key, t.key), t.argv(source, f"out/count-short-{key}-{t.key}.wav")) for t in tools]
    log(f"  {len(jobs)} short runs under callgrind, in parallel")
    with ThreadPoolExecutor(min(8, os.cpu_count() or 2)) as pool:
        counts = dict(zip([k for k, _ in jobs], pool.map(count_instructions, [a for _, a in jobs])))
    remove_outputs()
    for (key, tool), count in counts.items():
        results[key].setdefault("instructions", {})[tool] = count
    return results


def run_short_parts(runs):
    """Where a short file's time goes: the process floor, kadex's own
    start-up (an empty plugin folder), each plugin's load and unload (the
    plugin alone, and an input that nothing claims), and each conversion."""
    cases = {"floor": ("a process that does nothing", ["/bin/true"], 0),
             "host": ("kadex's start-up: an empty plugin folder", ["kadex-empty/kadex", "in/nothing.unclaimed"], 2),
             "walk": ("kadex as installed, an input that no plugin claims: the whole walk",
                      ["kadex/kadex", "in/nothing.unclaimed"], 2)}
    for p in native_plugins():
        cases[p] = (f"kadex with {p} alone, an input it doesn't claim", [f"only/{p}/kadex", "in/nothing.unclaimed"], 2)
    for key in SHORT_FORMATS:
        cases[key] = (f"kadex as installed, the 1-second {key} file",
                      ["kadex/kadex", f"in/{input_name(SHORT_LABEL, key)}", f"out/parts-{key}.wav"], 0)
    log(f"  short-file parts: {len(cases)} cases x {runs} runs")
    stats = alternate({k: (lambda c=c: measure(c[1], expect=c[2])) for k, c in cases.items()}, runs,
                      after_each=lambda k: (RUN / "out" / f"parts-{k}.wav").unlink(missing_ok=True))
    # Counted in parallel: each format writes a WAV of its own, since kadex
    # won't replace a file another run has only begun to write.
    with ThreadPoolExecutor(min(8, os.cpu_count() or 2)) as pool:
        counts = dict(zip(cases, pool.map(lambda c: count_instructions(c[1], expect=c[2]), cases.values())))
    remove_outputs()
    relocs = {k: relocations(c[1]) for k, c in cases.items()}
    remove_outputs()
    return {"cases": cases, "stats": stats, "instructions": counts, "relocations": relocs}


def batch_commands(key):
    """(label, argv) of each tool on the batch of one format, or of all four
    mixed ("mixed"): xargs runs one process per file, nproc at a time, each
    writing its WAV beside its input."""
    jobs = str(os.cpu_count() or 2)
    listing = f"batch/{key}.list"
    rows = []
    keys = BATCH_FORMATS if key == "mixed" else [key]
    for t in short_tools(keys[0]):
        if key == "mixed" and t.key not in ("kadex", "ffmpeg"):
            continue  # the other peers decode one format each
        rows.append((t, ["xargs", "-0", "-a", listing, "-P", jobs, "-I{}", *t.argv("{}", "{}.wav")]))
    return rows


def make_batch(count):
    """build/bench-run/batch: count short files, the four formats in turn,
    each a copy of the 1-second file under a name of its own, and a
    null-separated list of the files per format and of all of them."""
    folder = RUN / "batch"
    folder.mkdir()
    names = {k: [] for k in BATCH_FORMATS}
    for i in range(count):
        key = BATCH_FORMATS[i % len(BATCH_FORMATS)]
        name = f"batch/sound-{i:04d}.{SUFFIXES.get(key, key)}"
        shutil.copy(INPUTS / input_name(SHORT_LABEL, key), RUN / name)
        names[key].append(name)
    names["mixed"] = sorted(n for k in BATCH_FORMATS for n in names[k])
    for key, listed in names.items():
        (folder / f"{key}.list").write_bytes(b"".join(n.encode() + b"\0" for n in listed))
    return {k: len(v) for k, v in names.items()}


def remove_batch_outputs():
    for f in (RUN / "batch").glob("*.wav"):
        f.unlink()


def run_batch(runs, count):
    sizes = make_batch(count)
    results = {}
    for key in [*BATCH_FORMATS, "mixed"]:
        rows = batch_commands(key)
        for _, argv in rows:
            measure(argv)
            made = len(list((RUN / "batch").glob("*.wav")))
            if made != sizes[key]:
                raise RuntimeError(f"{cmd(argv)} wrote {made} files of {sizes[key]}")
            remove_batch_outputs()
        log(f"  batch {key}: {len(rows)} tools x {runs} runs")
        stats = alternate({t.key: (lambda a=a: measure(a)) for t, a in rows}, runs,
                          after_each=lambda k: remove_batch_outputs())
        results[key] = {"rows": rows, "stats": stats, "files": sizes[key]}
    return results
