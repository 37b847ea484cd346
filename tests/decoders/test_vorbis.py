"""The stb_vorbis plugin (20-vorbis), on the target under test, against
oggdec or ffmpeg (integers) and ffmpeg (floats) on the same files."""

import pytest

from audio import max_error, read_wav, synth
from harness import run_tool

PLUGIN = "20-vorbis"

# Lossy: a couple of least significant bits of rounding difference between
# decoders, no more. A float is off by far less than one 16-bit step.
INT_TOLERANCE = 2
FLOAT_TOLERANCE = 1e-4

def distinct_tones(channels, seconds=1.5):
    """A different tone on every channel, so that a channel out of place
    shows as a large error."""
    tones = []
    for k in range(channels):
        tones += ["sine", 200 + 150 * k]
    return ["synth", seconds, *tones, "gain", "-8"]


SOURCES = {
    # name: (rate, channels, sox effects or None for the standard signal)
    "stereo-44k": (44100, 2, None),
    "mono-22k": (22050, 1, None),
    # Vorbis keeps these in its own channel order; WAV wants speaker order.
    "three-channels-44k": (44100, 3, distinct_tones(3)),
    "six-channels-48k": (48000, 6, distinct_tones(6)),
    "eight-channels-48k": (48000, 8, distinct_tones(8)),
    # A full-scale square wave: the decoder overshoots past full scale,
    # which must clip, not wrap, and stay within -1.0..1.0 as floats.
    "loud-square": (44100, 2, ["synth", 1.5, "square", 220, "square", 330, "gain", "-0.1"]),
}


@pytest.fixture(scope="module")
def ogg(audio):
    made = {}

    def make(name):
        if name not in made:
            rate, channels, effects = SOURCES[name]
            src = synth(audio / f"vorbis-{name}.wav", rate=rate, channels=channels, effects=effects)
            out = audio / f"vorbis-{name}.ogg"
            run_tool("oggenc", "-Q", "-q", "4", "-o", out, src)
            made[name] = out
        return made[name]

    return make


def integer_reference(src, ref, channels):
    """oggdec for mono and stereo; ffmpeg past two channels, where oggdec
    puts them into the wrong WAV order."""
    if channels <= 2:
        run_tool("oggdec", "-Q", "-b", "16", "-o", ref, src)
    else:
        run_tool("ffmpeg", "-v", "error", "-y", "-i", src, "-c:a", "pcm_s16le", "-f", "wav", ref)
    return read_wav(ref)


@pytest.mark.parametrize("name", SOURCES)
def test_integer_output_matches_reference_decoder(build, ogg, tmp_path, name):
    rate, channels, _ = SOURCES[name]
    src = ogg(name)
    ref_wav = integer_reference(src, tmp_path / "ref.wav", channels)

    got = build.decode(build.bundled(PLUGIN), src, tmp_path / "got.wav")
    assert (got.format_tag, got.channels, got.rate, got.bits) == (1, channels, rate, 16)
    assert got.block_align == 2 * channels
    assert got.frames == ref_wav.frames
    assert max_error(got.samples(), ref_wav.samples()) <= INT_TOLERANCE


@pytest.mark.parametrize("name", SOURCES)
def test_float_output_matches_ffmpeg_and_stays_in_range(build, ogg, tmp_path, name):
    rate, channels, _ = SOURCES[name]
    src = ogg(name)
    ref = tmp_path / "ref.wav"
    run_tool("ffmpeg", "-v", "error", "-y", "-i", src, "-c:a", "pcm_f32le", "-f", "wav", ref)
    ref_samples = read_wav(ref).samples()

    got = build.decode(build.bundled(PLUGIN), src, tmp_path / "got.wav", want_float=True)
    assert (got.format_tag, got.channels, got.rate, got.bits) == (3, channels, rate, 32)
    samples = got.samples()
    assert all(-1.0 <= v <= 1.0 for v in samples)
    # The reference is not clamped; compare with it clamped as the plugin must.
    clamped = [min(1.0, max(-1.0, v)) for v in ref_samples]
    assert max_error(samples, clamped) <= FLOAT_TOLERANCE
    if name == "loud-square":
        assert any(abs(v) > 1.0 for v in ref_samples), "the loud source should overshoot full scale"


def test_unicode_file_name(build, ogg, tmp_path):
    src = tmp_path / "månsken-月の歌.oga"
    src.write_bytes(ogg("stereo-44k").read_bytes())
    got = build.decode(build.bundled(PLUGIN), src, tmp_path / "got.wav")
    assert got.frames > 0


def not_vorbis_inputs(audio):
    flac = synth(audio / "not-vorbis.wav")
    run_tool("flac", "-s", "-f", "-o", audio / "not-vorbis.flac", flac)
    run_tool("opusenc", "--quiet", flac, audio / "opus-in-ogg.ogg")
    (audio / "empty.ogg").write_bytes(b"")
    (audio / "text.ogg").write_text("ktone 1\nthis is no Ogg stream\n")
    (audio / "flac-named.ogg").write_bytes((audio / "not-vorbis.flac").read_bytes())
    return {
        "empty": audio / "empty.ogg",
        "text": audio / "text.ogg",
        "flac-named-ogg": audio / "flac-named.ogg",
        "opus-in-ogg": audio / "opus-in-ogg.ogg",
        "missing": audio / "no-such-file.ogg",
    }


def test_refuses_what_is_not_ogg_vorbis(build, audio):
    for name, path in not_vorbis_inputs(audio).items():
        c = build.check(build.bundled(PLUGIN), path)
        assert c.status == 3, f"{name}: exit {c.status}\n{c.out}{c.err}"
        assert "Open returned 0" in c.out, name


def test_truncated_file_is_refused_or_reported_at_the_cut(build, ogg, tmp_path):
    full_path = ogg("stereo-44k")
    full = build.decode(build.bundled(PLUGIN), full_path, tmp_path / "full.wav").samples()
    data = full_path.read_bytes()
    pages = page_ends(data)
    # In the headers (the first pages), in the audio pages, and exactly at
    # a page boundary, where the pages left are whole but the last one
    # doesn't end the stream.
    for cut in (30, 4000, len(data) // 3, len(data) // 2, len(data) - 500, pages[-2]):
        part = tmp_path / f"cut-{cut}.ogg"
        part.write_bytes(data[:cut])
        out = tmp_path / f"cut-{cut}.wav"
        c = build.check(build.bundled(PLUGIN), part, wav=out)
        assert c.status in (3, 4), f"cut at {cut}: exit {c.status}\n{c.out}{c.err}"
        if c.status == 4:
            got = read_wav(out).samples()
            assert len(got) < len(full), f"cut at {cut} decoded the whole stream"
            # What came before the fault is the start of the stream; the
            # last frame before the cut may be shortened by the missing
            # overlap.
            assert got[:max(0, len(got) - 4096)] == full[:max(0, len(got) - 4096)]
    assert len(data) - 500 > 4000 and pages[-2] > 4000


def page_ends(data):
    """The offsets at which the Ogg pages of `data` end."""
    ends, at = [], 0
    while at + 27 <= len(data) and data[at:at + 4] == b"OggS":
        segments = data[at + 26]
        at += 27 + segments + sum(data[at + 27:at + 27 + segments])
        ends.append(at)
    assert ends and ends[-1] == len(data)
    return ends


def test_damaged_stream_never_breaks_the_protocol(build, ogg, tmp_path):
    """Bytes overwritten in the middle: decoding may stop early or go on
    with glitches, but every rule holds and nothing crashes."""
    data = bytearray(ogg("stereo-44k").read_bytes())
    for i, (start, length) in enumerate([(len(data) // 4, 64), (len(data) // 2, 1), (5000, 2000), (200, 40)]):
        damaged = bytearray(data)
        for k in range(start, min(start + length, len(damaged))):
            damaged[k] = (damaged[k] * 31 + 17 + k) & 0xFF
        path = tmp_path / f"damaged-{i}.ogg"
        path.write_bytes(bytes(damaged))
        for want_float in (False, True):
            c = build.check(build.bundled(PLUGIN), path, want_float=want_float)
            assert c.status in (0, 3, 4), f"damage {i}: exit {c.status}\n{c.out}{c.err}"
