"""The libsndfile plugin (10-sndfile, native only): every extension it lists
decodes a real file of that format; lossless sources come out sample for
sample as the PCM they were made from, at their own depth; lossy ones match
a reference decoder (oggdec or ffmpeg) in length and within a small error."""
import array
import math
import re

import pytest

from audio import max_error, read_wav, synth, write_wav
from harness import run_tool

PLUGIN = "10-sndfile"


def sox_to(sox_type, *args):
    """A maker that converts the source with sox into the given file type."""
    def make(src, out):
        run_tool("sox", "-R", src, *args, "-t", sox_type, out)
    return make


def ffmpeg_to(*args):
    def make(src, out):
        run_tool("ffmpeg", "-v", "error", "-y", "-i", src, *args, out)
    return make


def flac_encode(src, out):
    run_tool("flac", "-s", "-f", "--best", "-o", out, src)


def oggenc(src, out):
    run_tool("oggenc", "-Q", "-q", "4", "-o", out, src)


def opusenc(src, out):
    run_tool("opusenc", "--quiet", src, out)


def lame(src, out):
    run_tool("lame", "--quiet", "-b", "160", src, out)


# Lossless rows: the decoded samples must equal the source's.
#   id: (extension, source (bits, encoding, channels, rate), maker, Bits out)
LOSSLESS = {
    "wav-8": (".wav", (8, "unsigned-integer", 2, 22050), sox_to("wav"), 8),
    "wav-16": (".wav", (16, "signed-integer", 2, 44100), sox_to("wav"), 16),
    "wav-24": (".wav", (24, "signed-integer", 2, 48000), sox_to("wav"), 24),
    "wav-32": (".wav", (32, "signed-integer", 2, 48000), sox_to("wav"), 32),
    "wav-float": (".wav", (32, "floating-point", 2, 48000), sox_to("wav"), -32),
    "wave-16": (".wave", (16, "signed-integer", 1, 44100), sox_to("wav"), 16),
    "w64-24": (".w64", (24, "signed-integer", 2, 44100), sox_to("w64"), 24),
    "rf64-16": (".rf64", (16, "signed-integer", 2, 44100), ffmpeg_to("-c:a", "pcm_s16le", "-rf64", "always", "-f", "wav"), 16),
    "aif-16": (".aif", (16, "signed-integer", 2, 44100), sox_to("aiff"), 16),
    "aiff-24": (".aiff", (24, "signed-integer", 2, 96000), sox_to("aiff"), 24),
    "aiff-32": (".aiff", (32, "signed-integer", 1, 44100), sox_to("aiff"), 32),
    "aifc-16": (".aifc", (16, "signed-integer", 2, 44100), sox_to("aifc"), 16),
    "au-16": (".au", (16, "signed-integer", 2, 44100), sox_to("au"), 16),
    "au-24": (".au", (24, "signed-integer", 2, 44100), sox_to("au"), 24),
    "snd-16": (".snd", (16, "signed-integer", 1, 8000), sox_to("au"), 16),
    "caf-16": (".caf", (16, "signed-integer", 2, 44100), ffmpeg_to("-c:a", "pcm_s16be", "-f", "caf"), 16),
    "caf-24": (".caf", (24, "signed-integer", 2, 48000), ffmpeg_to("-c:a", "pcm_s24be", "-f", "caf"), 24),
    "flac-16": (".flac", (16, "signed-integer", 2, 44100), flac_encode, 16),
    "flac-24": (".flac", (24, "signed-integer", 2, 96000), flac_encode, 24),
    "flac-mono-8k": (".flac", (16, "signed-integer", 1, 8000), flac_encode, 16),
    "voc-16": (".voc", (16, "signed-integer", 2, 44100), sox_to("voc"), 16),
    "paf-24": (".paf", (24, "signed-integer", 2, 44100), sox_to("paf"), 24),
    "8svx-8": (".8svx", (8, "unsigned-integer", 1, 22050), sox_to("8svx"), 8),
    "iff-8": (".iff", (8, "unsigned-integer", 1, 22050), sox_to("8svx"), 8),
    "sf-16": (".sf", (16, "signed-integer", 2, 44100), sox_to("ircam"), 16),
    "sph-16": (".sph", (16, "signed-integer", 2, 16000), sox_to("sph"), 16),
    "nist-16": (".nist", (16, "signed-integer", 1, 16000), sox_to("sph"), 16),
    "htk-16": (".htk", (16, "signed-integer", 1, 16000), sox_to("htk"), 16),
    "mat-16": (".mat", (16, "signed-integer", 2, 44100), sox_to("mat5"), 16),
    "xi-16": (".xi", (16, "signed-integer", 1, 44100), sox_to("xi"), 16),
    "avr-16": (".avr", (16, "signed-integer", 2, 44100), sox_to("avr"), 16),
    "pvf-16": (".pvf", (16, "signed-integer", 1, 8000), sox_to("pvf"), 16),
}
# MIDI sample dumps (.sds) are left out of the plugin's list: a dump that
# libsndfile writes comes back from it with whole packets of samples zeroed.

# Companded and ADPCM sources: 16-bit out, equal to what sox decodes.
COMPANDED = {
    "wav-ulaw": (".wav", (2, 8000), sox_to("wav", "-e", "u-law")),
    "au-alaw": (".au", (1, 8000), sox_to("au", "-e", "a-law")),
    "wve-alaw": (".wve", (1, 8000), sox_to("wve")),
    "wav-ima-adpcm": (".wav", (1, 8000), sox_to("wav", "-e", "ima-adpcm")),
}

# Lossy rows: 16-bit out, the reference's length, within a small error.
#   id: (extension, (channels, rate), encoder, reference, tolerance)
LOSSY = {
    "ogg-vorbis": (".ogg", (2, 44100), oggenc, "oggdec", 1),
    "oga-vorbis": (".oga", (1, 22050), oggenc, "oggdec", 1),
    "ogg-vorbis-6ch": (".ogg", (6, 48000), oggenc, "ffmpeg", 2),
    "opus": (".opus", (2, 48000), opusenc, "opusdec", 1),
    "opus-6ch": (".opus", (6, 48000), opusenc, "opusdec", 1),
    "mp3": (".mp3", (2, 44100), lame, "ffmpeg", 4),
    "mp3-mono-22k": (".mp3", (1, 22050), lame, "ffmpeg", 4),
    "mp2": (".mp2", (2, 48000), ffmpeg_to("-c:a", "mp2", "-b:a", "192k", "-f", "mp2"), "ffmpeg", 4),
}


def source_signal(path, bits, encoding, channels, rate, seconds=1):
    if channels > 2:
        tones = []
        for k in range(channels):
            tones += ["sine", 200 + 150 * k]
        effects = ["synth", seconds, *tones, "gain", "-8"]
    else:
        effects = None
    return synth(path, rate=rate, channels=channels, bits=bits, encoding=encoding, seconds=seconds,
                 effects=effects)


def reference(kind, src, ref, want_float=False):
    """The reference decoder's output. Floats always come from ffmpeg."""
    if kind == "oggdec" and not want_float:
        run_tool("oggdec", "-Q", "-b", "16", "-o", ref, src)
    elif kind == "opusdec" and not want_float:
        run_tool("opusdec", "--quiet", "--no-dither", "--rate", "48000", src, ref)
    else:
        codec = "pcm_f32le" if want_float else "pcm_s16le"
        run_tool("ffmpeg", "-v", "error", "-y", "-i", src, "-c:a", codec, "-f", "wav", ref)
    return read_wav(ref)


@pytest.mark.parametrize("row", LOSSLESS)
def test_lossless_sources_decode_sample_for_sample(build, tmp_path, row):
    ext, (bits, encoding, channels, rate), make, out_bits = LOSSLESS[row]
    src = source_signal(tmp_path / "src.wav", bits, encoding, channels, rate)
    src_wav = read_wav(src)
    encoded = tmp_path / f"in{ext}"
    make(src, encoded)

    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "got.wav")
    assert (got.channels, got.rate, got.bits) == (channels, rate, abs(out_bits))
    assert got.format_tag == (3 if out_bits < 0 else 1)
    assert got.block_align == channels * abs(out_bits) // 8
    assert got.frames == src_wav.frames
    if out_bits < 0:
        assert got.data == src_wav.data  # floats within range pass untouched
    else:
        # At the source's own depth, 8-bit too (WAV's unsigned 8 bits).
        assert got.samples() == src_wav.samples()


@pytest.mark.parametrize("row", ["wav-16", "flac-24", "aiff-32", "wav-8"])
def test_float_request_scales_integer_sources_exactly(build, tmp_path, row):
    ext, (bits, encoding, channels, rate), make, _ = LOSSLESS[row]
    src = source_signal(tmp_path / "src.wav", bits, encoding, channels, rate)
    encoded = tmp_path / f"in{ext}"
    make(src, encoded)
    scale = float(1 << (bits - 1))
    expected = [v / scale for v in read_wav(src).samples()]

    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "got.wav", want_float=True)
    assert (got.format_tag, got.bits, got.channels, got.rate) == (3, 32, channels, rate)
    # 32-bit integers don't fit a float's mantissa; everything else does.
    assert max_error(got.samples(), expected) <= (2.0 ** -24 if bits == 32 else 0)


def test_float_source_beyond_full_scale_is_clamped(build, tmp_path):
    values = [2.5 * math.sin(i * 0.05 + c) for i in range(4000) for c in (0, 1)]
    values[10] = float("inf")
    values[11] = float("-inf")
    values[12] = float("nan")  # no value at all: silence
    stored = array.array("f", values)
    src = write_wav(tmp_path / "loud.wav", 2, 44100, 32, stored.tobytes(), format_tag=3)
    expected = [0.0 if math.isnan(v) else min(1.0, max(-1.0, v)) for v in stored]
    for want_float in (False, True):
        got = build.decode(build.bundled(PLUGIN), src, tmp_path / "got.wav", want_float=want_float)
        assert (got.format_tag, got.bits, got.frames) == (3, 32, 4000)
        assert got.samples() == expected


@pytest.mark.parametrize("row", COMPANDED)
def test_companded_and_adpcm_sources_match_sox(build, tmp_path, row):
    ext, (channels, rate), make = COMPANDED[row]
    src = source_signal(tmp_path / "src.wav", 16, "signed-integer", channels, rate)
    encoded = tmp_path / f"in{ext}"
    make(src, encoded)
    ref = tmp_path / "ref.wav"
    run_tool("sox", encoded, "-b", "16", "-e", "signed-integer", ref)
    ref_wav = read_wav(ref)

    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "got.wav")
    assert (got.format_tag, got.bits, got.channels, got.rate) == (1, 16, channels, rate)
    assert got.frames == ref_wav.frames
    assert got.samples() == ref_wav.samples()


@pytest.mark.parametrize("row", LOSSY)
@pytest.mark.parametrize("want_float", [False, True], ids=["int", "float"])
def test_lossy_sources_match_reference_decoder(build, tmp_path, row, want_float):
    ext, (channels, rate), encode, ref_kind, tolerance = LOSSY[row]
    src = source_signal(tmp_path / "src.wav", 16, "signed-integer", channels, rate)
    encoded = tmp_path / f"in{ext}"
    encode(src, encoded)
    ref_wav = reference(ref_kind, encoded, tmp_path / "ref.wav", want_float)

    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "got.wav", want_float=want_float)
    assert (got.channels, got.rate) == (ref_wav.channels, ref_wav.rate)
    assert got.frames == ref_wav.frames
    if want_float:
        assert (got.format_tag, got.bits) == (3, 32)
        samples = got.samples()
        assert all(-1.0 <= v <= 1.0 for v in samples)
        assert max_error(samples, [min(1.0, max(-1.0, v)) for v in ref_wav.samples()]) <= max(tolerance, 4) / 32768
    else:
        assert (got.format_tag, got.bits) == (1, 16)
        assert max_error(got.samples(), ref_wav.samples()) <= tolerance


# ffmpeg's own Opus decoder is not bit-exact with libopus where the signal
# clips (and opusdec soft-clips), so Opus gets a looser bound; a sample that
# wrapped instead of clipping would still be off by about 65536.
@pytest.mark.parametrize("encode,ext,tolerance", [(oggenc, ".ogg", 4), (opusenc, ".opus", 512), (lame, ".mp3", 4)],
                         ids=["vorbis", "opus", "mp3"])
def test_lossy_overshoot_clips_instead_of_wrapping(build, tmp_path, encode, ext, tolerance):
    src = synth(tmp_path / "square.wav", rate=48000,
                effects=["synth", 1, "square", 220, "square", 330, "gain", "-0.1"])
    encoded = tmp_path / f"in{ext}"
    encode(src, encoded)
    ref_wav = reference("ffmpeg", encoded, tmp_path / "ref.wav")
    ref_float = reference("ffmpeg", encoded, tmp_path / "ref-float.wav", want_float=True)
    assert max(abs(v) for v in ref_float.samples()) > 1.0, "the decoded square should overshoot"

    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "got.wav")
    assert max_error(got.samples(), ref_wav.samples()) <= tolerance
    got_float = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "got-float.wav", want_float=True)
    assert all(-1.0 <= v <= 1.0 for v in got_float.samples())


def listed_extensions(build, tmp_path):
    probe = tmp_path / "probe.wav"
    synth(probe, seconds=0.1)
    c = build.check(build.bundled(PLUGIN), probe)
    assert c.status == 0, c.out
    line = next(l for l in c.out.splitlines() if l.startswith("Extensions: "))
    return line[len("Extensions: "):]


def test_extension_list_names_exactly_the_formats_tested_here(build, tmp_path):
    """Each extension in the list decodes a real file in the tables above,
    so the list claims nothing that libsndfile can't read."""
    listed = listed_extensions(build, tmp_path)
    assert re.fullmatch(r"\*\.[a-z0-9]+(;\*\.[a-z0-9]+)*", listed), listed
    exts = {e[1:] for e in listed.split(";")}
    tested = {row[0] for table in (LOSSLESS, COMPANDED, LOSSY) for row in table.values()}
    # libsndfile still reads a .wve file handed to it, but the extension is
    # left to 30-ffmpeg: ".wve" holds ".wv", and would take WavPack files.
    assert exts == tested - {".wve"}


def test_plugin_owns_its_blocks(build, tmp_path):
    src = synth(tmp_path / "src.wav", seconds=0.2)
    c = build.check(build.bundled(PLUGIN), src)
    assert c.status == 0 and "plugin blocks" in c.out, c.out


def test_unicode_file_name(build, tmp_path):
    src = source_signal(tmp_path / "src.wav", 24, "signed-integer", 2, 48000)
    named = tmp_path / "Grüße-テスト-\U0001F3B5.flac"
    flac_encode(src, named)
    got = build.decode(build.bundled(PLUGIN), named, tmp_path / "got.wav")
    assert got.samples() == read_wav(src).samples()


def test_refuses_what_it_cannot_read(build, tmp_path):
    (tmp_path / "empty.flac").write_bytes(b"")
    (tmp_path / "text.wav").write_text("RIFF but not really\n" * 20)
    (tmp_path / "zeros.aiff").write_bytes(bytes(4096))
    inputs = ["empty.flac", "text.wav", "zeros.aiff", "missing.wav"]
    for name in inputs:
        c = build.check(build.bundled(PLUGIN), tmp_path / name)
        assert c.status == 3, f"{name}: exit {c.status}\n{c.out}{c.err}"


@pytest.mark.parametrize("ext,encode", [(".wav", sox_to("wav")), (".flac", flac_encode), (".ogg", oggenc),
                                        (".opus", opusenc), (".mp3", lame), (".aiff", sox_to("aiff"))],
                         ids=["wav", "flac", "vorbis", "opus", "mp3", "aiff"])
def test_truncated_and_damaged_files_are_refused_or_reported_quietly(build, tmp_path, ext, encode):
    """A cut file is refused or ends in a reported fault, never as a whole
    stream; a damaged one may decode (damage inside PCM samples can't be
    seen). MPEG audio alone declares no length libsndfile tells apart
    from a guess. The checker also catches any word the decoding
    libraries print to standard error."""
    src = synth(tmp_path / "src.wav", seconds=1.5)
    encoded = tmp_path / f"full{ext}"
    encode(src, encoded)
    full_frames = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "full.wav").frames
    data = encoded.read_bytes()
    variants = {f"cut-{n}": data[:n] for n in (20, 200, len(data) // 3, len(data) - 100)}
    for i, at in enumerate((len(data) // 4, len(data) // 2, 100)):
        damaged = bytearray(data)
        for k in range(at, min(at + 300, len(data))):
            damaged[k] = (damaged[k] * 31 + 17 + k) & 0xFF
        variants[f"damaged-{i}"] = bytes(damaged)
    for name, content in variants.items():
        path = tmp_path / f"{name}{ext}"
        path.write_bytes(content)
        # Never the input's own name, which a .wav input has.
        out = tmp_path / f"{name}-copy.wav"
        for want_float in (False, True):
            c = build.check(build.bundled(PLUGIN), path, want_float=want_float, wav=out)
            allowed = (3, 4) if name.startswith("cut-") and ext != ".mp3" else (0, 3, 4)
            assert c.status in allowed, f"{name}: exit {c.status}\n{c.out}{c.err}"
            if c.status == 0 and name.startswith("cut-"):
                assert read_wav(out).frames <= full_frames, name
