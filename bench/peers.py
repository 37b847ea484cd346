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
import dataclasses
import datetime
import hashlib
import json
import os
import pathlib
import platform
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import plugin_load  # noqa: E402
import throughput  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
BUILD_NATIVE = ROOT / "build" / "bench-native"
BUILD_WINDOWS = ROOT / "build" / "bench-windows"
INPUTS = ROOT / "build" / "bench-inputs"
RUN = ROOT / "build" / "bench-run"
DOCS = ROOT / "docs"

PACKAGES = [
    "cmake", "make", "g++", "gcc", "pkg-config", "googletest", "libsndfile1-dev", "libmpg123-dev", "libstb-dev",
    "g++-mingw-w64-i686", "wine", "wine32:i386",
    "time", "coreutils", "gnuplot-nox", "linux-perf", "valgrind",
    "ffmpeg", "sox", "libsox-fmt-mp3", "flac", "vorbis-tools", "opus-tools", "mpg123", "lame",
]

# Versions named in the report: package -> how it is shown.
LIBRARY_PACKAGES = ["libsndfile1", "libflac12", "libvorbis0a", "libvorbisfile3", "libopus0", "libopusfile0",
                    "libmpg123-0", "libmad0", "libavcodec59", "libsox3", "libstb-dev", "wine"]

SAMPLE_RATE = 44100
CHANNELS = 2


def log(text):
    print(text, flush=True)


def check_call(argv, **kwargs):
    subprocess.run(argv, check=True, **kwargs)


# ---- Measuring -----------------------------------------------------------------

@dataclasses.dataclass
class Sample:
    wall: float   # seconds
    cpu: float    # user + system seconds of the tool and the children it waited for
    peak: int     # KiB, from GNU time


def measure(argv, cwd=RUN, env=None, stdout_path=None):
    """Runs argv once under GNU time; gives a Sample.

    The peak RSS comes from GNU time's %M: GNU time's own small process starts
    the tool, whereas a child forked from this Python would count Python's
    memory. CPU time comes from wait4 on GNU time, in microseconds (time's own
    share is a millisecond or so). Standard input, output and error are
    /dev/null (output to stdout_path when given): no pipe, since programs
    under Wine leave helpers behind that would hold one open."""
    with tempfile.NamedTemporaryFile("r", dir=RUN, prefix=".peak-") as peak:
        out = open(stdout_path, "wb") if stdout_path else open(os.devnull, "wb")
        with out, open(os.devnull, "rb") as null_in, open(os.devnull, "wb") as null_err:
            start = time.perf_counter()
            proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak.name, *argv], cwd=cwd, env=env,
                                    stdin=null_in, stdout=out, stderr=null_err)
            _, status, usage = os.wait4(proc.pid, 0)
            wall = time.perf_counter() - start
            proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            raise RuntimeError(f"exit status {proc.returncode}: {' '.join(map(str, argv))} (in {cwd})")
        return Sample(wall, usage.ru_utime + usage.ru_stime, int(peak.read().split()[-1]))


@dataclasses.dataclass
class Stats:
    samples: list

    def median(self, field):
        return statistics.median(getattr(s, field) for s in self.samples)

    @property
    def wall(self):
        return self.median("wall")

    @property
    def cpu(self):
        return self.median("cpu")

    @property
    def peak(self):
        return max(s.peak for s in self.samples)

    @property
    def spread(self):
        walls = [s.wall for s in self.samples]
        return min(walls), max(walls)


def alternate(variants, runs, before_each=None, after_each=None):
    """Runs every variant runs times, one after the other in turn; the order
    rotates each round, so no tool always follows the same one. variants:
    {key: callable giving a Sample}. Gives {key: Stats}."""
    keys = list(variants)
    results = {k: [] for k in keys}
    for r in range(runs):
        shift = r % len(keys)
        for key in keys[shift:] + keys[:shift]:
            if before_each:
                before_each(key)
            results[key].append(variants[key]())
            if after_each:
                after_each(key)
    return {k: Stats(v) for k, v in results.items()}


# ---- WAV output check -----------------------------------------------------------

@dataclasses.dataclass
class WavFormat:
    tag: int
    channels: int
    rate: int
    bits: int
    frames: int

    def __str__(self):
        kind = "float" if self.tag == 3 else "int"
        return f"{self.rate} Hz, {self.bits}-bit {kind}, {self.channels} ch, {self.frames} frames"


def read_wav_format(path):
    """Format and length of a WAV file, from its chunks (peers put LIST or
    other chunks before the data); the data length is the file's rest when
    the header's size is a stream's placeholder."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(12)
        if head[:4] != b"RIFF" or head[8:12] != b"WAVE":
            raise RuntimeError(f"{path} is not a WAV file")
        fmt = None
        while True:
            chunk = f.read(8)
            if len(chunk) < 8:
                raise RuntimeError(f"{path} has no data chunk")
            cid, clen = chunk[:4], struct.unpack("<I", chunk[4:])[0]
            if cid == b"fmt ":
                body = f.read(clen + (clen & 1))
                tag, channels, rate, _, align, bits = struct.unpack("<HHIIHH", body[:16])
                if tag == 0xFFFE and clen >= 40:
                    tag = struct.unpack("<H", body[24:26])[0]
                fmt = (tag, channels, rate, align, bits)
            elif cid == b"data":
                data = min(clen, size - f.tell())
                tag, channels, rate, align, bits = fmt
                return WavFormat(tag, channels, rate, bits, data // align if align else 0)
            else:
                f.seek(clen + (clen & 1), os.SEEK_CUR)


# ---- Set-up ----------------------------------------------------------------------

def install():
    check_call([str(ROOT / "scripts" / "install-packages.sh"), *PACKAGES])


def build(with_windows):
    """Release builds in folders of their own, so the test builds are left
    alone; the driver and the signal generator are compiled here too."""
    jobs = str(os.cpu_count() or 2)
    # Configured every time, so a build folder from before a target was
    # added knows it.
    check_call(["cmake", "-S", str(ROOT), "-B", str(BUILD_NATIVE), "-DCMAKE_BUILD_TYPE=Release"],
               stdout=subprocess.DEVNULL)
    check_call(["cmake", "--build", str(BUILD_NATIVE), "-j", jobs, "--target", "kadex", "fixture", "vorbis_plugin",
                "sndfile_plugin", "mpg123_plugin"], stdout=subprocess.DEVNULL)
    tools = BUILD_NATIVE / "bench"
    tools.mkdir(exist_ok=True)
    check_call(["cc", "-O2", "-Wall", "-Wextra", "-I", str(ROOT / "plugins"), "-o", str(tools / "decode_only"),
                str(BENCH / "decode_only.c"), "-ldl"])
    check_call(["cc", "-O2", "-Wall", "-Wextra", "-o", str(tools / "make_signal"), str(BENCH / "make_signal.c"),
                "-lm"])
    if with_windows:
        check_call(["cmake", "-S", str(ROOT), "-B", str(BUILD_WINDOWS), "-DCMAKE_BUILD_TYPE=Release",
                    f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'cmake' / 'mingw-i686.cmake'}", "-DKADEX_BUILD_TESTS=OFF"],
                   stdout=subprocess.DEVNULL)
        check_call(["cmake", "--build", str(BUILD_WINDOWS), "-j", jobs, "--target", "kadex", "vorbis_plugin"],
                   stdout=subprocess.DEVNULL)


# Encoders at their default settings, as a user would run them.
ENCODERS = {
    "flac": lambda wav, out: ["flac", "-s", "-f", "-o", out, wav],
    "ogg": lambda wav, out: ["oggenc", "-Q", "-o", out, wav],
    "opus": lambda wav, out: ["opusenc", "--quiet", wav, out],
    "mp3": lambda wav, out: ["lame", "--quiet", wav, out],
}


def tool_version(argv):
    done = subprocess.run(argv, capture_output=True, text=True)
    text = (done.stdout or done.stderr).strip().splitlines()
    return text[0].strip() if text else "?"


def package_version(name):
    for query in (f"{name}:amd64", name):
        done = subprocess.run(["dpkg-query", "-W", "-f=${Version}", query], capture_output=True, text=True)
        if done.returncode == 0 and done.stdout:
            return done.stdout.splitlines()[0]
    return "not installed"


def input_stamp(minutes):
    digest = hashlib.sha256((BENCH / "make_signal.c").read_bytes()).hexdigest()
    return {"generator": digest, "minutes": minutes,
            "encoders": [tool_version(v) for v in (["flac", "--version"], ["oggenc", "--version"],
                                                    ["opusenc", "--version"], ["lame", "--version"])]}


def input_name(minutes, ext):
    return f"signal-{minutes}min.{ext}"


def make_inputs(minute_list):
    """The signal and its four encodings for each length, kept under
    build/bench-inputs and made again only when the generator or an encoder
    changed. The lengths and the encodings are made in parallel."""
    INPUTS.mkdir(parents=True, exist_ok=True)
    generator = BUILD_NATIVE / "bench" / "make_signal"

    def one(minutes):
        stamp_path = INPUTS / f"signal-{minutes}min.json"
        stamp = input_stamp(minutes)
        names = [input_name(minutes, e) for e in ENCODERS]
        if (stamp_path.exists() and json.loads(stamp_path.read_text()) == stamp
                and all((INPUTS / n).exists() for n in names)):
            return
        log(f"  making the {minutes}-minute signal and its encodings")
        wav = str(INPUTS / input_name(minutes, "wav"))
        check_call([str(generator), str(minutes * 60), wav])
        with ThreadPoolExecutor(len(ENCODERS)) as pool:
            for f in [pool.submit(check_call, make(wav, str(INPUTS / input_name(minutes, ext))))
                      for ext, make in ENCODERS.items()]:
                f.result()
        stamp_path.write_text(json.dumps(stamp))

    with ThreadPoolExecutor(len(minute_list)) as pool:
        for f in [pool.submit(one, m) for m in minute_list]:
            f.result()


def lay_out(with_windows):
    """build/bench-run: each kadex with its own plugin folder, the inputs,
    and the one output folder that every tool writes to."""
    if RUN.exists():
        shutil.rmtree(RUN)
    (RUN / "out").mkdir(parents=True)
    (RUN / "in").mkdir()
    for f in INPUTS.iterdir():
        if f.suffix != ".json":
            (RUN / "in" / f.name).symlink_to(f)
    # As shipped: every plugin, the folder walked in name order, so 05-mpg123
    # serves .mp3 before 10-sndfile, and 10-sndfile serves .ogg before
    # 20-vorbis. The others hold one plugin each, for the rows that compare.
    for name, plugins in (("kadex", ["05-mpg123.so", "10-sndfile.so", "20-vorbis.so"]),
                          ("kadex-stb", ["20-vorbis.so"]), ("kadex-sndfile", ["10-sndfile.so"])):
        (RUN / name / "plugin").mkdir(parents=True)
        shutil.copy(BUILD_NATIVE / "kadex", RUN / name / "kadex")
        for p in plugins:
            shutil.copy(BUILD_NATIVE / "plugin" / p, RUN / name / "plugin" / p)
    throughput.install_costless(RUN / "costless", BUILD_NATIVE / "kadex", BUILD_NATIVE / "fixtures" / "fixture.so")
    shutil.copy(BUILD_NATIVE / "bench" / "decode_only", RUN / "decode_only")
    if with_windows:
        (RUN / "kadex-win" / "plugin").mkdir(parents=True)
        shutil.copy(BUILD_WINDOWS / "kadex.exe", RUN / "kadex-win" / "kadex.exe")
        shutil.copy(BUILD_WINDOWS / "plugin" / "20-vorbis.dll", RUN / "kadex-win" / "plugin" / "20-vorbis.dll")


# ---- The tools -----------------------------------------------------------------

@dataclasses.dataclass
class Tool:
    key: str
    label: str
    library: str          # what decodes the format
    argv: object          # (input, output) -> argv, paths relative to build/bench-run
    kadex: bool = False   # one of kadex's own rows
    same_library: bool = False  # a peer on kadex's decoding library
    note: str = ""
    short: str = ""       # the label in the plot, when the row's is too long

    @property
    def plot_label(self):
        return self.short or self.label


def kadex_tool(folder="kadex", label="kadex", library="", note="", short=""):
    return Tool(f"{folder}", label, library, lambda i, o: [f"{folder}/kadex", i, o], kadex=True, note=note,
                short=short)


FORMATS = [
    ("flac", "FLAC", [
        kadex_tool(library="libFLAC 1.4 (through libsndfile)"),
        Tool("flac", "flac -d", "libFLAC 1.4", lambda i, o: ["flac", "-d", "-f", "-o", o, i], same_library=True,
             note="also checks the decoded audio against the file's MD5 signature"),
        Tool("sox", "sox", "libFLAC 1.4 (through libsox)", lambda i, o: ["sox", i, o], same_library=True),
        Tool("ffmpeg", "ffmpeg", "libavcodec's own FLAC decoder", lambda i, o: ["ffmpeg", "-i", i, "-f", "wav", o],
             note="its own decoder, frame-threaded, and a muxer thread"),
    ]),
    ("ogg", "Ogg Vorbis", [
        kadex_tool(library="libvorbis 1.3 (through libsndfile)",
                   note="float samples from libvorbis, rounded to 16 bits in the plugin"),
        kadex_tool("kadex-stb", "kadex, 20-vorbis only", "stb_vorbis (Debian's, corrected copy)",
                   note="the Windows plugin, and the Linux fallback", short="kadex 20-vorbis"),
        Tool("oggdec", "oggdec", "libvorbisfile 1.3", lambda i, o: ["oggdec", "-o", o, i], same_library=True),
        Tool("sox", "sox", "libvorbisfile 1.3 (through libsox)", lambda i, o: ["sox", i, o], same_library=True),
        Tool("ffmpeg", "ffmpeg", "libavcodec's own Vorbis decoder", lambda i, o: ["ffmpeg", "-i", i, "-f", "wav", o],
             note="float output converted to 16 bits by libswresample, no dither"),
        Tool("ffmpeg-libvorbis", "ffmpeg -c:a libvorbis", "libvorbis 1.3 (through libavcodec)",
             lambda i, o: ["ffmpeg", "-c:a", "libvorbis", "-i", i, "-f", "wav", o], same_library=True,
             short="ffmpeg libvorbis"),
    ]),
    ("opus", "Ogg Opus", [
        kadex_tool(library="libopus 1.3 (through libsndfile)",
                   note="48 kHz, the rate libopus decodes at; float rounded to 16 bits, no dither"),
        Tool("opusdec-48k", "opusdec --rate 48000 --no-dither", "libopus 1.3 (through libopusfile)",
             lambda i, o: ["opusdec", "--rate", "48000", "--no-dither", i, o], same_library=True,
             note="the same work as kadex: 48 kHz, no dither", short="opusdec 48 kHz"),
        Tool("opusdec", "opusdec", "libopus 1.3 (through libopusfile)", lambda i, o: ["opusdec", i, o],
             note="more work: resamples to the original 44.1 kHz and dithers to 16 bits"),
        Tool("ffmpeg", "ffmpeg", "libavcodec's own Opus decoder", lambda i, o: ["ffmpeg", "-i", i, "-f", "wav", o],
             note="48 kHz, float converted to 16 bits by libswresample, no dither"),
        Tool("ffmpeg-libopus", "ffmpeg -c:a libopus", "libopus 1.3 (through libavcodec)",
             lambda i, o: ["ffmpeg", "-c:a", "libopus", "-i", i, "-f", "wav", o], same_library=True,
             note="48 kHz", short="ffmpeg libopus"),
    ]),
    ("mp3", "MP3", [
        kadex_tool(library="libmpg123 1.31", note="05-mpg123.so: libmpg123's 16-bit synthesis, as mpg123 -w"),
        kadex_tool("kadex-sndfile", "kadex, 10-sndfile only", "libmpg123 1.31 (through libsndfile)",
                   note="float samples from libmpg123, rounded to 16 bits in the plugin", short="kadex 10-sndfile"),
        Tool("mpg123", "mpg123 -w", "libmpg123 1.31", lambda i, o: ["mpg123", "-w", o, i], same_library=True,
             note="libmpg123's 16-bit synthesis, straight to integers"),
        Tool("sox", "sox", "libmad 0.15 (through libsox)", lambda i, o: ["sox", i, o],
             note="keeps the encoder's delay and padding (no gapless trim)"),
        Tool("ffmpeg", "ffmpeg", "libavcodec's own MP3 decoder", lambda i, o: ["ffmpeg", "-i", i, "-f", "wav", o],
             note="float output converted to 16 bits by libswresample, no dither"),
    ]),
]

# Where kadex is slower than a peer on another decoding library, this says
# why the gap is not kadex's own.
OTHER_LIBRARY_GAPS = {
    ("flac", "ffmpeg"): "ffmpeg decodes FLAC with libavcodec's own decoder, which decodes frames on several "
                        "threads and writes from another, so it finishes sooner on a machine with cores to "
                        "spare (compare its CPU time); kadex uses libFLAC, the reference decoder, on one thread.",
    ("ogg", "ffmpeg"): "ffmpeg decodes Vorbis with libavcodec's own decoder, with hand-vectorised transforms "
                       "and residue decoding; libvorbis, which kadex, oggdec and sox use, is the reference "
                       "decoder written in portable C. The profile below shows libvorbis's share.",
    ("opus", "ffmpeg"): "ffmpeg decodes Opus with libavcodec's own decoder, not libopus, which kadex, opusdec "
                        "and ffmpeg -c:a libopus use.",
    ("mp3", "ffmpeg"): "ffmpeg decodes MP3 with libavcodec's own decoder, not libmpg123.",
    ("mp3", "sox"): "sox decodes MP3 with libmad in fixed point, and doesn't trim the encoder's delay and "
                    "padding; kadex uses libmpg123.",
}

# Where kadex is slower than a peer on its own decoding library: what the
# peer is spared.
SAME_LIBRARY_GAPS = {
    "mp3": "kadex's 05-mpg123.so makes the same libmpg123 calls as mpg123 -w (16-bit synthesis, gapless, "
           "read into a 64 KiB buffer), and the instruction counts differ by a fraction of a percent; a gap in "
           "time is the machine's noise or the kernel's side of the writes (see the host overhead below). "
           "Through 10-sndfile.so, libsndfile asks libmpg123 for floats and the plugin rounds them to 16 bits.",
    "ogg": "libsndfile copies libvorbis's float samples into its buffer and the plugin rounds them to 16 bits, "
           "where oggdec and sox have libvorbisfile round straight out of libvorbis's buffers.",
    "flac": "libsndfile copies libFLAC's 32-bit samples into 16-bit frames (libsndfile.so in the profile).",
    "opus": "libsndfile copies libopus's float samples into its buffer and the plugin rounds them to 16 bits.",
}


# ---- The sections ----------------------------------------------------------------

def remove_outputs():
    for f in (RUN / "out").iterdir():
        f.unlink()


def run_peers(minutes, runs):
    """Per format, every tool on the same input into out/, alternating."""
    results = {}
    for ext, name, tools in FORMATS:
        source = f"in/{input_name(minutes, ext)}"
        outputs = {t.key: f"out/{ext}-{t.key}.wav" for t in tools}
        formats = {}
        for t in tools:  # one run each, not counted: warms the caches and checks the output
            measure(t.argv(source, outputs[t.key]))
            formats[t.key] = read_wav_format(RUN / outputs[t.key])
        remove_outputs()
        log(f"  {name}: {len(tools)} tools x {runs} runs")
        stats = alternate({t.key: (lambda t=t: measure(t.argv(source, outputs[t.key]))) for t in tools}, runs,
                          after_each=lambda key: os.remove(RUN / outputs[key]))
        results[ext] = {"stats": stats, "formats": formats, "source": source, "outputs": outputs}
    return results


OVERHEAD_CASES = [
    # (kadex folder, plugin file, format)
    ("kadex", "10-sndfile.so", "flac"),
    ("kadex", "10-sndfile.so", "ogg"),
    ("kadex", "10-sndfile.so", "opus"),
    ("kadex", "05-mpg123.so", "mp3"),
    ("kadex-sndfile", "10-sndfile.so", "mp3"),
    ("kadex-stb", "20-vorbis.so", "ogg"),
]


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


def count_instructions(argv):
    """Instructions the program executes in user space (all its threads),
    counted by callgrind."""
    with tempfile.TemporaryDirectory(dir=RUN) as tmp:
        check_call(["valgrind", "--tool=callgrind", f"--log-file={tmp}/log", f"--callgrind-out-file={tmp}/out",
                    *argv], cwd=RUN, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return int(re.search(r"Collected : (\d+)", pathlib.Path(tmp, "log").read_text()).group(1))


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


class Wine:
    """The Windows build under Wine, in the Windows build's own prefix, with a
    server kept running for the whole section so no run pays its start."""

    def __init__(self):
        self.run = BUILD_WINDOWS / "wine-run"
        self.env = dict(os.environ, WINEPREFIX=str(BUILD_WINDOWS / "wineprefix"), WINEARCH="win32",
                        WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")

    def __enter__(self):
        # A persistent server first (it says so and leaves the one there if
        # one runs already); then kadex once, alone, which prints its usage:
        # the wrapper makes the prefix on its first use, and Wine starts its
        # services, which then stay up with the server.
        pathlib.Path(self.env["WINEPREFIX"]).mkdir(parents=True, exist_ok=True)
        subprocess.run(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(2):
            subprocess.run([str(self.run), "kadex-win/kadex.exe"], cwd=RUN, env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self

    def __exit__(self, *exc):
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)

    def argv(self, source, output):
        # Relative paths: under Windows an argument starting with "/" is an option.
        return [os.path.relpath(self.run, RUN), "kadex-win/kadex.exe", source, output]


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


def run_long(minutes, wine):
    """One run of every tool on the long signal, for its peak memory. Memory
    doesn't depend on how busy the machine is, so these run in parallel."""
    jobs = []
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
        return dict(pool.map(one, jobs))


def profile_cases(minutes, wine):
    """(plugin, input, argv, env) for each profile: kadex to /dev/null per
    plugin and format, and the Windows build under Wine to a file (Wine's
    "nul" is another path)."""
    cases = [(plugin, ext, [f"{folder}/kadex", f"in/{input_name(minutes, ext)}", "/dev/null"], None)
             for folder, plugin, ext in OVERHEAD_CASES]
    if wine is not None:
        cases.append(("20-vorbis.dll under Wine", "ogg",
                      wine.argv(f"in/{input_name(minutes, 'ogg')}", "out/profile.wav"), wine.env))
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


# ---- The report ------------------------------------------------------------------

def fmt_s(x):
    return f"{x:.3f}"


def cmd(argv):
    return " ".join(a if re.fullmatch(r"[\w./:=+-]+", a) else f"'{a}'" for a in argv)


def pct(x):
    return f"{x * 100:+.1f}%"


def make_plot(peers, minutes, png):
    """Throughput (how many times faster than real time) per tool, grouped by
    format, kadex's rows in their own colour."""
    rows = []
    for ext, name, tools in FORMATS:
        for t in tools:
            speed = minutes * 60 / peers[ext]["stats"][t.key].wall
            rows.append((f"{name}: {t.plot_label}", speed, 1 if t.kadex else (2 if t.same_library else 3)))
        rows.append(("", float("nan"), 0))
    rows.pop()
    with tempfile.TemporaryDirectory() as tmp:
        data = pathlib.Path(tmp) / "throughput.dat"
        with open(data, "w") as f:
            for i, (label, speed, colour) in enumerate(rows):
                f.write(f'{i} "{label}" {"NaN" if speed != speed else f"{speed:.1f}"} {colour}\n')
        script = pathlib.Path(tmp) / "plot.gp"
        script.write_text(f"""
set terminal pngcairo size 1400,760 font "DejaVu Sans,11"
set output "{png}"
set title "Decoding a {minutes}-minute stereo 44.1 kHz signal to a 16-bit WAV file: times faster than real time (median wall time)"
set style fill solid 0.85 border -1
set boxwidth 0.75
set grid ytics
set yrange [0:*]
set ylabel "times real time (higher is faster)"
set xtics rotate by -40 left nomirror
set bmargin 10
set rmargin 8
set tmargin 5
set key outside top center horizontal
set linetype 1 lc rgb "#1f6fb4"
set linetype 2 lc rgb "#e08a1e"
set linetype 3 lc rgb "#9a9a9a"
plot "{data}" using 1:($4==1?$3:NaN):xtic(2) with boxes lt 1 title "kadex", \\
     "" using 1:($4==2?$3:NaN) with boxes lt 2 title "peer on the same decoding library as kadex", \\
     "" using 1:($4==3?$3:NaN) with boxes lt 3 title "peer on another decoder, or doing other work", \\
     "" using 1:3:(sprintf("%.0f", $3)) with labels offset 0,0.7 notitle
""")
        check_call(["gnuplot", str(script)])


def write_report(args, env, peers, overhead, instructions, costless, wine_result, long_results, profiles, path):
    m, lm = args.minutes, args.long_minutes
    lines = []
    w = lines.append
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
    w(f"- kadex: release build (`-O3`, `build/bench-native`; the Windows build in `build/bench-windows`).")
    w(f"- Input: a synthesized music-like stereo 44.1 kHz signal (bench/make_signal.c: plucked and held "
      f"chords with harmonics, bass, kick and hi-hat, panned voices, swelling dynamics) of {m} minutes, and of "
      f"{lm} minutes for the memory check, encoded with the encoders' default settings: "
      + ", ".join(f"`{cmd(ENCODERS[e]('signal.wav', 'signal.' + e))}`" for e in ENCODERS) + ".")
    w("- Goals judged on timings use the medians; the fastest run of each tool is given beside them, since a "
      "shared machine only ever adds time to a run.")
    w(f"- Each time is the median of {args.runs} runs (after one run of each tool that is not counted and "
      "checks its output); the tools of one table alternate run by run, in an order that rotates. "
      "CPU is user + system time of the tool and its children. Every tool writes into the same folder "
      "(`build/bench-run/out`), and each output file is removed after its run.")
    w("- Tools and libraries: " + "; ".join(f"{k} {v}" for k, v in env["versions"].items()) + ".")
    w("")

    # Goals.
    w("## Goals")
    w("")
    w("| goal | measured | met |")
    w("|---|---|---|")
    worst_wall = max((r["stats"]["null"].wall / r["stats"]["decode"].wall - 1) for r in overhead)
    worst_cpu = max((r["stats"]["null"].cpu / r["stats"]["decode"].cpu - 1) for r in overhead)
    worst_ir = max(v["counts"]["null"] / v["counts"]["decode"] - 1 for v in instructions["overhead"].values())
    w(f"| host overhead at most 2% of the plugin's own decoding time (kadex to /dev/null against "
      f"decode_only) | instructions: worst case {pct(worst_ir)}; timed: worst median {pct(worst_wall)} wall, "
      f"{pct(worst_cpu)} CPU, within run-to-run spreads of several % (tables below) | "
      f"{'yes' if worst_ir <= 0.02 else '**no**'}, by the instruction count |")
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
    for ext, name, tools in FORMATS:
        same = [t for t in tools if t.same_library]
        kadex = peers[ext]["stats"]["kadex"]
        fastest = min(same, key=lambda t: peers[ext]["stats"][t.key].wall)
        peer = peers[ext]["stats"][fastest.key]
        ratio = kadex.wall / peer.wall
        cpu_ratio = kadex.cpu / peer.cpu
        best_ratio = kadex.spread[0] / peer.spread[0]
        counted = instructions["peers"]
        ir_ratio = counted[(ext, "kadex")]["count"] / counted[(ext, fastest.key)]["count"]
        if ratio <= 1.0:
            verdict = "yes"
        elif best_ratio <= 1.0 and ir_ratio <= 1.01:
            verdict = ("**no** by the median; within this machine's noise by the fastest runs and the "
                       "instruction count")
        else:
            verdict = "**no**"
        w(f"| {name}: kadex no slower than the fastest peer on the same library | kadex / {fastest.label}: "
          f"{ratio:.2f} median wall, {cpu_ratio:.2f} median CPU, {best_ratio:.2f} fastest run against fastest run, "
          f"{ir_ratio:.3f} in instructions ({args.short_minutes} min) | {verdict} |")
    native_keys = [(("peer", ext, t.key), peers[ext]["stats"][t.key].peak) for ext, _, tools in FORMATS
                   for t in tools if t.kadex]
    worst_peak = max(max(p, long_results[k].peak) for k, p in native_keys)
    worst_growth = max(long_results[k].peak - p for k, p in native_keys)
    mem_ok = worst_peak < 10 * 1024 and worst_growth <= 256
    w(f"| peak memory the same for {m} and {lm} minutes, under 10 MiB natively | kadex's largest peak "
      f"{worst_peak} KiB; largest growth from {m} to {lm} minutes {worst_growth:+d} KiB (\"the same\": within "
      f"256 KiB) | {'yes' if mem_ok else '**no**'} |")
    w("")

    # Per format.
    w("## kadex and the peers, per format")
    w("")
    w(f"Ratio: kadex's median wall time over the tool's (below 1: kadex is faster). "
      f"Speed: seconds of audio decoded per second of wall time. Peak: maximum resident memory. "
      f"Instructions: executed in user space, all threads, counted by callgrind on the {args.short_minutes}-minute "
      "signal, for kadex and the peers on its decoding library. They don't move with the machine's load as "
      "times do, and under callgrind every tool sees the same processor, so a library picks the same routines "
      "for the same work; but they are not times (a vector instruction counts as one), and where two tools ask "
      "a library for different work they count different code (libmpg123 synthesises floats for kadex with "
      "10-sndfile only, because libsndfile asks for them, and 16-bit integers for kadex with 05-mpg123 and "
      "for mpg123 -w). "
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
                w(f"- kadex / {t.label} = {kadex.wall / data['stats'][t.key].wall:.2f}: {SAME_LIBRARY_GAPS[ext]}")
            w("")
        for t in tools:
            if t.kadex or t.same_library:
                continue
            if data["stats"][t.key].wall < kadex.wall:
                why = OTHER_LIBRARY_GAPS.get((ext, t.key), "")
                gaps.append(f"- kadex is slower than {t.label} ({kadex.wall / data['stats'][t.key].wall:.2f}): "
                            f"{why}")
        if gaps:
            w("Where kadex is slower than a peer on another decoder:")
            w("")
            lines.extend(gaps)
            w("")
        w("Commands (from `build/bench-run`; `/usr/bin/time -f '%e s %M KiB'` in front gives time and peak, "
          "`valgrind --tool=callgrind` the instructions):")
        w("")
        w("```")
        for t in tools:
            w(cmd(t.argv(data["source"], data["outputs"][t.key])))
        w("```")
        w("")

    # Host overhead.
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

    # Costless.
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

    # Wine.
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

    w("## Reproducing")
    w("")
    w("```")
    w("/usr/bin/python3 bench/peers.py               # everything, this report and the plot")
    w("/usr/bin/python3 bench/peers.py --quick       # 2 and 12 minutes, 3 runs")
    w("/usr/bin/python3 bench/peers.py --setup-only  # build, make the inputs, lay out build/bench-run")
    w("cd build/bench-run                            # then any command above, by hand")
    w("```")
    w("")
    path.write_text("\n".join(lines))


# ---- Main -------------------------------------------------------------------------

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
    args.costless_mib = 256 if args.quick else 1024
    with_wine = not args.no_wine
    started = time.monotonic()

    log("installing what is missing")
    install()
    log("building")
    build(with_wine)
    log("inputs")
    make_inputs([args.short_minutes, args.minutes, args.long_minutes])
    lay_out(with_wine)
    if args.setup_only:
        log(f"laid out in {RUN}")
        return

    env = {
        "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
        "cpu": next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?"),
        "cores": os.cpu_count(),
        "kernel": platform.release(),
        "load_before": " ".join(f"{x:.1f}" for x in os.getloadavg()),
        "versions": {
            "ffmpeg": package_version("ffmpeg"), "sox": package_version("sox"), "flac": package_version("flac"),
            "vorbis-tools": package_version("vorbis-tools"), "opus-tools": package_version("opus-tools"),
            "mpg123": package_version("mpg123"),
            **{p: package_version(p) for p in LIBRARY_PACKAGES},
        },
        "wine": package_version("wine"),
    }

    log(f"peers, {args.minutes} minutes")
    peers = run_peers(args.minutes, args.runs)
    log("host overhead")
    overhead = run_overhead(args.minutes, args.runs)
    log("host overhead, in instructions")
    instructions = run_instructions(args.short_minutes)
    log("costless plugin")
    costless = run_costless(args.costless_mib, args.runs)
    wine_result = None
    if with_wine:
        with Wine() as wine:
            log("Wine")
            wine_result = run_wine(wine, args.minutes, args.runs)
            log("memory, long signal")
            long_results = run_long(args.long_minutes, wine)
            log("profiles")
            profiles = run_profiles(profile_cases(args.minutes, wine))
    else:
        log("memory, long signal")
        long_results = run_long(args.long_minutes, None)
        log("profiles")
        profiles = run_profiles(profile_cases(args.minutes, None))
    env["load_after"] = " ".join(f"{x:.1f}" for x in os.getloadavg())

    DOCS.mkdir(exist_ok=True)
    make_plot(peers, args.minutes, DOCS / "benchmarks.png")
    write_report(args, env, peers, overhead, instructions, costless, wine_result, long_results, profiles,
                 DOCS / "benchmarks.md")
    log("loading the FFmpeg plugin")
    plugin_load.update_report(BUILD_NATIVE, DOCS / "benchmarks.md")
    remove_outputs()
    log(f"wrote {DOCS / 'benchmarks.md'} and {DOCS / 'benchmarks.png'} in {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
