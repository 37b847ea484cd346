"""Damaged, cut and wrong files through the bundled decoders, each decoder
alone in the plugin folder of a kadex of its own, in one table of cases
(decoder, format, damage, what must happen):

- FAULT: damage that the decoder serving the format must see (a cut, a
  spoilt frame or page, a frame or page left out). The checker sees the
  plugin report a fault in mid-stream, and kadex, after the prologue and a
  running total that grows to exactly the bytes the checker saw, prints the
  plugin fault and the trailer, exits 2 and leaves no output, whatever was
  decoded before the damage. Damage in the middle can be seen only where
  the format has more than raw samples there and the decoder doesn't
  resynchronise past it: PCM in WAV and AIFF has no such thing, and the
  MPEG and stb_vorbis decoders skip to the next frame or page, so only the
  formats of libFLAC, the Ogg libraries and libwavpack are damaged in the
  middle. A hybrid WavPack file's correction file is damaged the same way,
  the .wv beside it whole.
- CLEAN: damage of any kind through every decoder that takes the format
  (the native folder holds several for some): the run either converts (a
  WAV whose sizes agree with its length) or fails cleanly (status 2, one
  report, no output left, the input untouched), and never crashes or hangs.
"""
import random
import re

import pytest

import midi_files
from audio import encode, max_error, read_wav, synth
from harness import (DONE, OPEN_FAILED, PLUGIN_FAULT, TRAILER, assert_converted_or_failed_cleanly, assert_failed_cleanly,
                     chosen, progress, prologue, run_tool)

# ---- the files ---------------------------------------------------------------

# The rate a format decodes at where it isn't the signal's (Opus always
# decodes at 48 kHz).
RATES = {"opus": 48000}
SECONDS = 4


@pytest.fixture(scope="session")
def signal(tmp_path_factory):
    """The long test signal in a format, made once: a sweep, a tone and
    noise, four seconds."""
    folder = tmp_path_factory.mktemp("signal")
    made = {}

    def make(ext):
        if ext == "mid":
            # MIDI is written, not encoded: a song of four seconds.
            return midi_files.song("long")
        if ext not in made:
            rate = RATES.get(ext, 44100)
            src = synth(folder / f"src-{rate}.wav", rate=rate, seconds=SECONDS)
            made[ext] = encode(src, folder / f"signal.{ext}").read_bytes()
        return made[ext]

    return make


@pytest.fixture(scope="session")
def tones(tmp_path_factory):
    """A short stereo tone in every format the decoders take, made once."""
    folder = tmp_path_factory.mktemp("tones")
    wav = folder / "tone.wav"
    run_tool("sox", "-R", "-n", "-r", "22050", "-c", "2", "-b", "16", wav,
             "synth", "0.5", "sine", "440", "sine", "660", "gain", "-3")
    run_tool("oggenc", "-Q", "-q", "1", "-o", folder / "tone.ogg", wav)
    run_tool("flac", "-s", "-o", folder / "tone.flac", wav)
    run_tool("sox", wav, folder / "tone.aiff")
    run_tool("opusenc", "--quiet", wav, folder / "tone.opus")
    run_tool("lame", "--silent", wav, folder / "tone.mp3")
    run_tool("ffmpeg", "-v", "error", "-nostdin", "-i", wav, "-c:a", "aac", folder / "tone.m4a")
    run_tool("wavpack", "-q", wav, "-o", folder / "tone.wv")
    run_tool("sox", wav, "-b", "24", folder / "tone.paf")
    run_tool("sox", wav, "-t", "ircam", folder / "tone.sf")
    return {ext: (folder / f"tone.{ext}").read_bytes()
            for ext in ("wav", "ogg", "flac", "aiff", "opus", "mp3", "m4a", "wv", "paf", "sf")} | {"mid": midi_files.song("long")}


# ---- the damage --------------------------------------------------------------

def scrambled(data, at, length, rng):
    out = bytearray(data)
    for k in range(at, at + length):
        out[k] ^= rng.randrange(1, 256)
    return bytes(out)


def ogg_pages(data):
    """(offset, length) of each page."""
    pages = []
    at = 0
    while at + 27 <= len(data) and data[at:at + 4] == b"OggS":
        segments = data[at + 26]
        length = 27 + segments + sum(data[at + 27:at + 27 + segments])
        pages.append((at, length))
        at += length
    assert at == len(data), "the encoder's file should be nothing but pages"
    return pages


def frame_left_out(data):
    # Two FLAC sync codes apart in the middle: everything between goes.
    first = data.index(b"\xff\xf8", len(data) // 2)
    second = data.index(b"\xff\xf8", first + 2)
    return data[:first] + data[second:]


def middle_page(data):
    return ogg_pages(data)[len(ogg_pages(data)) // 2]


def first_audio_page(data):
    """The first page with a granule position: the headers' pages carry 0."""
    return next(page for page in ogg_pages(data) if int.from_bytes(data[page[0] + 6:page[0] + 14], "little") != 0)


def flipped_throughout(data, rng):
    out = bytearray(data)
    for _ in range(max(1, len(out) // 100)):
        out[rng.randrange(len(out))] ^= 1 << rng.randrange(8)
    return bytes(out)


# name: how a file is spoilt, given its bytes and a random generator
DAMAGE = {
    "empty": lambda d, rng: b"",
    "cut to 10 bytes": lambda d, rng: d[:10],
    "cut to 100 bytes": lambda d, rng: d[:100],
    "cut to 1000 bytes": lambda d, rng: d[:1000],
    "cut in half": lambda d, rng: d[:len(d) // 2],
    "cut to 99%": lambda d, rng: d[:len(d) * 99 // 100],
    "cut to 90%": lambda d, rng: d[:len(d) * 9 // 10],
    "cut 1000 bytes short": lambda d, rng: d[:len(d) - 1000],
    "cut 100 bytes short": lambda d, rng: d[:len(d) - 100],
    "200 bytes scrambled in the middle": lambda d, rng: scrambled(d, len(d) // 2, 200, rng),
    "one byte changed in the middle": lambda d, rng: scrambled(d, len(d) // 2, 1, rng),
    "64 bytes scrambled at 40%": lambda d, rng: scrambled(d, len(d) * 4 // 10, 64, rng),
    "a frame left out": lambda d, rng: frame_left_out(d),
    "cut after a whole page": lambda d, rng: d[:sum(middle_page(d))],
    "a page left out": lambda d, rng: d[:middle_page(d)[0]] + d[sum(middle_page(d)):],
    "last page damaged": lambda d, rng: scrambled(d, len(d) - 10, 10, rng),
    "first audio page left out": lambda d, rng: d[:first_audio_page(d)[0]] + d[sum(first_audio_page(d)):],
    "bytes flipped throughout": lambda d, rng: flipped_throughout(d, rng),
    "header zeroed": lambda d, rng: bytes(64) + d[64:],
    "random bytes": lambda d, rng: bytes(rng.randrange(256) for _ in range(len(d))),
    "another format's file": lambda d, rng: b"RIFF" + d[4:] if not d.startswith(b"RIFF") else b"OggS" + d[4:],
}


def damaged(data, how, ext):
    return DAMAGE[how](data, random.Random(f"{ext} {how}"))


# ---- the table ---------------------------------------------------------------

FAULT, CLEAN = "fault", "clean"

# The decoder that serves each format in the bundled folder, where its own
# format says where a stream is cut or spoilt.
SERVING = [("ffmpeg", "wav"), ("ffmpeg", "aiff"), ("flac", "flac"), ("ogg", "ogg"), ("ogg", "opus"),
           ("mpg123", "mp3"), ("wavpack", "wv")]
FRAMED = [("flac", "flac"), ("ogg", "ogg"), ("ogg", "opus"), ("wavpack", "wv")]
PAGED = [("ogg", "ogg"), ("ogg", "opus")]
# damage: the (decoder, format) pairs that must report it as a fault
FAULTS = {
    "cut in half": SERVING + [("fluidsynth", "mid")],
    "cut 1000 bytes short": SERVING + [("fluidsynth", "mid")],
    "cut 100 bytes short": FRAMED + [("fluidsynth", "mid")],
    "200 bytes scrambled in the middle": FRAMED,
    "one byte changed in the middle": FRAMED,
    "a frame left out": [("flac", "flac")],
    "cut after a whole page": PAGED,
    "a page left out": PAGED,
    "last page damaged": PAGED,
    "first audio page left out": PAGED,
}

# What each bundled decoder is tried on, alone in the plugin folder, with
# each damage of CLEANLY; a pair that FAULTS holds for a damage is tried
# there instead, where more is asked of it.
DECODERS = {"vorbis": ["ogg"], "sndfile": ["paf", "sf"], "mpg123": ["mp3"], "flac": ["flac"], "ogg": ["ogg", "opus"],
            "wavpack": ["wv"], "ffmpeg": ["m4a", "wv", "wav", "aiff", "flac", "ogg", "opus", "mp3"],
            "fluidsynth": ["mid"]}
CLEANLY = ["empty", "cut to 10 bytes", "cut to 100 bytes", "cut to 1000 bytes", "cut in half", "cut to 99%",
           "bytes flipped throughout", "header zeroed", "random bytes", "another format's file"]

CASES = [(decoder, ext, how, FAULT) for how, pairs in FAULTS.items() for decoder, ext in pairs] + \
        [(decoder, ext, how, CLEAN) for decoder, extensions in DECODERS.items() for ext in extensions
         for how in CLEANLY if (decoder, ext) not in FAULTS.get(how, [])]


def assert_fault_report(err, checked, plugin, source, output, stream_format):
    """kadex's report of a stream that faults after the bytes the checker
    saw: the prologue, a running total that grows to exactly those bytes
    (the block sizes are the plugin's own), the fault and the trailer.
    stream_format: (channels, Bits, rate) as the plugin opens the stream."""
    stream = re.search(r"^Stream: (\d+) channels?, Bits (-?\d+), (\d+) Hz", checked, re.M)
    assert stream and tuple(map(int, stream.groups())) == stream_format, checked
    channels, bits, rate = stream_format
    summary = re.search(r"^Summary: (.*)$", checked, re.M).group(1)
    delivered = int(re.search(r"^Decoded (\d+) bytes", checked, re.M).group(1))
    head = prologue(plugin, source, output, summary, rate, channels, abs(bits))
    tail = PLUGIN_FAULT + TRAILER
    assert err.startswith(head) and err.endswith(tail), err
    shown = err[len(head):len(err) - len(tail)]
    # The running totals, each line's number; the blocks they add up.
    totals = [int(re.search(r"\d+", line).group()) for line in shown.split("\r")[:-1]]
    sizes = [b - a for a, b in zip([0] + totals, totals)]
    assert all(size >= 0 for size in sizes) and progress(sizes) == shown, shown
    assert sum(sizes) == delivered, (shown, delivered)


@pytest.mark.parametrize("want_float", [False, True], ids=["int", "float"])
@pytest.mark.parametrize("decoder, ext, how, outcome", CASES,
                         ids=[f"{d}-{e}-{h.replace(' ', '-')}" for d, e, h, _ in CASES])
def test_damaged_file(build, kx, signal, tones, decoder, ext, how, outcome, want_float):
    plugin = kx.add_decoder(decoder)
    name = f"in.{ext}"
    options = ["-f"] if want_float else []
    if outcome == FAULT:
        (kx.root / name).write_bytes(damaged(signal(ext), how, ext))
        before = kx.snapshot()
        c = build.check(build.plugin_dir / plugin, kx.root / name, want_float=want_float)
        assert c.status == 4, c.out + c.err
        result = kx.run(*options, name)
        assert result.status == 2, result.stderr
        assert_fault_report(kx.target.text(result.stderr), c.out, plugin, name, name + ".wav",
                            (2, -32 if want_float else 16, RATES.get(ext, 44100)))
        assert kx.snapshot() == before, "no output is left"
        return
    (kx.root / name).write_bytes(damaged(tones[ext], how, ext))
    before = kx.snapshot()
    result = kx.run(*options, name, timeout=60)
    if how == "empty":
        assert (result.status, result.stderr) == (2, kx.expected(OPEN_FAILED + TRAILER))
    assert_converted_or_failed_cleanly(kx, result, name, before)


# ---- a hybrid WavPack file's correction file ---------------------------------

@pytest.fixture(scope="session")
def hybrid(tmp_path_factory):
    """The long test signal as a hybrid WavPack file: (.wv bytes, .wvc
    bytes), made once."""
    folder = tmp_path_factory.mktemp("hybrid")
    src = synth(folder / "src.wav", seconds=SECONDS)
    run_tool("wavpack", "-q", "-y", "-b3", "-c", src, "-o", folder / "signal.wv")
    return (folder / "signal.wv").read_bytes(), (folder / "signal.wvc").read_bytes()


@pytest.mark.parametrize("how", ["empty", "cut in half", "cut 1000 bytes short", "200 bytes scrambled in the middle",
                                 "one byte changed in the middle"])
def test_damaged_correction_file_is_a_fault(build, kx, hybrid, how):
    plugin = kx.add_decoder("wavpack")
    wv, wvc = hybrid
    (kx.root / "in.wv").write_bytes(wv)
    (kx.root / "in.wvc").write_bytes(damaged(wvc, how, "wvc"))
    before = kx.snapshot()
    c = build.check(build.plugin_dir / plugin, kx.root / "in.wv")
    assert c.status == 4, c.out + c.err
    result = kx.run("in.wv")
    assert result.status == 2, result.stderr
    assert_fault_report(kx.target.text(result.stderr), c.out, plugin, "in.wv", "in.wv.wav", (2, 16, 44100))
    assert kx.snapshot() == before, "no output is left"


def test_whole_correction_file_restores_the_source(kx, hybrid, tmp_path):
    kx.add_decoder("wavpack")
    (kx.root / "in.wv").write_bytes(hybrid[0])
    (kx.root / "in.wvc").write_bytes(hybrid[1])
    result = kx.run("in.wv", "out.wav")
    assert result.status == 0, result.stderr
    src = synth(tmp_path / "src.wav", seconds=SECONDS)
    assert read_wav(kx.root / "out.wav").data == read_wav(src).data


# The formats of FAULTS, whole, through the plugin that serves each.
WHOLE = {ext: decoder for decoder, ext in SERVING}


@pytest.mark.parametrize("ext", WHOLE)
def test_whole_file_converts(build, kx, signal, ext):
    """The files damaged above, whole: every frame, and success, so the
    fault is the damage's."""
    plugin = kx.add_decoder(WHOLE[ext])
    (kx.root / f"in.{ext}").write_bytes(signal(ext))
    result = kx.run(f"in.{ext}", "out.wav")
    err = kx.target.text(result.stderr)
    assert result.status == 0 and err.startswith(chosen(plugin)) and err.endswith(DONE), err
    # Opus decodes at 48 kHz; the encoders' delay and padding are trimmed.
    assert read_wav(kx.root / "out.wav").frames == SECONDS * RATES.get(ext, 44100)


# ---- containers that state where a file ends ---------------------------------

def ffmpeg_writes(*codec, video=None):
    """ffmpeg wrapping the signal (and a small test picture, encoded with
    `video`) in the container the output's extension names."""
    def write(src, out):
        pictures = ["-f", "lavfi", "-i", f"testsrc=size=64x48:rate=10:duration={SECONDS}"] if video else []
        run_tool("ffmpeg", "-v", "error", "-nostdin", "-y", *pictures, "-i", src, *(video or []), *codec, out)
    return write


def sox_writes(src, out):
    run_tool("sox", src, out)


CUTS = ["cut in half", "cut to 90%"]
PAGE_DAMAGE = ["cut 100 bytes short", "cut after a whole page", "a page left out", "last page damaged",
               "one byte changed in the middle"]
CHECKSUMMED = CUTS + ["64 bytes scrambled at 40%"]
# id: (extension; the signal (rate, channels, bits, sox encoding); how the
# file is made from it, or for each decoder serving it; None where the
# samples come back as they went in, else how many 16-bit steps the
# Windows build may stand from Debian's ffmpeg decoding the file (natively
# none: the same libraries), its compiler ordering the floating point its
# own way; the decoder that serves it natively and on Windows; the damage
# that decoder must report as a fault)
CONTAINERS = {
    "flac-in-matroska": ("mka", (44100, 2, 16, "signed-integer"), ffmpeg_writes("-c:a", "flac"), None,
                         ("ffmpeg", "ffmpeg"), CHECKSUMMED),
    "ac3-h264-matroska": ("mkv", (48000, 2, 16, "signed-integer"),
                          ffmpeg_writes("-c:a", "ac3", video=["-c:v", "libx264"]), 0, ("ffmpeg", "ffmpeg"),
                          CUTS),
    "opus-vp9-webm": ("webm", (48000, 2, 16, "signed-integer"),
                      ffmpeg_writes("-c:a", "libopus", video=["-c:v", "libvpx-vp9"]), 1, ("ffmpeg", "ffmpeg"),
                      CUTS),
    "mp3-avi": ("avi", (44100, 2, 16, "signed-integer"),
                ffmpeg_writes("-c:a", "libmp3lame", video=["-c:v", "mpeg4"]), 1, ("ffmpeg", "ffmpeg"), CUTS),
    "aac-flv": ("flv", (44100, 2, 16, "signed-integer"), ffmpeg_writes("-c:a", "aac", video=["-c:v", "flv"]), 1,
                ("ffmpeg", "ffmpeg"), CUTS),
    "24-bit-extensible-wav": ("wav", (44100, 2, 24, "signed-integer"), ffmpeg_writes("-c:a", "pcm_s24le"), None,
                              ("ffmpeg", "ffmpeg"), CUTS),
    "float-extensible-wav": ("wav", (44100, 2, 32, "floating-point"), ffmpeg_writes("-c:a", "pcm_f32le"), None,
                             ("ffmpeg", "ffmpeg"), CUTS),
    "5.1-extensible-wav": ("wav", (48000, 6, 16, "signed-integer"), ffmpeg_writes("-c:a", "pcm_s16le"), None,
                           ("ffmpeg", "ffmpeg"), CUTS),
    "mu-law-wav-8k": ("wav", (8000, 1, 16, "signed-integer"), ffmpeg_writes("-c:a", "pcm_mulaw"), 0,
                      ("ffmpeg", "ffmpeg"), CUTS),
    "rf64": ("wav", (44100, 2, 16, "signed-integer"), ffmpeg_writes("-c:a", "pcm_s16le", "-rf64", "always"), None,
             ("ffmpeg", "ffmpeg"), CUTS),
    "w64": ("w64", (44100, 2, 16, "signed-integer"), sox_writes, None, ("ffmpeg", "ffmpeg"), CUTS),
    "au": ("au", (44100, 2, 16, "signed-integer"), sox_writes, None, ("ffmpeg", "ffmpeg"), CUTS),
    # sox writes one block of samples and states it 8 bytes short of them;
    # ffmpeg writes a block each 4 096 bytes.
    "voc-sox": ("voc", (44100, 2, 16, "signed-integer"), sox_writes, None, ("ffmpeg", "ffmpeg"), CUTS),
    "voc-ffmpeg": ("voc", (44100, 2, 16, "signed-integer"), ffmpeg_writes("-c:a", "pcm_s16le"), None,
                   ("ffmpeg", "ffmpeg"), CUTS),
    "8svx": ("8svx", (44100, 1, 8, "unsigned-integer"), sox_writes, None, ("ffmpeg", "ffmpeg"), CUTS),
    "avr": ("avr", (44100, 2, 16, "signed-integer"), sox_writes, None, ("ffmpeg", "ffmpeg"), CUTS),
    "nist": ("nist", (44100, 2, 16, "signed-integer"), sox_writes, None, ("ffmpeg", "ffmpeg"), CUTS),
    "speex": ("spx", (44100, 2, 16, "signed-integer"), lambda src, out: run_tool("speexenc", "--quiet", src, out),
              0, ("ogg", "ogg"), CHECKSUMMED + PAGE_DAMAGE),
    "speex-stereo-named-ogg": ("ogg", (32000, 2, 16, "signed-integer"),
                               lambda src, out: run_tool("speexenc", "--quiet", "-u", "--stereo", src, out), 0,
                               ("ogg", "ogg"), CUTS + PAGE_DAMAGE),
    "opus-ambisonics": ("opus", (48000, 4, 16, "signed-integer"),
                        ffmpeg_writes("-c:a", "libopus", "-mapping_family", "2"), 0, ("ogg", "ogg"),
                        CUTS + PAGE_DAMAGE),
    "flac-in-ogg": ("oga", (44100, 2, 16, "signed-integer"),
                    lambda src, out: run_tool("flac", "-s", "-f", "--ogg", "-o", out, src), None, ("ogg", "ogg"),
                    CHECKSUMMED + PAGE_DAMAGE),
    "24-bit-flac-in-ogg": ("ogg", (48000, 2, 24, "signed-integer"),
                           lambda src, out: run_tool("flac", "-s", "-f", "--ogg", "-o", out, src), None,
                           ("ogg", "ogg"), CUTS + PAGE_DAMAGE),
    # Opus's pre-skip (312 samples) is longer than one of these frames.
    "opus-2.5-ms-frames": ("opus", (48000, 2, 16, "signed-integer"),
                           lambda src, out: run_tool("opusenc", "--quiet", "--framesize", "2.5", src, out), 1,
                           ("ffmpeg", "ffmpeg"), CUTS),
    "musepack": ("mpc", (44100, 2, 16, "signed-integer"),
                 lambda src, out: run_tool("mpcenc", "--silent", "--overwrite", src, out), 1,
                 ("ffmpeg", "ffmpeg"), CUTS + ["cut to 99%", "cut 100 bytes short"]),
}
CONTAINER_CASES = [(row, how) for row, (*_, damage) in CONTAINERS.items() for how in damage]


@pytest.fixture(scope="session")
def container(tmp_path_factory):
    """Each row's signal and file, made once: (source path, file bytes)."""
    folder = tmp_path_factory.mktemp("containers")
    made = {}

    def make(row, decoder):
        if (row, decoder) not in made:
            ext, (rate, channels, bits, encoding), write, *_ = CONTAINERS[row]
            src = synth(folder / f"{row}.src.wav", rate=rate, channels=channels, bits=bits, seconds=SECONDS,
                        encoding=encoding)
            out = folder / f"{row}.{decoder}.{ext}"
            (write[decoder] if isinstance(write, dict) else write)(src, out)
            made[row, decoder] = (src, out.read_bytes())
        return made[row, decoder]

    return make


def serving(build, row):
    decoder = CONTAINERS[row][4][1 if build.windows else 0]
    if decoder is None:
        pytest.skip("no bundled plugin of this target reads the format")
    return decoder


@pytest.mark.parametrize("row, how", CONTAINER_CASES, ids=[f"{r}-{h.replace(' ', '-')}" for r, h in CONTAINER_CASES])
def test_cut_container_is_a_fault(build, kx, container, row, how):
    ext = CONTAINERS[row][0]
    decoder = serving(build, row)
    plugin = kx.add_decoder(decoder)
    name = f"in.{ext}"
    (kx.root / name).write_bytes(damaged(container(row, decoder)[1], how, row))
    before = kx.snapshot()
    c = build.check(build.plugin_dir / plugin, kx.root / name)
    assert c.status == 4, c.out + c.err
    stream = re.search(r"^Stream: (\d+) channels?, Bits (-?\d+), (\d+) Hz", c.out, re.M)
    result = kx.run(name)
    assert result.status == 2, result.stderr
    assert_fault_report(kx.target.text(result.stderr), c.out, plugin, name, name + ".wav",
                        tuple(map(int, stream.groups())))
    assert kx.snapshot() == before, "no output is left"


@pytest.mark.parametrize("row", CONTAINERS)
def test_whole_container_converts(build, kx, container, tmp_path, row):
    """The files cut above, whole: success, and the samples that went in
    (lossless) or the reference decoding of the file (lossy: speexdec's for
    Speex, libopus's through ffmpeg for the ambisonics, Debian's ffmpeg's
    for the others; on
    Windows within a 16-bit step, the compilers ordering the floating point
    differently)."""
    ext, _, _, windows_steps, *_ = CONTAINERS[row]
    decoder = serving(build, row)
    plugin = kx.add_decoder(decoder)
    src, data = container(row, decoder)
    (kx.root / f"in.{ext}").write_bytes(data)
    result = kx.run(f"in.{ext}", "out.wav")
    err = kx.target.text(result.stderr)
    assert result.status == 0 and err.startswith(chosen(plugin)) and err.endswith(DONE), err
    got = read_wav(kx.root / "out.wav")
    if windows_steps is None:
        want = read_wav(src)
        # The source's own format on both targets, 8-bit samples too.
        assert (got.format_tag, got.bits) == (want.format_tag, want.bits)
        assert got.data == want.data
        return
    if row.startswith("speex"):
        # speexdec, which trims by the granule positions (ffmpeg doesn't),
        # at its default settings.
        run_tool("speexdec", "--quiet", kx.root / f"in.{ext}", tmp_path / "ref.wav")
    else:
        # Opus in a channel mapping opusdec refuses: ffmpeg on libopus.
        decoder = ["-c:a", "libopus"] if row == "opus-ambisonics" else []
        run_tool("ffmpeg", "-v", "error", "-nostdin", "-y", *decoder, "-i", kx.root / f"in.{ext}", "-f", "wav",
                 "-c:a", "pcm_s16le", tmp_path / "ref.wav")
    want = read_wav(tmp_path / "ref.wav")
    assert got.frames == want.frames
    assert max_error(got.samples(), want.samples()) <= (windows_steps if build.windows else 0)


def test_au_declaring_more_than_it_holds_fails(build, kx, container):
    """An AU header that declares 0xFFFFFFF0 bytes (the size that means "not
    known" is 0xFFFFFFFF) over three seconds of samples: a file cut short
    of what it declares: libavformat refuses the file at once."""
    decoder = serving(build, "au")
    kx.add_decoder(decoder)
    data = container("au", decoder)[1]
    (kx.root / "in.au").write_bytes(data[:8] + b"\xff\xff\xff\xf0" + data[12:])
    before = kx.snapshot()
    assert_failed_cleanly(kx, kx.run("in.au"), OPEN_FAILED + TRAILER, before)
