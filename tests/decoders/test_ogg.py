"""The Ogg plugin (07-ogg: libvorbisfile and opusfile), on the target under
test, against the reference decoders of the same libraries: oggdec for
Vorbis, opusdec for Opus (at 48 kHz, without dither, as the plugin rounds).
Natively the 16-bit output is theirs byte for byte; the Windows build may
round a sample of Vorbis one step the other way (its floating point is
computed in another order), and the comparison with the native build
itself is in test_windows_output.py. Chained files decode whole."""
import array
import shutil

import pytest

from audio import read_wav, synth, write_wav
from harness import PLUGIN_FAULT, TRAILER, chosen, run_tool

PLUGIN = "07-ogg"

# oggdec writes 5.1 in an order of its own (front left, front right,
# centre, rear right, LFE, rear left, as measured); a WAV without a channel
# mask is read as front left, front right, centre, LFE, rear left, rear
# right. For each WAV position, oggdec's channel. (3 channels are WAV's.)
OGGDEC_5_1_TO_WAV = [0, 1, 2, 4, 5, 3]

def distinct_tones(channels, seconds=1.5):
    tones = []
    for k in range(channels):
        tones += ["sine", 200 + 150 * k]
    return ["synth", seconds, *tones, "gain", "-8"]


LOUD_SQUARE = ["synth", 1, "square", 220, "square", 330, "gain", "-0.1"]

# id: (codec, extension, rate, channels, sox effects or None)
SOURCES = {
    "vorbis-stereo-44k": ("vorbis", ".ogg", 44100, 2, None),
    "vorbis-mono-22k": ("vorbis", ".oga", 22050, 1, None),
    "vorbis-3ch": ("vorbis", ".ogg", 44100, 3, distinct_tones(3)),
    "vorbis-5.1": ("vorbis", ".ogg", 48000, 6, distinct_tones(6)),
    "vorbis-loud": ("vorbis", ".ogg", 44100, 2, LOUD_SQUARE),
    "opus-stereo": ("opus", ".opus", 48000, 2, None),
    "opus-mono-from-16k": ("opus", ".opus", 16000, 1, None),
    "opus-5.1": ("opus", ".opus", 48000, 6, distinct_tones(6)),
    "opus-loud": ("opus", ".opus", 48000, 2, LOUD_SQUARE),
    # The stream decides, not the name.
    "opus-named-ogg": ("opus", ".ogg", 44100, 2, None),
    "vorbis-named-opus": ("vorbis", ".opus", 44100, 2, None),
}


def encode(codec, src, out, serial=None):
    if codec == "vorbis":
        run_tool("oggenc", "-Q", "-q", "4", *(["-s", serial] if serial is not None else []), "-o", out, src)
    else:
        run_tool("opusenc", "--quiet", *(["--serial", serial] if serial is not None else []), src, out)
    return out


@pytest.fixture(scope="module")
def ogg(audio):
    made = {}

    def make(name):
        if name not in made:
            codec, ext, rate, channels, effects = SOURCES[name]
            src = synth(audio / f"ogg-{name}.wav", rate=rate, channels=channels, effects=effects)
            made[name] = encode(codec, src, audio / f"ogg-{name}{ext}")
        return made[name]

    return make


def reference(codec, encoded, ref, want_float=False):
    """The reference decoder's WAV, channels in WAV order."""
    if codec == "vorbis":
        assert not want_float
        run_tool("oggdec", "-Q", "-b", "16", "-o", ref, encoded)
        wav = read_wav(ref)
        order = OGGDEC_5_1_TO_WAV if wav.channels == 6 else None
        if order:
            s = array.array("h", wav.data)
            wav.data = array.array("h", [s[i + k] for i in range(0, len(s), 6) for k in order]).tobytes()
        return wav
    run_tool("opusdec", "--quiet", "--no-dither", "--rate", "48000", *(["--float"] if want_float else []),
             encoded, ref)
    return read_wav(ref)


def largest_difference(a, b):
    assert len(a) == len(b), f"{len(a)} samples against {len(b)}"
    return max((abs(x - y) for x, y in zip(a, b)), default=0)


@pytest.mark.parametrize("name", SOURCES)
def test_16_bit_output_is_the_reference_decoders(build, ogg, tmp_path, name):
    codec, _, rate, channels, _ = SOURCES[name]
    encoded = ogg(name)
    ref = reference(codec, encoded, tmp_path / "ref.wav")
    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "got.wav")
    out_rate = 48000 if codec == "opus" else rate
    assert (got.format_tag, got.channels, got.rate, got.bits) == (1, channels, out_rate, 16)
    assert (ref.channels, ref.rate) == (channels, out_rate)
    assert got.frames == ref.frames
    if build.windows and codec == "vorbis":
        assert largest_difference(got.samples(), ref.samples()) <= 1
    else:
        assert got.data == ref.data


@pytest.mark.parametrize("name", [n for n in SOURCES if SOURCES[n][0] == "opus"])
def test_opus_floats_are_opusdecs_clamped(build, ogg, tmp_path, name):
    encoded = ogg(name)
    ref = reference("opus", encoded, tmp_path / "ref.wav", want_float=True).samples()
    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "got.wav", want_float=True)
    assert (got.format_tag, got.bits) == (3, 32)
    clamped = [min(1.0, max(-1.0, v)) for v in ref]
    assert largest_difference(got.samples(), clamped) <= (1e-6 if build.windows else 0)
    if name == "opus-loud":
        assert max(abs(v) for v in ref) > 1.0, "the loud source should overshoot full scale"


@pytest.mark.parametrize("name", [n for n in SOURCES if SOURCES[n][0] == "vorbis"])
def test_vorbis_floats_round_to_the_16_bit_output(build, ogg, tmp_path, name):
    """oggdec writes no floats; but ov_read rounds the very floats that
    ov_read_float gives, so the floats scaled by 2^15 and rounded are the
    16-bit output, clamped to -1.0..1.0 where the decoder overshoots."""
    encoded = ogg(name)
    ints = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "ints.wav").samples()
    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "floats.wav", want_float=True)
    assert (got.format_tag, got.bits) == (3, 32)
    floats = got.samples()
    assert all(-1.0 <= v <= 1.0 for v in floats)
    rounded = [max(-32768, min(32767, round(v * 32768))) for v in floats]
    assert largest_difference(rounded, ints) <= 1  # a float exactly half way may round either way
    if name == "vorbis-loud":
        assert floats.count(1.0) + floats.count(-1.0) > 0


# ---- chained files ----

def chain(tmp_path, codec, parts):
    """Links encoded one by one (each its own serial number) and joined."""
    links = []
    for i, (rate, channels, seconds) in enumerate(parts):
        src = synth(tmp_path / f"link{i}.wav", rate=rate, channels=channels, seconds=seconds)
        links.append(encode(codec, src, tmp_path / f"link{i}.{codec}", serial=1000 + i))
    joined = tmp_path / f"chained.{'ogg' if codec == 'vorbis' else 'opus'}"
    joined.write_bytes(b"".join(p.read_bytes() for p in links))
    return joined, links


@pytest.mark.parametrize("codec", ["vorbis", "opus"])
def test_chained_links_decode_whole(build, tmp_path, codec):
    rate = 44100 if codec == "vorbis" else 48000
    joined, links = chain(tmp_path, codec, [(rate, 2, 1.0), (rate, 2, 0.5), (rate, 2, 1.5)])
    parts = [build.decode(build.bundled(PLUGIN), link, tmp_path / f"part{i}.wav") for i, link in enumerate(links)]
    got = build.decode(build.bundled(PLUGIN), joined, tmp_path / "got.wav")
    assert got.frames == sum(p.frames for p in parts) == int(3.0 * rate)
    # Every link's samples, in order: each link decodes on its own as it
    # does in the chain.
    assert got.data == b"".join(p.data for p in parts)
    ref = reference(codec, joined, tmp_path / "ref.wav")
    if not (build.windows and codec == "vorbis"):
        assert got.data == ref.data


# A link whose format differs from the first: the fault signal, before any
# of its samples; kadex then reports the plugin fault and leaves no file.
@pytest.mark.parametrize("codec, second", [
    ("vorbis", (22050, 2)),  # another rate
    ("vorbis", (44100, 1)),  # another channel count
    ("opus", (48000, 1)),    # Opus is always 48 kHz: only the channels can differ
    ("opus", (48000, 6)),
], ids=["vorbis-rate", "vorbis-channels", "opus-mono", "opus-5.1"])
def test_chained_link_of_another_format_is_a_fault(build, tmp_path, codec, second):
    first_rate = 44100 if codec == "vorbis" else 48000
    joined, _ = chain(tmp_path, codec, [(first_rate, 2, 0.5), (second[0], second[1], 0.5)])
    status, err = build.run_kadex(joined.name, "out.wav", cwd=tmp_path)
    assert status == 2, err
    assert err.endswith(PLUGIN_FAULT + TRAILER), err
    assert not (tmp_path / "out.wav").exists()


def test_kadex_takes_ogg_oga_and_opus_to_this_plugin(build, ogg, tmp_path):
    for name in ("vorbis-stereo-44k", "vorbis-mono-22k", "opus-stereo", "opus-named-ogg"):
        encoded = ogg(name)
        shutil.copy(encoded, tmp_path / encoded.name.upper())
        status, err = build.run_kadex(encoded.name.upper(), "out.wav", cwd=tmp_path)
        assert status == 0, err
        assert err.startswith(chosen(PLUGIN + build.library_suffix)), err
        direct = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "direct.wav")
        assert read_wav(tmp_path / "out.wav").data == direct.data


def test_unicode_file_name(build, ogg, tmp_path):
    for name in ("vorbis-stereo-44k", "opus-stereo"):
        encoded = ogg(name)
        named = tmp_path / f"månsken-月の歌{encoded.suffix}"
        named.write_bytes(encoded.read_bytes())
        got = build.decode(build.bundled(PLUGIN), named, tmp_path / "got.wav")
        assert got.data == build.decode(build.bundled(PLUGIN), encoded, tmp_path / "direct.wav").data


def test_extensions_and_host_buffer(build, ogg):
    c = build.check(build.bundled(PLUGIN), ogg("vorbis-stereo-44k"))
    assert c.status == 0, c.out
    assert "Extensions: *.ogg;*.oga;*.opus\n" in c.out
    assert "host buffer of 65536 bytes" in c.out, c.out
    # Opus: room for three of its longest packets (120 ms).
    c = build.check(build.bundled(PLUGIN), ogg("opus-stereo"))
    assert c.status == 0, c.out
    assert f"host buffer of {3 * 5760 * 4} bytes" in c.out, c.out


def test_refuses_what_is_neither_vorbis_nor_opus(build, tmp_path):
    src = synth(tmp_path / "src.wav", seconds=0.3)
    run_tool("flac", "-s", "-f", "--ogg", "-o", tmp_path / "ogg-flac.ogg", src)
    run_tool("flac", "-s", "-f", "-o", tmp_path / "native.flac", src)
    opus = encode("opus", src, tmp_path / "good.opus").read_bytes()
    inputs = {
        "empty.ogg": b"",
        "text.ogg": b"this is no Ogg stream\n" * 50,
        "flac-in-ogg.ogg": (tmp_path / "ogg-flac.ogg").read_bytes(),
        "flac-named-ogg.oga": (tmp_path / "native.flac").read_bytes(),
        # The first page alone: the codec is known, its headers are not all there.
        "opus-head-only.opus": opus[:47],
    }
    for name, content in inputs.items():
        (tmp_path / name).write_bytes(content)
    (tmp_path / "folder.ogg").mkdir()
    write_wav(tmp_path / "wav-named.opus", 2, 48000, 16, bytes(4800))
    for name in [*inputs, "folder.ogg", "missing.ogg", "wav-named.opus"]:
        for want_float in (False, True):
            c = build.check(build.bundled(PLUGIN), tmp_path / name, want_float=want_float)
            assert c.status == 3, f"{name}: exit {c.status}\n{c.out}{c.err}"
