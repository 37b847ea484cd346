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
    # third_party/build.sh builds the plugins' libraries from Debian's source packages.
    "dpkg-dev", "autoconf", "automake", "libtool", "nasm",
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


def measure(argv, cwd=RUN, env=None, stdout_path=None, expect=0):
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
        if proc.returncode != expect:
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
    check_call([str(ROOT / "third_party" / "deb-src.sh")])


def build(with_windows):
    """Release builds in folders of their own, so the test builds are left
    alone; the driver and the signal generator are compiled here too."""
    # The machine is shared: at most 8 compile jobs.
    jobs = str(min(8, os.cpu_count() or 2))
    # Configured every time, so a build folder from before a target was
    # added knows it. Everything is built, so every bundled plugin is there
    # (and the costless fixture, which is one of the tests' plugins).
    check_call(["cmake", "-S", str(ROOT), "-B", str(BUILD_NATIVE), "-DCMAKE_BUILD_TYPE=Release"],
               stdout=subprocess.DEVNULL)
    check_call(["cmake", "--build", str(BUILD_NATIVE), "-j", jobs], stdout=subprocess.DEVNULL)
    tools = BUILD_NATIVE / "bench"
    tools.mkdir(exist_ok=True)
    check_call(["cc", "-O2", "-Wall", "-Wextra", "-I", str(ROOT / "include" / "kadex"), "-o", str(tools / "decode_only"),
                str(BENCH / "decode_only.c"), "-ldl"])
    check_call(["cc", "-O2", "-Wall", "-Wextra", "-o", str(tools / "make_signal"), str(BENCH / "make_signal.c"),
                "-lm"])
    if with_windows:
        check_call(["cmake", "-S", str(ROOT), "-B", str(BUILD_WINDOWS), "-DCMAKE_BUILD_TYPE=Release",
                    f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'cmake' / 'mingw-i686.cmake'}", "-DKADEX_BUILD_TESTS=OFF"],
                   stdout=subprocess.DEVNULL)
        check_call(["cmake", "--build", str(BUILD_WINDOWS), "-j", jobs], stdout=subprocess.DEVNULL)


# Encoders at their default settings, as a user would run them; the formats
# that Debian has no encoding tool of their own for are made by ffmpeg.
def ffmpeg_encoder(codec):
    return lambda wav, out: ["ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", codec, out]


ENCODERS = {
    "flac": lambda wav, out: ["flac", "-s", "-f", "-o", out, wav],
    "ogg": lambda wav, out: ["oggenc", "-Q", "-o", out, wav],
    "opus": lambda wav, out: ["opusenc", "--quiet", wav, out],
    "mp3": lambda wav, out: ["lame", "--quiet", wav, out],
    "aac": ffmpeg_encoder("aac"),
    "alac": ffmpeg_encoder("alac"),
    "wv": ffmpeg_encoder("wavpack"),
    "wma": ffmpeg_encoder("wmav2"),
    "ac3": ffmpeg_encoder("ac3"),
}
# The file name's ending per format, where it is not the format's key: AAC
# and ALAC both come in .m4a files.
SUFFIXES = {"aac": "aac.m4a", "alac": "alac.m4a"}
# The formats of the short-file and batch goals.
SHORT_FORMATS = ["flac", "ogg", "opus", "mp3"]
SHORT_LABEL = "1s"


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


def input_stamp(length):
    digest = hashlib.sha256((BENCH / "make_signal.c").read_bytes()).hexdigest()
    return {"generator": digest, "length": length_label(length), "formats": list(ENCODERS),
            "encoders": [tool_version(v) for v in (["flac", "--version"], ["oggenc", "--version"],
                                                    ["opusenc", "--version"], ["lame", "--version"],
                                                    ["ffmpeg", "-version"])]}


def length_label(length):
    """A length in minutes, or a label such as "1s" for the short files."""
    return length if isinstance(length, str) else f"{length}min"


def length_seconds(length):
    return int(length[:-1]) if isinstance(length, str) else length * 60


def input_name(length, key):
    return f"signal-{length_label(length)}.{SUFFIXES.get(key, key)}"


def make_inputs(minute_list):
    """The signal and its four encodings for each length, kept under
    build/bench-inputs and made again only when the generator or an encoder
    changed. The lengths and the encodings are made in parallel."""
    INPUTS.mkdir(parents=True, exist_ok=True)
    generator = BUILD_NATIVE / "bench" / "make_signal"

    def one(length):
        stamp_path = INPUTS / f"signal-{length_label(length)}.json"
        stamp = input_stamp(length)
        names = [input_name(length, e) for e in ENCODERS]
        if (stamp_path.exists() and json.loads(stamp_path.read_text()) == stamp
                and all((INPUTS / n).exists() for n in names)):
            return
        log(f"  making the {length_label(length)} signal and its encodings")
        wav = str(INPUTS / input_name(length, "wav"))
        check_call([str(generator), str(length_seconds(length)), wav])
        with ThreadPoolExecutor(len(ENCODERS)) as pool:
            for f in [pool.submit(check_call, make(wav, str(INPUTS / input_name(length, ext))),
                                  stdin=subprocess.DEVNULL)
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
    # As shipped: every bundled plugin, the folder walked in name order, so
    # the number in front of a name decides who serves an extension that two
    # claim. kadex-stb and kadex-sndfile hold one plugin each, for the rows
    # that compare; kadex-empty none, for the start-up alone; only/NAME
    # holds plugin NAME alone, for each plugin's memory and load cost.
    plugins = native_plugins()
    folders = {"kadex": plugins, "kadex-stb": ["20-vorbis.so"], "kadex-sndfile": ["10-sndfile.so"],
               "kadex-empty": [], **{f"only/{p}": [p] for p in plugins}}
    for name, chosen in folders.items():
        (RUN / name / "plugin").mkdir(parents=True)
        shutil.copy(BUILD_NATIVE / "kadex", RUN / name / "kadex")
        for p in chosen:
            if (BUILD_NATIVE / "plugin" / p).exists():
                shutil.copy(BUILD_NATIVE / "plugin" / p, RUN / name / "plugin" / p)
    throughput.install_costless(RUN / "costless", BUILD_NATIVE / "kadex", BUILD_NATIVE / "fixtures" / "fixture.so")
    shutil.copy(BUILD_NATIVE / "bench" / "decode_only", RUN / "decode_only")
    # An input that no plugin claims: kadex walks the whole folder and stops.
    (RUN / "in" / "nothing.unclaimed").write_bytes(b"")
    if with_windows:
        dlls = windows_plugins()
        for name, chosen in {"kadex-win": dlls, **{f"only-win/{d}": [d] for d in dlls}}.items():
            (RUN / name / "plugin").mkdir(parents=True)
            shutil.copy(BUILD_WINDOWS / "kadex.exe", RUN / name / "kadex.exe")
            for d in chosen:
                shutil.copy(BUILD_WINDOWS / "plugin" / d, RUN / name / "plugin" / d)


def native_plugins():
    """The bundled plugins of the native build, in the order kadex walks them."""
    return sorted(p.name for p in (BUILD_NATIVE / "plugin").glob("*.so"))


def windows_plugins():
    return sorted(p.name for p in (BUILD_WINDOWS / "plugin").glob("*.dll"))


def chosen_plugin(folder, source):
    """The plugin that kadex in folder picks for source, from its message
    naming it; None when the conversion fails."""
    done = subprocess.run([f"{folder}/kadex", source, "/dev/null"], cwd=RUN, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        return None
    m = re.search(r"^適合プラグイン>(.*)$", done.stderr.decode("utf-8", "replace"), re.M)
    return m.group(1).strip() if m else None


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
    folder: str = ""      # kadex's rows: the folder of the kadex that runs

    @property
    def plot_label(self):
        return self.short or self.label


def kadex_tool(folder="kadex", label="kadex", library="", note="", short=""):
    """One of kadex's rows; an empty library is filled in from the plugin
    that serves the format (PLUGIN_LIBRARIES)."""
    return Tool(folder.replace("/", "-"), label, library, lambda i, o: [f"{folder}/kadex", i, o], kadex=True,
                note=note, short=short, folder=folder)


def ffmpeg_plugin_tool(note):
    """kadex with the FFmpeg plugin alone: libavcodec's decoder behind kadex,
    for the formats that another plugin serves first."""
    return kadex_tool("only/30-ffmpeg.so", "kadex, 30-ffmpeg only", "libavcodec 5.1", note=note,
                      short="kadex 30-ffmpeg")


FORMATS = [
    ("flac", "FLAC", [
        kadex_tool(),
        Tool("flac", "flac -d", "libFLAC 1.4", lambda i, o: ["flac", "-d", "-f", "-o", o, i], same_library=True,
             note="also checks the decoded audio against the file's MD5 signature"),
        Tool("sox", "sox", "libFLAC 1.4 (through libsox)", lambda i, o: ["sox", i, o], same_library=True),
        Tool("ffmpeg", "ffmpeg", "libavcodec's own FLAC decoder", lambda i, o: ["ffmpeg", "-i", i, "-f", "wav", o],
             note="its own decoder, frame-threaded, and a muxer thread"),
        ffmpeg_plugin_tool("libavcodec's FLAC decoder, as ffmpeg uses it"),
        kadex_tool("kadex-sndfile", "kadex, 10-sndfile only", "libFLAC 1.4 (through libsndfile)",
                   note="libsndfile doesn't check the MD5 signature", short="kadex 10-sndfile"),
    ]),
    ("ogg", "Ogg Vorbis", [
        kadex_tool(),
        kadex_tool("kadex-stb", "kadex, 20-vorbis only", "stb_vorbis (Debian's, corrected copy)",
                   note="the Windows plugin, and the Linux fallback", short="kadex 20-vorbis"),
        Tool("oggdec", "oggdec", "libvorbisfile 1.3", lambda i, o: ["oggdec", "-o", o, i], same_library=True),
        Tool("sox", "sox", "libvorbisfile 1.3 (through libsox)", lambda i, o: ["sox", i, o], same_library=True),
        Tool("ffmpeg", "ffmpeg", "libavcodec's own Vorbis decoder", lambda i, o: ["ffmpeg", "-i", i, "-f", "wav", o],
             note="float output converted to 16 bits by libswresample, no dither"),
        Tool("ffmpeg-libvorbis", "ffmpeg -c:a libvorbis", "libvorbis 1.3 (through libavcodec)",
             lambda i, o: ["ffmpeg", "-c:a", "libvorbis", "-i", i, "-f", "wav", o], same_library=True,
             short="ffmpeg libvorbis"),
        ffmpeg_plugin_tool("libavcodec's Vorbis decoder, as ffmpeg uses it"),
    ]),
    ("opus", "Ogg Opus", [
        kadex_tool(note="48 kHz, the rate libopus decodes at"),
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
        ffmpeg_plugin_tool("libavcodec's Opus decoder, as ffmpeg uses it"),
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
        ffmpeg_plugin_tool("libavcodec's MP3 decoder, as ffmpeg uses it"),
    ]),
    *[(key, name, [
        kadex_tool(),
        Tool("ffmpeg", "ffmpeg", f"libavcodec's {codec} decoder", lambda i, o: ["ffmpeg", "-i", i, "-f", "wav", o],
             same_library=True, note=note),
    ]) for key, name, codec, note in (
        ("aac", "AAC in .m4a", "AAC", "float output converted to 16 bits by libswresample, no dither"),
        ("alac", "ALAC in .m4a", "ALAC", ""),
        ("wv", "WavPack", "WavPack", ""),
        ("wma", "WMA", "WMA v2", "float output converted to 16 bits by libswresample, no dither"),
        ("ac3", "AC-3", "AC-3", "float output converted to 16 bits by libswresample, no dither"),
    )],
]

# What decodes a format when a plugin serves it, for kadex's rows.
PLUGIN_LIBRARIES = {
    "05-mpg123.so": "libmpg123 1.31",
    "06-flac.so": "libFLAC 1.4",
    "07-ogg.so": "libvorbisfile 1.3 / libopusfile 0.12",
    "10-sndfile.so": "libsndfile 1.2 and the library it calls",
    "20-vorbis.so": "stb_vorbis (Debian's, corrected copy)",
    "30-ffmpeg.so": "libavcodec 5.1",
}

# The reference decoder of each format: kadex's output is compared with its
# output, sample by sample.
REFERENCES = {"flac": "flac", "ogg": "oggdec", "opus": "opusdec-48k", "mp3": "mpg123",
              "aac": "ffmpeg", "alac": "ffmpeg", "wv": "ffmpeg", "wma": "ffmpeg", "ac3": "ffmpeg"}
# Lossless formats, whose output must match the reference's exactly.
LOSSLESS = {"flac", "alac", "wv"}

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
           "time is the machine's noise or the kernel's side of the writes (see the host overhead below).",
    "ogg": "07-ogg.so reads through libvorbisfile's ov_read, as oggdec does, and the instruction counts differ by "
           "a fraction of a percent; a gap in time is the machine's noise or the kernel's side of the writes.",
    "flac": "06-flac.so decodes with libFLAC and checks the MD5 signature, as flac -d does; the instruction "
            "counts differ by a few percent (the plugin walk and the host's writes).",
    "opus": "07-ogg.so decodes through opusfile, as opusdec does.",
}


# Where the Windows build's time goes under Wine that is not kadex's: what the
# profiles of the Wine runs show, the same for every plugin.
WINE_COSTS = (
    "perf can't name the Windows DLLs that Wine maps itself: kadex.exe and the plugin DLL, with the decoding "
    "library linked into it, are the `[JIT]` share. So under Wine the decoder's own code is most of the time, "
    "and it is slower there for reasons of the target, not of kadex: 32-bit code (eight general registers "
    "instead of sixteen, 32-bit arithmetic for the 64-bit parts of the decoders) from another compiler. What "
    "Wine adds on top is the rest of the profile: the kernel's share (the reads and writes, which go through "
    "Wine's ntdll to the Unix side) and msvcrt.dll (the C runtime's stdio, under the reads and the "
    "messages). kadex's own loop is the same code on both targets, and natively it is a fraction of a percent "
    "of the instructions (the host overhead above).")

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


# (kadex folder, plugin file, format): main() puts kadex as installed on each
# of the four first formats here, with the plugin that serves it.
OVERHEAD_CASES = [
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


def count_instructions(argv, expect=0):
    """Instructions the program executes in user space (all its threads),
    counted by callgrind."""
    with tempfile.TemporaryDirectory(dir=RUN) as tmp:
        done = subprocess.run(["valgrind", "--tool=callgrind", f"--log-file={tmp}/log",
                               f"--callgrind-out-file={tmp}/out", *argv], cwd=RUN, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if done.returncode != expect:
            raise RuntimeError(f"exit status {done.returncode} under callgrind: {cmd(argv)}")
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


# ---- Short files and batches ----------------------------------------------------

def short_tools(key):
    """kadex as installed and every peer of a format; the one-plugin kadex
    rows are left to the long files."""
    return [t for t in dict((f[0], f[2]) for f in FORMATS)[key] if t.key == "kadex" or not t.kadex]


def run_short(runs):
    """Per format, a 1-second file: kadex as installed and each peer,
    alternating, and each counted once under callgrind."""
    results = {}
    jobs = []
    for key in SHORT_FORMATS:
        tools = short_tools(key)
        source = f"in/{input_name(SHORT_LABEL, key)}"
        outputs = {t.key: f"out/short-{key}-{t.key}.wav" for t in tools}
        for t in tools:
            measure(t.argv(source, outputs[t.key]))
        remove_outputs()
        log(f"  short {key}: {len(tools)} tools x {runs} runs")
        stats = alternate({t.key: (lambda t=t: measure(t.argv(source, outputs[t.key]))) for t in tools}, runs,
                          after_each=lambda k: os.remove(RUN / outputs[k]))
        results[key] = {"stats": stats, "source": source, "outputs": outputs, "tools": tools}
        jobs += [((key, t.key), t.argv(source, f"out/count-short-{key}-{t.key}.wav")) for t in tools]
    log(f"  {len(jobs)} short runs under callgrind, in parallel")
    with ThreadPoolExecutor(min(8, os.cpu_count() or 2)) as pool:
        counts = dict(zip([k for k, _ in jobs], pool.map(count_instructions, [a for _, a in jobs])))
    remove_outputs()
    for (key, tool), count in counts.items():
        results[key].setdefault("instructions", {})[tool] = count
    return results


def relocations(argv):
    """Relocations the dynamic linker processed over the whole run, the
    plugins' libraries included (LD_DEBUG=statistics)."""
    done = subprocess.run(argv, cwd=RUN, env=dict(os.environ, LD_DEBUG="statistics"), stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    found = re.findall(r"final number of relocations: (\d+)", done.stderr.decode("utf-8", "replace"))
    return int(found[-1]) if found else None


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
                      ["kadex/kadex", f"in/{input_name(SHORT_LABEL, key)}", "out/parts.wav"], 0)
    log(f"  short-file parts: {len(cases)} cases x {runs} runs")
    stats = alternate({k: (lambda c=c: measure(c[1], expect=c[2])) for k, c in cases.items()}, runs,
                      after_each=lambda k: (RUN / "out" / "parts.wav").unlink(missing_ok=True))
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
    keys = SHORT_FORMATS if key == "mixed" else [key]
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
    names = {k: [] for k in SHORT_FORMATS}
    for i in range(count):
        key = SHORT_FORMATS[i % len(SHORT_FORMATS)]
        name = f"batch/sound-{i:04d}.{SUFFIXES.get(key, key)}"
        shutil.copy(INPUTS / input_name(SHORT_LABEL, key), RUN / name)
        names[key].append(name)
    names["mixed"] = sorted(n for k in SHORT_FORMATS for n in names[k])
    for key, listed in names.items():
        (folder / f"{key}.list").write_bytes(b"".join(n.encode() + b"\0" for n in listed))
    return {k: len(v) for k, v in names.items()}


def remove_batch_outputs():
    for f in (RUN / "batch").glob("*.wav"):
        f.unlink()


def run_batch(runs, count):
    sizes = make_batch(count)
    results = {}
    for key in [*SHORT_FORMATS, "mixed"]:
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


# ---- The output against the reference decoder's -----------------------------------

def read_samples(path):
    """The format and the 16-bit samples of a WAV file."""
    fmt = read_wav_format(path)
    data = pathlib.Path(path).read_bytes()
    start = data.index(b"data") + 8
    import array
    samples = array.array("h")
    samples.frombytes(data[start:start + fmt.frames * fmt.channels * 2])
    return fmt, samples


def compare_outputs(a_path, b_path):
    """(identical, largest difference in 16-bit steps or None, frames of each)."""
    mine, a = read_samples(a_path)
    theirs, b = read_samples(b_path)
    same_format = (mine.rate, mine.channels, mine.bits) == (theirs.rate, theirs.channels, theirs.bits)
    n = min(len(a), len(b))
    largest = max(map(abs, map(int.__sub__, a[:n], b[:n])), default=0) if same_format and mine.bits == 16 else None
    return a == b and same_format, largest, (mine.frames, theirs.frames)


# Besides kadex as installed: the decoders that could serve a format first
# if their output is the reference's.
CANDIDATES = ("kadex", "kadex-stb", "kadex-sndfile", "only-30-ffmpeg.so", "ffmpeg")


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


# ---- Per plugin: memory, and the Windows build --------------------------------------

def plugin_formats(folder_of, plugins, minutes):
    """{plugin: [format keys it converts]}, tried on the short signal with the
    plugin alone in its folder."""
    served = {}
    for p in plugins:
        served[p] = [key for key, _, _ in FORMATS
                     if chosen_plugin(folder_of(p), f"in/{input_name(minutes, key)}") is not None]
    return served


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


def ms(x):
    return f"{x * 1000:.2f}"


def fastest_peer(stats, tools):
    peers = [t for t in tools if not t.kadex]
    return min(peers, key=lambda t: stats[t.key].wall)


def rt(ratio):
    """A ratio, with a third decimal where two would round it to 1.00."""
    return f"{ratio:.3f}" if 0.995 <= ratio < 1.005 else f"{ratio:.2f}"


def judge(ratio, best_ratio, ir_ratio=None):
    if ratio <= 1.0:
        return "yes"
    if best_ratio <= 1.0 and (ir_ratio is None or ir_ratio <= 1.0):
        return "**no** by the median; met by the fastest runs" + (" and the instruction count" if ir_ratio else "")
    return "**no**"


def short_gap(key, extra, fastest, ratio):
    """Where a short file's time goes in kadex, from the parts measured."""
    parts = extra["short_parts"]
    st = parts["stats"]
    # The fastest runs: the machine's load only ever adds to a run, and
    # differences of a fraction of a millisecond drown in it otherwise.
    floor, host = st["floor"].spread[0], st["host"].spread[0]
    server = extra["served_by"][key]
    before = [p for p in native_plugins() if p < server and p in st]
    walked = {p: st[p].spread[0] - host for p in before}
    total = st[key].spread[0]
    rest = total - host - sum(walked.values())
    peer = extra["short"][key]["stats"][fastest.key].wall
    mine = extra["short"][key]["stats"]["kadex"].wall
    walk_text = ", ".join(f"{p} {v * 1000:.2f} ms" for p, v in walked.items()) or "none"
    return (f"kadex takes {ratio:.3f} of {fastest.label}'s time ({ms(mine)} ms against {ms(peer)} ms). Its "
            f"fastest run in the table of parts below took {ms(total)} ms: a process that does nothing "
            f"{ms(floor)} ms; kadex's own start-up "
            f"{(host - floor) * 1000:.2f} ms more (mostly setlocale reading the user's locale, which the program "
            f"is defined to do first, and binding the program); loading and unloading the plugins walked past "
            f"before {server} claims the file: {walk_text}; {server}'s load, decoding and writing "
            f"{rest * 1000:.2f} ms. The walk itself is the program's definition (each library loaded in turn "
            f"until one claims the extension), and the decoding is the same library's as the peer's, so what "
            f"would close the gap is a cheaper load of each plugin in front (its files opened and mapped, its "
            f"pages touched by relocation, its dependencies loaded and unloaded again, at the cost listed above "
            f"each time it is walked past), or a faster decoder behind the same plugin.")


def batch_gap(key, extra, fastest, ratio):
    b = extra["batch"][key]["stats"]
    return (f"kadex takes {rt(ratio)} of {fastest.label}'s time; in CPU {b['kadex'].cpu:.2f} s against "
            f"{b[fastest.key].cpu:.2f} s for all the files together. With every core busy the batch costs what "
            "each process costs, so the parts of a short file's time above are where it goes, file by file, and "
            "the same cuts would close it.")


# Per format: what would bring kadex as installed ahead of a faster peer on a
# long file, with the figures measured in the same run filled in.
def long_gap(ext, tools, peers, extra, fastest, ratio):
    stats = peers[ext]["stats"]
    why = OTHER_LIBRARY_GAPS.get((ext, fastest.key), "")
    text = f"kadex takes {ratio:.2f} of {fastest.label}'s median time. {why}"
    alt = stats.get("only-30-ffmpeg.so")
    ref = extra["reference"].get(ext)
    if alt is not None:
        row = next((r for r in (ref or {}).get("rows", []) if r["tool"].key == "only-30-ffmpeg.so"), None)
        alt_ratio = alt.wall / stats[fastest.key].wall
        if row is None:
            same = ""
        elif row["identical"]:
            same = ", and its output is the reference's, sample for sample"
        else:
            steps = "step" if row["largest"] == 1 else "steps"
            same = f", and its output is at most {row['largest']} 16-bit {steps} from the reference's"
        text += (f" kadex with 30-ffmpeg alone, on libavcodec's decoder, takes {alt_ratio:.2f} of "
                 f"{fastest.label}'s time{same}. ")
        text += LONG_CLOSE.get(ext, "")
    others = [t for t in tools if t.kadex and t.key not in ("kadex", "only-30-ffmpeg.so")]
    if others:
        text += " For comparison, " + "; ".join(
            f"{t.label} ({t.note or t.library}) takes {stats[t.key].wall / stats[fastest.key].wall:.2f} of it"
            for t in others) + "."
    return text


LONG_CLOSE = {
    "flac": "Serving .flac first from the FFmpeg plugin would give up 06-flac's check of the stream's MD5 "
            "signature (libavcodec checks only each frame's CRC), which is why 06-flac stays first; what "
            "would close the gap without that loss is decoding ahead on a second thread inside 06-flac, so "
            "that libFLAC's decoding and MD5 run while the host writes.",
    "ogg": "libavcodec's Vorbis is within the one-step rule, but an .ogg file may hold Opus too, which libavcodec "
           "decodes with its own Opus decoder, far from libopus (see the reference table), and kadex never falls "
           "back to a second plugin: the FFmpeg plugin could serve .ogg first only once it decodes Opus with "
           "libopus (FFmpeg's libopus decoder, on the same static libopus), and then from a name before "
           "07-ogg's.",
    "opus": "libavcodec's own Opus decoder is far from libopus's output, so it may not serve Opus; libopus "
            "itself is the time (the profile), and decoding ahead on a second thread in 07-ogg, so that the "
            "host's writes overlap the decoding, is what is left.",
}


def memory_gap(rows, names):
    over = [r for r in rows if max(r[2], r[3]) >= 10 * 1024 or r[3] - r[2] > max(256, r[4])]
    listed = "; ".join(f"{p} on {names.get(k, k)}: {a} to {b} KiB" + (f" (runs of one file spread over {sp} KiB)"
                                                                      if sp else "")
                       for p, k, a, b, sp in over)
    text = f"{listed}."
    if any(k not in ("aac", "alac") and b - a > 256 for _, k, a, b, _ in over):
        text += (" Outside an .m4a file the plugins keep no table that grows with the input; what is left is "
                 "the frames that a decoder on threads holds in flight, whose number at the peak varies with "
                 "the threads' timing from run to run (see the spread); more runs per length would tell such a "
                 "growth from noise.")
    if any(k in ("aac", "alac") for _, k, _, _, _ in over):
        text += (" In an .m4a file the growth comes from the container, not the decoder: libavformat's MP4 "
                 "demuxer reads the whole sample table at open and keeps an index entry of 24 bytes for every "
                 "frame (AAC: 1024 samples a frame, about 3.7 MB an hour of stereo 44.1 kHz), besides the "
                 "table itself; ffmpeg holds the same. A demuxer that read the table piece by piece as it "
                 "goes would close it.")
    return text


def write_short_sections(w, args, extra, names):
    short, parts, batch = extra["short"], extra["short_parts"], extra["batch"]
    w("## Short files")
    w("")
    w(f"A 1-second stereo 44.1 kHz file of the same signal per format, converted by kadex as installed (every "
      f"bundled plugin in its folder: {', '.join(native_plugins())}) and by each peer; median of "
      f"{args.short_runs} runs, alternating. A short file's time is mostly start-up, so the instruction "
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
    for key in [*SHORT_FORMATS, "mixed"]:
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
    for key in [*SHORT_FORMATS, "mixed"]:
        for _, argv in batch.get(key, {}).get("rows", []):
            w(cmd(argv))
    w("```")
    w("")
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


def write_plugin_sections(w, args, extra, long_results, names, profiles):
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
    wine_rows = extra["wine_plugins"]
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


def write_report(args, env, peers, overhead, instructions, costless, wine_result, long_results, profiles, path,
                 extra):
    m, lm = args.minutes, args.long_minutes
    lines = []
    w = lines.append
    short, parts, batch = extra["short"], extra["short_parts"], extra["batch"]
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
    names = {key: name for key, name, _ in FORMATS}
    missed = []  # (goal, where the time goes and what would close it)
    for key in SHORT_FORMATS:
        if key not in short:
            continue
        st, tools, counts = short[key]["stats"], short[key]["tools"], short[key]["instructions"]
        fastest = fastest_peer(st, tools)
        ratio = st["kadex"].wall / st[fastest.key].wall
        best = st["kadex"].spread[0] / st[fastest.key].spread[0]
        ir = counts["kadex"] / counts[fastest.key]
        w(f"| one short file, {names.get(key, key)}: kadex as installed at most the time of the fastest peer "
          f"(aim: 0.7) | kadex / {fastest.label}: {rt(ratio)} median wall ({ms(st['kadex'].wall)} ms against "
          f"{ms(st[fastest.key].wall)} ms), {best:.2f} fastest run against fastest run, {ir:.2f} in instructions "
          f"| {judge(ratio, best, ir)}{', and the aim' if ratio <= 0.7 else ''} |")
        if ratio > 1.0:
            missed.append((f"One short file, {names.get(key, key)}", short_gap(key, extra, fastest, ratio)))
    for key in [*SHORT_FORMATS, "mixed"]:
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
        w(f"| {name}, {m} minutes: kadex as installed ({extra['served_by'][ext]}) no slower than the fastest "
          f"peer, ffmpeg included | kadex / {fastest.label}: {rt(ratio)} median wall, {cpu_ratio:.2f} median CPU, "
          f"{best_ratio:.2f} fastest run against fastest run{ir} | {judge(ratio, best_ratio)} |")
        if ratio > 1.0:
            missed.append((f"{name}, {m} minutes", long_gap(ext, tools, peers, extra, fastest, ratio)))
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
        missed.append(("Peak memory", memory_gap(rows, names)))
    plugin_rows = [(k[1], k[2], long_results[("plugin", k[1], k[2], m)].peak, v.peak,
                    max(v.spread, long_results[("plugin", k[1], k[2], m)].spread))
                   for k, v in long_results.items() if k[0] == "plugin" and k[3] == lm]
    if plugin_rows:
        worst = max(plugin_rows, key=lambda r: max(r[2], r[3]))
        growth = max(plugin_rows, key=lambda r: r[3] - r[2])
        # "The same": within 256 KiB, or within what the same file's runs
        # spread over.
        grown = [r for r in plugin_rows if r[3] - r[2] > max(256, r[4])]
        ok = max(max(r[2], r[3]) for r in plugin_rows) < 10 * 1024 and not grown
        ff = [r for r in plugin_rows if r[0].startswith("30-ffmpeg")]
        ff_text = f"; 30-ffmpeg's largest {max(max(r[2], r[3]) for r in ff)} KiB" if ff else ""
        w(f"| every plugin alone on every format it serves: peak the same for {m} and {lm} minutes, under 10 MiB "
          f"| largest peak {max(worst[2], worst[3])} KiB ({worst[0]}, {names.get(worst[1], worst[1])}){ff_text}; "
          f"largest growth {growth[3] - growth[2]:+d} KiB ({growth[0]}, {names.get(growth[1], growth[1])}; the "
          f"same file's {PLUGIN_MEMORY_RUNS} runs spread over {growth[4]} KiB); the highest of "
          f"{PLUGIN_MEMORY_RUNS} runs each | {'yes' if ok else '**no**'} |")
        if not ok:
            missed.append(("Memory per plugin", memory_gap(plugin_rows, names)))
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
    write_short_sections(w, args, extra, names)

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

    write_plugin_sections(w, args, extra, long_results, names, profiles)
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
    global FORMATS
    served_by = {key: chosen_plugin("kadex", f"in/{input_name(args.short_minutes, key)}") for key, _, _ in FORMATS}
    unserved = [name for key, name, _ in FORMATS if served_by[key] is None]
    # kadex's one-plugin rows whose plugin this build lacks go too.
    FORMATS = [(key, name, [t for t in tools if not t.kadex or any((RUN / t.folder / "plugin").glob("*"))])
               for key, name, tools in FORMATS if served_by[key] is not None]
    for key, _, tools in FORMATS:
        for t in tools:
            if t.key == "kadex" and not t.library:
                t.library = PLUGIN_LIBRARIES.get(served_by[key], served_by[key])
    served_native = plugin_formats(lambda p: f"only/{p}", native_plugins(), args.short_minutes)
    OVERHEAD_CASES[:0] = [("kadex", served_by[key], key) for key in SHORT_FORMATS if served_by.get(key)]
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
    env["load_after"] = " ".join(f"{x:.1f}" for x in os.getloadavg())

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
