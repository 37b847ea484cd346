"""A file of every extension the bundled plugins claim, made here with
Debian's encoders (or the tests' own writers), through kadex with the whole
bundled folder: the whole file converts to its source's samples (lossless)
or to the reference decoder's (lossy), and copies cut and scrambled convert
to a sane WAV or fail cleanly (a fault where the serving plugin can tell).
An extension a plugin claims that has no row here, nor a reason why it
can't be made, fails the suite."""
import gzip
import os
import random
import re
import shutil

import pytest

import chip_music
import midi_files
import modules
from audio import max_error, read_wav, synth
from harness import OPEN_FAILED, PLUGIN_FAULT, TRAILER, Kadex, assert_converted_or_failed_cleanly, \
    assert_failed_cleanly, known_fault, run_tool
from test_damage import CONTAINERS, SERVING, scrambled
from test_ffmpeg import dsf_file

SECONDS = 1

# ---- how each file is made ---------------------------------------------------


def ffmpeg(*options, video=None):
    """ffmpeg writing the source with these options (and a small test
    picture encoded with `video`), the muxer named by the extension unless
    the options say."""
    def write(src, out):
        pictures = ["-f", "lavfi", "-i", f"testsrc=size=64x48:rate=25:duration={SECONDS}"] if video else []
        run_tool("ffmpeg", "-v", "error", "-nostdin", "-y", *pictures, "-i", src, *(video or []), *options, out)
    return write


def sox(*options):
    def write(src, out):
        run_tool("sox", src, *options, out)
    return write


def tool(name, *options, output_first=False):
    """An encoder taking `options`, then the source and the output (or the
    output and the source)."""
    def write(src, out):
        run_tool(name, *options, *((out, src) if output_first else (src, out)))
    return write


def written(make):
    """A file the tests write themselves: `make()` gives its bytes."""
    def write(src, out):
        out.write_bytes(make())
    return write


def module(make):
    def write(src, out):
        make(out)
    return write


def dsf(src, out):
    dsf_file(out, seconds=SECONDS)


# How the whole file must come out: the source's samples, or the reference
# decoder's 16-bit decoding of the file.
LOSSLESS = "lossless"
MUSIC = "music"  # generated music: converts, with some frames
def ffmpeg_decodes(codec):
    return lambda f, ref: run_tool("ffmpeg", "-v", "error", "-nostdin", "-y", "-i", f, "-f", "wav", "-c:a", codec, ref)


REFERENCES = {
    "ffmpeg": ffmpeg_decodes("pcm_s16le"),
    # DFPWM decodes to 8-bit samples, which the plugin keeps.
    "ffmpeg-8": ffmpeg_decodes("pcm_u8"),
    "mpg123": lambda f, ref: run_tool("mpg123", "-q", "-w", ref, f),
    "oggdec": lambda f, ref: run_tool("oggdec", "-Q", "-o", ref, f),
    "opusdec": lambda f, ref: run_tool("opusdec", "--quiet", "--rate", "48000", "--no-dither", f, ref),
    "speexdec": lambda f, ref: run_tool("speexdec", "--quiet", f, ref),
}

S16 = "signed-integer"
CD = (44100, 2, 16, S16)
DVD = (48000, 2, 16, S16)
MONO = (44100, 1, 16, S16)
PHONE = (8000, 1, 16, S16)
H264 = ["-c:v", "libx264"]
MPEG4 = ["-c:v", "mpeg4"]

# ext: (the source (rate, channels, bits, sox encoding), or None for the
# tests' own writers; how the file is made from it; LOSSLESS, MUSIC or
# (reference decoder, the 16-bit steps the Windows build may stand from it:
# its compiler orders the floating point its own way; natively none))
CORPUS = {
    # PCM and lossless codecs in their containers
    "wav": (CD, sox(), LOSSLESS),
    "wave": (DVD, sox("-t", "wav"), LOSSLESS),
    "rf64": (CD, ffmpeg("-c:a", "pcm_s16le", "-rf64", "always", "-f", "wav"), LOSSLESS),
    "w64": ((48000, 2, 24, S16), sox(), LOSSLESS),
    "aif": (CD, sox("-t", "aiff"), LOSSLESS),
    "aiff": ((96000, 2, 24, S16), sox(), LOSSLESS),
    "aifc": (CD, sox("-t", "aifc"), LOSSLESS),
    "au": (CD, sox(), LOSSLESS),
    "snd": (PHONE, sox("-t", "au"), LOSSLESS),
    "voc": (MONO, sox(), LOSSLESS),
    "8svx": ((22050, 1, 8, "unsigned-integer"), sox(), LOSSLESS),
    "iff": ((22050, 1, 8, "unsigned-integer"), sox("-t", "8svx"), LOSSLESS),
    "sph": ((16000, 1, 16, S16), sox(), LOSSLESS),
    "nist": ((16000, 2, 16, S16), sox("-t", "sph"), LOSSLESS),
    "ircam": (CD, sox(), LOSSLESS),
    "avr": (CD, sox(), LOSSLESS),
    "pvf": (PHONE, sox(), LOSSLESS),
    "paf": ((44100, 2, 24, S16), sox(), LOSSLESS),
    "sf": (CD, sox("-t", "ircam"), LOSSLESS),
    "htk": ((16000, 1, 16, S16), sox(), LOSSLESS),
    "mat": (CD, sox(), LOSSLESS),
    "xi": (MONO, sox(), LOSSLESS),  # XI states no rate: 44.1 kHz
    "caf": (CD, ffmpeg("-c:a", "pcm_s16be"), LOSSLESS),
    "flac": ((48000, 2, 24, S16), tool("flac", "-s", "-f", "-o", output_first=True), LOSSLESS),
    "wv": (CD, lambda src, out: run_tool("wavpack", "-q", "-y", src, "-o", out), LOSSLESS),
    "tta": (CD, ffmpeg("-c:a", "tta"), LOSSLESS),
    "m4a": (CD, ffmpeg("-c:a", "alac"), LOSSLESS),
    "m4b": (CD, ffmpeg("-c:a", "alac", "-f", "ipod"), LOSSLESS),
    "m4r": (CD, ffmpeg("-c:a", "alac", "-f", "ipod"), LOSSLESS),
    "m4v": (CD, ffmpeg("-c:a", "alac", "-f", "mp4", video=H264), LOSSLESS),
    "mp4": ((48000, 2, 24, S16), ffmpeg("-c:a", "alac", video=H264), LOSSLESS),
    "mov": (CD, ffmpeg("-c:a", "pcm_s16le", video=MPEG4), LOSSLESS),
    "alac": (CD, ffmpeg("-c:a", "alac", "-f", "mp4"), LOSSLESS),
    "mka": (CD, ffmpeg("-c:a", "flac"), LOSSLESS),
    "mkv": (CD, ffmpeg("-c:a", "flac", video=H264), LOSSLESS),
    "ogv": (CD, ffmpeg("-c:a", "flac", "-f", "ogg", video=["-c:v", "libtheora"]), LOSSLESS),
    "thd": ((48000, 2, 24, S16), ffmpeg("-c:a", "truehd", "-strict", "-2"), LOSSLESS),
    "mlp": (DVD, ffmpeg("-c:a", "mlp", "-strict", "-2"), LOSSLESS),
    "avi": (CD, ffmpeg("-c:a", "pcm_s16le", video=MPEG4), LOSSLESS),
    "nut": (CD, ffmpeg("-c:a", "pcm_s16le"), LOSSLESS),
    "mxf": (DVD, ffmpeg("-c:a", "pcm_s16le", video=["-c:v", "mpeg2video"]), LOSSLESS),
    # lossy codecs
    "mp3": (CD, tool("lame", "--quiet"), ("mpg123", 1)),
    "mp2": (CD, ffmpeg("-c:a", "mp2", "-f", "mp2"), ("mpg123", 1)),
    "mpa": (CD, ffmpeg("-c:a", "mp2", "-f", "mp2"), ("ffmpeg", 0)),
    "ogg": (CD, tool("oggenc", "-Q", "-o", output_first=True), ("oggdec", 1)),
    "oga": (MONO, tool("oggenc", "-Q", "-o", output_first=True), ("oggdec", 1)),
    "opus": (DVD, tool("opusenc", "--quiet"), ("opusdec", 0)),
    "spx": ((16000, 1, 16, S16), tool("speexenc", "--quiet"), ("speexdec", 0)),
    "aac": (CD, ffmpeg("-c:a", "aac"), ("ffmpeg", 0)),
    "adts": (DVD, ffmpeg("-c:a", "aac", "-f", "adts"), ("ffmpeg", 0)),
    "latm": (CD, ffmpeg("-c:a", "aac", "-f", "latm"), ("ffmpeg", 0)),
    "f4v": (CD, ffmpeg("-c:a", "aac", video=H264), ("ffmpeg", 0)),
    "3gp": (CD, ffmpeg("-c:a", "aac"), ("ffmpeg", 0)),
    "3g2": (CD, ffmpeg("-c:a", "aac"), ("ffmpeg", 0)),
    "flv": (CD, ffmpeg("-c:a", "aac", video=["-c:v", "flv"]), ("ffmpeg", 1)),
    "wma": (CD, ffmpeg("-c:a", "wmav2"), ("ffmpeg", 0)),
    "asf": ((22050, 1, 16, S16), ffmpeg("-c:a", "wmav1"), ("ffmpeg", 1)),
    "wmv": (CD, ffmpeg("-c:a", "wmav2", video=["-c:v", "wmv2"]), ("ffmpeg", 0)),
    "ac3": (DVD, ffmpeg("-c:a", "ac3"), ("ffmpeg", 0)),
    "eac3": (DVD, ffmpeg("-c:a", "eac3"), ("ffmpeg", 0)),
    "ec3": (DVD, ffmpeg("-c:a", "eac3", "-f", "eac3"), ("ffmpeg", 0)),
    "dts": (DVD, ffmpeg("-c:a", "dca", "-strict", "-2"), ("ffmpeg", 0)),
    "webm": (DVD, ffmpeg("-c:a", "libopus", video=["-c:v", "libvpx-vp9"]), ("ffmpeg", 1)),
    "weba": (CD, ffmpeg("-c:a", "libvorbis", "-f", "webm"), ("ffmpeg", 0)),
    "mpc": (CD, tool("mpcenc", "--silent", "--overwrite"), ("ffmpeg", 1)),
    "ra": (PHONE, ffmpeg("-c:a", "real_144", "-f", "rm"), ("ffmpeg", 0)),
    "rm": (DVD, ffmpeg("-c:a", "ac3", "-f", "rm"), ("ffmpeg", 0)),
    "amr": (PHONE, sox("-t", "amr-nb"), ("ffmpeg", 1)),
    "gsm": (PHONE, ffmpeg("-c:a", "libgsm"), ("ffmpeg", 0)),
    "sbc": (CD, ffmpeg("-c:a", "sbc"), ("ffmpeg", 0)),
    "dfpwm": (PHONE, ffmpeg("-c:a", "dfpwm"), ("ffmpeg-8", 0)),
    "wve": (PHONE, sox(), ("ffmpeg", 0)),
    "dsf": (None, dsf, ("ffmpeg", 0)),
    "ts": (DVD, ffmpeg("-c:a", "mp2", video=["-c:v", "mpeg2video"]), ("ffmpeg", 0)),
    "m2ts": (DVD, ffmpeg("-c:a", "ac3", "-f", "mpegts", "-mpegts_m2ts_mode", "1", video=H264), ("ffmpeg", 0)),
    "mts": (DVD, ffmpeg("-c:a", "ac3", "-f", "mpegts", "-mpegts_m2ts_mode", "1"), ("ffmpeg", 0)),
    "mpg": (DVD, ffmpeg("-c:a", "mp2", video=["-c:v", "mpeg1video"]), ("ffmpeg", 0)),
    "mpeg": (DVD, ffmpeg("-c:a", "mp2", "-f", "mpeg"), ("ffmpeg", 0)),
    "vob": (DVD, ffmpeg("-c:a", "ac3", "-f", "vob", video=["-c:v", "mpeg2video"]), ("ffmpeg", 0)),
    "wtv": (DVD, ffmpeg("-c:a", "mp2", video=["-c:v", "mpeg2video"]), ("ffmpeg", 0)),
    # music the tests write
    "mod": (None, module(lambda out: modules.make_mod(out, orders=(0,))), MUSIC),
    "s3m": (None, module(modules.make_s3m), MUSIC),
    "vgm": (None, written(lambda: chip_music.vgm(looped=False)), MUSIC),
    "vgz": (None, written(lambda: gzip.compress(chip_music.vgm(looped=False), mtime=0)), MUSIC),
    "spc": (None, written(lambda: chip_music.spc(seconds=1, fade_ms=0)), MUSIC),
    "mid": (None, written(lambda: midi_files.song("format 1")), MUSIC),
    "midi": (None, written(lambda: midi_files.song("format 0")), MUSIC),
    "kar": (None, written(lambda: midi_files.song("format 1")), MUSIC),
}

_TRACKER = "a tracker format no tool here writes (the tests' module writer writes MOD and S3M)"
_CHIP = "a chip-music format no tool here writes (the tests write VGM, VGZ and SPC)"
# ext: why no file of it can be made on this machine
CANNOT_MAKE = {
    "ape": "no Monkey's Audio encoder in Debian's packages or in ffmpeg",
    "tak": "no TAK encoder in Debian's packages or in ffmpeg",
    "shn": "no Shorten encoder in Debian's packages or in ffmpeg",
    "dtshd": "ffmpeg writes core DTS only, no DTS-HD stream",
    "dff": "no DSDIFF writer in Debian's packages (ffmpeg writes no DSD)",
    "awb": "no AMR-WB encoder program (Debian's sox and ffmpeg are built without one)",
    "oma": "ffmpeg's OpenMG writer takes ATRAC only, which nothing here encodes",
    "aea": "no ATRAC1 encoder or writer",
    "xwma": "no xWMA writer (ffmpeg reads it only)",
    "vqf": "no TwinVQ encoder",
    "hca": "no HCA encoder",
    "qcp": "no QCELP encoder, no QCP writer",
    "mp1": "no MPEG Layer I encoder (ffmpeg and lame write Layer II and III only)",
} | {ext: _CHIP for ext in ("ay", "gbs", "gym", "hes", "kss", "nsf", "nsfe", "sap")} | {
    ext: _TRACKER for ext in (
        "mptm xm it 669 amf ams c67 dbm digi dmf dsm dsym dtm far fmt imf ice j2b m15 mdl med mms mt2 mtm mus nst "
        "okt plm psm pt36 ptm sfx sfx2 st26 stk stm stx stp symmod ult wow gdm mo3 oxm umx xpk ppm mmcmp").split()}


def claimed(build):
    """Every extension the build's bundled plugins claim, from kadex's
    listing."""
    r = build.run(build.executable)
    lines = re.findall(r"^\[\d+\][^>\r\n]+>([^\r\n]*)", build.target.text(r.stderr), re.M)
    assert lines, r.stderr
    return {pattern.strip()[2:].lower() for line in lines for pattern in line.split(";") if pattern.strip()}


def test_every_claimed_extension_has_a_row(build):
    missing = claimed(build) - CORPUS.keys() - CANNOT_MAKE.keys()
    assert not missing, f"claimed, but neither made here nor said why it can't be: {sorted(missing)}"
    assert not CORPUS.keys() & CANNOT_MAKE.keys()


# ---- the files, made once ---------------------------------------------------

@pytest.fixture(scope="session")
def extensions(build):
    return claimed(build)


@pytest.fixture(scope="session")
def corpus(tmp_path_factory, extensions):
    """ext -> (the file's bytes, the WAV it must convert to or None for
    generated music), each made once."""
    folder = tmp_path_factory.mktemp("corpus")
    made = {}

    def make(ext):
        if ext not in extensions:
            pytest.skip(f"no bundled plugin of this build claims .{ext}")
        if ext not in made:
            signal, write, want = CORPUS[ext]
            src = synth(folder / f"{ext}.src.wav", *signal[:3], seconds=SECONDS, encoding=signal[3]) if signal else None
            out = folder / f"corpus.{ext}"
            write(src, out)
            if want == LOSSLESS:
                expected = read_wav(src)
            elif want == MUSIC:
                expected = None
            else:
                REFERENCES[want[0]](out, folder / f"{ext}.ref.wav")
                expected = read_wav(folder / f"{ext}.ref.wav")
            made[ext] = (out.read_bytes(), expected)
        return made[ext]

    return make


def with_bundled_folder(kx):
    """Every bundled decoder in kx's plugin folder, linked rather than copied
    where the file system allows (hundreds of runs would each hold a copy of
    the whole folder)."""
    for name in kx.decoder_names():
        try:
            os.link(kx.build.plugin_dir / name, kx.plugin_dir / name)
        except OSError:
            shutil.copy2(kx.build.plugin_dir / name, kx.plugin_dir / name)
    return kx


@pytest.fixture
def bundled(kx):
    yield with_bundled_folder(kx)
    shutil.rmtree(kx.bin, ignore_errors=True)


@pytest.fixture(scope="session")
def whole(build, unicode_arguments, tmp_path_factory, corpus):
    """ext -> kadex's WAV of the whole file (None where it failed), with the
    whole bundled folder, made once."""
    converted = {}

    def convert(ext):
        if ext not in converted:
            kx = with_bundled_folder(Kadex(build, tmp_path_factory.mktemp(f"whole-{ext}"), unicode_arguments))
            (kx.root / f"in.{ext}").write_bytes(corpus(ext)[0])
            result = kx.run(f"in.{ext}", "out.wav")
            shutil.rmtree(kx.bin, ignore_errors=True)
            converted[ext] = (result, read_wav(kx.root / "out.wav") if result.status == 0 else None)
        return converted[ext]

    return convert


def same_format(a, b):
    return (a.format_tag, a.channels, a.rate, a.bits) == (b.format_tag, b.channels, b.rate, b.bits)


# Where the plugin decodes on another library than the reference decoder's
# (07-ogg's Vorbis on libavcodec, against oggdec on libvorbis), the 16-bit
# steps it may stand from it on every target.
OTHER_DECODER = {"ogg": 1, "oga": 1}


@pytest.mark.parametrize("ext", CORPUS)
def test_whole_file_converts(build, corpus, whole, ext):
    _, expected = corpus(ext)
    result, got = whole(ext)
    assert result.status == 0, build.target.text(result.stderr)[-500:]
    if expected is None:
        assert got.frames > 0
        return
    assert same_format(got, expected), (got, expected)
    assert got.frames == expected.frames
    if CORPUS[ext][2] == LOSSLESS:
        assert got.data == expected.data
    else:
        steps = max(CORPUS[ext][2][1] if build.windows else 0, OTHER_DECODER.get(ext, 0))
        assert max_error(got.samples(), expected.samples()) <= steps


# ---- damaged copies ----------------------------------------------------------

DAMAGE = {
    "cut in half": lambda d: d[:len(d) // 2],
    "cut to 90%": lambda d: d[:len(d) * 9 // 10],
    "64 bytes scrambled at 40%": lambda d: scrambled(d, len(d) * 4 // 10, 64, random.Random(len(d))),
}
CUTS = ["cut in half", "cut to 90%"]

# What the serving plugin tells of the damage where it can: a fault in
# mid-stream, or the file refused at open. Elsewhere the copy converts to a
# sane WAV or fails cleanly.
OWN_FRAMES = ["flac", "wv", "ogg", "oga", "opus", "spx"]
SIZED = ["wave", "rf64", "aif", "aifc", "iff", "caf", "snd", "sph", "mkv"]
FAULTS = {
    "cut in half": OWN_FRAMES + SIZED + ["mp3", "mid", "midi", "kar", "dsf", "wmv"],
    "cut to 90%": OWN_FRAMES + SIZED + ["mp3", "mid", "midi", "kar", "dsf", "ra"],
    "64 bytes scrambled at 40%": OWN_FRAMES,
}
# Faults kadex still has, (extension, damage): why such a copy converts
# without the samples it lost. None is known now.
KNOWN_FAULTS = {}
# A VGM shorter than its header's end, a cut .vgz, an SPC short of its size.
REFUSED = {how: ["vgm", "vgz", "spc"] for how in CUTS}
# A cut that fails, refused at open or as a fault in mid-stream: the Ogg
# file with a picture, whose streams libavformat can't find in half a file.
FAILS = {"cut in half": ["ogv"], "cut to 90%": ["ogv"]}


def covered_by_test_damage(ext, how):
    """The damage test_damage.py already puts to the plugin serving ext."""
    rows = {CONTAINERS[row][0] for row, (*_, damage) in CONTAINERS.items() if how in damage}
    if how == "cut in half":
        rows |= {e for _, e in SERVING} | {"mid"}
    return ext in rows


DAMAGE_CASES = [(ext, how) for ext in CORPUS for how in DAMAGE if not covered_by_test_damage(ext, how)]


@pytest.mark.parametrize("ext, how", DAMAGE_CASES, ids=[f"{e}-{h.replace(' ', '-')}" for e, h in DAMAGE_CASES])
def test_damaged_copy_converts_sanely_or_fails_cleanly(request, bundled, corpus, whole, ext, how):
    kx = bundled
    known_fault(request, (ext, how) in KNOWN_FAULTS, KNOWN_FAULTS.get((ext, how)))
    data, _ = corpus(ext)
    result, full = whole(ext)
    assert full is not None, "the whole file converts"
    name = f"in.{ext}"
    (kx.root / name).write_bytes(DAMAGE[how](data))
    before = kx.snapshot()
    result = kx.run(name, timeout=60)
    if ext in FAULTS.get(how, []):
        assert_failed_cleanly(kx, result, PLUGIN_FAULT + TRAILER, before)
    elif ext in REFUSED.get(how, []):
        assert_failed_cleanly(kx, result, OPEN_FAILED + TRAILER, before)
    else:
        assert_converted_or_failed_cleanly(kx, result, name, before)
        assert result.status == 2 or ext not in FAILS.get(how, []), "the cut is seen"
        if result.status == 0:
            got = read_wav(kx.root / (name + ".wav"))
            assert same_format(got, full), (got, full)
            if how in CUTS:
                assert got.frames <= full.frames
