"""The Ogg plugin (07-ogg: libavcodec's Vorbis decoder, opusfile, libFLAC,
libspeex), on the target under test, against the reference decoders:
oggdec (libvorbis) for Vorbis, opusdec for Opus (at 48 kHz, without dither,
as the plugin rounds), speexdec for Speex; Ogg FLAC against the samples
that went in. Opus and Speex are theirs byte for byte natively. Vorbis
comes from another decoder than libvorbis: the same number of frames as
oggdec, every 16-bit sample within one step of oggdec's (the two compute
the same transform in another order), its floats within a small tolerance
of libvorbis's own (ov_read_float, through Debian's libvorbisfile); the
comparison of the Windows build with the native one is in
test_windows_output.py. Chained files decode whole, the same file twice
too, each link trimmed by its granule positions as oggdec trims it."""
import array
import ctypes
import ctypes.util
import math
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
    if codec == "vorbis":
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


# Vorbis order to WAV order, for each WAV position the Vorbis channel, by
# channel count (up to two, and four, the same).
VORBIS_TO_WAV = {3: [0, 2, 1], 5: [0, 2, 1, 3, 4], 6: [0, 2, 1, 5, 3, 4]}


class VorbisInfo(ctypes.Structure):
    _fields_ = [("version", ctypes.c_int), ("channels", ctypes.c_int), ("rate", ctypes.c_long)]


def libvorbis_floats(path):
    """The floats libvorbis itself decodes (ov_read_float, through Debian's
    libvorbisfile), interleaved in WAV order."""
    lib = ctypes.CDLL(ctypes.util.find_library("vorbisfile"))
    lib.ov_info.restype = ctypes.POINTER(VorbisInfo)
    vf = ctypes.create_string_buffer(16384)  # more than an OggVorbis_File
    assert lib.ov_fopen(str(path).encode(), vf) == 0
    try:
        channels = lib.ov_info(vf, -1).contents.channels
        order = VORBIS_TO_WAV.get(channels, list(range(channels)))
        pcm = ctypes.POINTER(ctypes.POINTER(ctypes.c_float))()
        link = ctypes.c_int()
        out = []
        while (got := lib.ov_read_float(vf, ctypes.byref(pcm), 4096, ctypes.byref(link))) > 0:
            out += [pcm[order[k]][i] for i in range(got) for k in range(channels)]
        assert got == 0, got
        return out
    finally:
        lib.ov_clear(vf)


@pytest.mark.parametrize("name", [n for n in SOURCES if SOURCES[n][0] == "vorbis"])
def test_vorbis_floats_are_libvorbiss(build, ogg, tmp_path, name):
    """The floats within 2^-18 (a quarter of a 16-bit step) of libvorbis's,
    clamped to -1.0..1.0 as the plugin clamps them (natively at most 1e-6
    apart, as measured)."""
    encoded = ogg(name)
    ref = [min(1.0, max(-1.0, v)) for v in libvorbis_floats(encoded)]
    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "floats.wav", want_float=True).samples()
    assert largest_difference(got, ref) <= 2 ** -18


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
    if codec == "vorbis":
        assert got.frames == ref.frames
        assert largest_difference(got.samples(), ref.samples()) <= 1
    else:
        assert got.data == ref.data


def test_loud_opus_chain_clips_across_links_as_opusdec(build, tmp_path):
    """The soft clip's state runs on from one link into the next, as
    opusdec clips a chain: a loud link's last clip shapes the next link's
    first samples. 1.01 s: the first link ends part way through a
    full-scale half period, its clip still running."""
    src = synth(tmp_path / "loud.wav", rate=48000, channels=2, effects=["synth", 1.01, "square", 220, "sine", 3000])
    links = [encode("opus", src, tmp_path / f"loud{i}.opus", serial=2000 + i) for i in range(2)]
    joined = tmp_path / "loud-chain.opus"
    joined.write_bytes(b"".join(p.read_bytes() for p in links))
    got = build.decode(build.bundled(PLUGIN), joined, tmp_path / "got.wav")
    ref = reference("opus", joined, tmp_path / "ref.wav")
    assert got.data == ref.data


def with_granules(data, change):
    """`data` with the granule position of each page of audio (not 0, as the
    headers' is, nor -1) made `change(position, ends_stream)`, the pages'
    checksums set anew."""
    out = bytearray()
    at = 0
    while at < len(data):
        end = ogg_page_end(data, at)
        page = bytearray(data[at:end])
        position = int.from_bytes(page[6:14], "little", signed=True)
        if position not in (0, -1):
            page[6:14] = change(position, bool(page[5] & 0x04)).to_bytes(8, "little", signed=True)
            page[22:26] = bytes(4)
            page[22:26] = ogg_crc(page).to_bytes(4, "little")
        out += page
        at = end
    return bytes(out)


# id: (the change to every link's granule positions, whether it trims).
# libvorbis trims a stream whose first position is less than the samples
# decoded up to it (cut out of a longer one) at the start of the packet
# that carries it, one whose last position is less than the samples at
# the end of its last packet; a stream that starts at a later position
# keeps every sample.
GRANULES = {
    "starts later": (lambda g, last: g + 3 * 44100, False),
    "trimmed at the start": (lambda g, last: g - 300, True),
    "trimmed at the start past a packet": (lambda g, last: g - 6000, True),
    "trimmed at the end": (lambda g, last: g - 700 if last else g, True),
    "trimmed at the end past a packet": (lambda g, last: g - 6000 if last else g, True),
}


@pytest.mark.parametrize("links", [1, 2], ids=["alone", "chained"])
@pytest.mark.parametrize("how", GRANULES)
def test_vorbis_frames_are_oggdecs_as_granules_trim(build, tmp_path, how, links):
    """As many frames as oggdec gives, each within one step of its sample,
    a link alone and every link of a chain trimmed by its own positions."""
    change, trims = GRANULES[how]
    joined, parts = chain(tmp_path, "vorbis", [(44100, 2, 1.0), (44100, 2, 1.5)][:links])
    untouched = reference("vorbis", joined, tmp_path / "untouched.wav")
    changed = tmp_path / "changed.ogg"
    changed.write_bytes(b"".join(with_granules(p.read_bytes(), change) for p in parts))
    ref = reference("vorbis", changed, tmp_path / "ref.wav")
    assert (ref.frames < untouched.frames) == trims
    got = build.decode(build.bundled(PLUGIN), changed, tmp_path / "got.wav")
    assert got.frames == ref.frames
    assert largest_difference(got.samples(), ref.samples()) <= 1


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
    assert "Extensions: *.ogg;*.oga;*.opus;*.spx\n" in c.out
    assert "host buffer of 65536 bytes" in c.out, c.out
    # Opus: room for three of its longest packets (120 ms).
    c = build.check(build.bundled(PLUGIN), ogg("opus-stereo"))
    assert c.status == 0, c.out
    assert f"host buffer of {3 * 5760 * 4} bytes" in c.out, c.out


def test_flac_in_plugin_blocks_speex_in_64_kib(build, tmp_path):
    src = synth(tmp_path / "src.wav", seconds=0.5)
    run_tool("flac", "-s", "-f", "--ogg", "-o", tmp_path / "in.oga", src)
    c = build.check(build.bundled(PLUGIN), tmp_path / "in.oga")
    assert c.status == 0 and "plugin blocks" in c.out, c.out
    # Whole stereo 16-bit frames.
    c = build.check(build.bundled(PLUGIN), run_speexenc(src, tmp_path / "in.spx", "--stereo"))
    assert c.status == 0 and "host buffer of 65536 bytes" in c.out, c.out


def test_refuses_what_is_no_ogg_stream_it_decodes(build, tmp_path):
    src = synth(tmp_path / "src.wav", seconds=0.3)
    run_tool("flac", "-s", "-f", "-o", tmp_path / "native.flac", src)
    opus = encode("opus", src, tmp_path / "good.opus").read_bytes()
    speex = run_speexenc(src, tmp_path / "good.spx").read_bytes()
    inputs = {
        "empty.ogg": b"",
        "text.ogg": b"this is no Ogg stream\n" * 50,
        "flac-named-ogg.oga": (tmp_path / "native.flac").read_bytes(),
        # The Speex header page alone, and its header cut short.
        "speex-head-only.spx": speex[:ogg_page_end(speex, 0)],
        "speex-head-cut.spx": speex[:60],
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


# ---- FLAC in Ogg ----

def ogg_page_end(data, at):
    segments = data[at + 26]
    return at + 27 + segments + sum(data[at + 27:at + 27 + segments])


# id: (extension, rate, channels, bits, sox effects or None)
OGG_FLAC = {
    "16-bit-stereo": (".oga", 44100, 2, 16, None),
    "24-bit-5.1": (".ogg", 48000, 6, 24, distinct_tones(6)),
    "8-bit-mono": (".oga", 22050, 1, 8, None),
}


@pytest.mark.parametrize("want_float", [False, True], ids=["int", "float"])
@pytest.mark.parametrize("name", OGG_FLAC)
def test_ogg_flac_gives_the_samples_that_went_in(build, tmp_path, name, want_float):
    ext, rate, channels, bits, effects = OGG_FLAC[name]
    src = synth(tmp_path / "src.wav", rate=rate, channels=channels, bits=bits, effects=effects,
                encoding="unsigned-integer" if bits == 8 else "signed-integer")
    encoded = tmp_path / f"in{ext}"
    run_tool("flac", "-s", "-f", "--ogg", "-o", encoded, src)
    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "got.wav", want_float=want_float)
    want = read_wav(src)
    assert (got.channels, got.rate) == (channels, rate)
    if want_float:
        assert (got.format_tag, got.bits) == (3, 32)
        assert [round(v * 2 ** (bits - 1)) for v in got.samples()] == want.samples()
    else:
        # The stream's own depth: 8-bit unsigned, 24-bit packed.
        assert (got.format_tag, got.bits) == (1, bits)
        assert got.data == want.data


def test_ogg_flac_beside_video_gives_the_samples_that_went_in(build, tmp_path):
    """The video's stream comes first in the file; the FLAC one is found
    by its own serial number."""
    src = synth(tmp_path / "src.wav")
    run_tool("flac", "-s", "-f", "--ogg", "-o", tmp_path / "audio.oga", src)
    run_tool("ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1.5",
             "-i", tmp_path / "audio.oga", "-c:v", "libtheora", "-c:a", "copy", tmp_path / "video.ogg")
    got = build.decode(build.bundled(PLUGIN), tmp_path / "video.ogg", tmp_path / "got.wav")
    assert got.data == read_wav(src).data


@pytest.mark.parametrize("links", [1, 2], ids=["alone", "the file twice"])
def test_vorbis_beside_video_is_oggdecs(build, tmp_path, links):
    """The video's stream comes first in each link; the Vorbis one is found
    by its codec, in each link of a chain too (the same file twice: the
    same serial numbers again)."""
    src = synth(tmp_path / "src.wav")
    encode("vorbis", src, tmp_path / "audio.ogg")
    run_tool("ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1.5",
             "-i", tmp_path / "audio.ogg", "-map", "0:v", "-map", "1:a", "-c:v", "libtheora", "-c:a", "copy",
             tmp_path / "video.ogg")
    joined = tmp_path / "joined.ogg"
    joined.write_bytes((tmp_path / "video.ogg").read_bytes() * links)
    ref = reference("vorbis", joined, tmp_path / "ref.wav")
    got = build.decode(build.bundled(PLUGIN), joined, tmp_path / "got.wav")
    assert got.frames == ref.frames == links * read_wav(src).frames
    assert largest_difference(got.samples(), ref.samples()) <= 1


# ---- Speex ----

def run_speexenc(src, out, *options):
    run_tool("speexenc", "--quiet", *options, src, out)
    return out


# id: (extension, rate, channels, speexenc options)
SPEEX = {
    "narrowband-mono": (".spx", 8000, 1, ["-n"]),
    "wideband-mono": (".ogg", 16000, 1, ["-w"]),
    "ultra-wideband-stereo": (".spx", 32000, 2, ["-u", "--stereo"]),
    "wideband-stereo-from-44k": (".spx", 44100, 2, ["--stereo"]),
    "vbr-three-frames-a-packet": (".spx", 16000, 1, ["--vbr", "--nframes", "3"]),
}


@pytest.fixture(scope="module")
def speex(audio):
    made = {}

    def make(name):
        if name not in made:
            ext, rate, channels, options = SPEEX[name]
            src = synth(audio / f"speex-{name}.wav", rate=rate, channels=channels)
            made[name] = run_speexenc(src, audio / f"speex-{name}{ext}", *options)
        return made[name]

    return make


@pytest.mark.parametrize("name", SPEEX)
def test_speex_is_speexdecs(build, speex, tmp_path, name):
    encoded = speex(name)
    run_tool("speexdec", "--quiet", encoded, tmp_path / "ref.wav")
    ref = read_wav(tmp_path / "ref.wav")
    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "got.wav")
    assert (got.format_tag, got.bits) == (1, 16)
    assert (got.channels, got.rate) == (ref.channels, ref.rate) == (SPEEX[name][2], ref.rate)
    assert got.frames == ref.frames > 0
    assert got.data == ref.data


@pytest.mark.parametrize("name", SPEEX)
def test_speex_floats_round_to_the_16_bit_output(build, speex, tmp_path, name):
    """The floats over 32768 are the samples the 16 bits round; the 16-bit
    stereo rounds its mono signal before the balance spreads it to the two
    sides, which can double that half step: two steps apart at most."""
    encoded = speex(name)
    ints = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "ints.wav").samples()
    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "floats.wav", want_float=True)
    assert (got.format_tag, got.bits) == (3, 32)
    # Rounded as the library rounds, half way up.
    rounded = [max(-32768, min(32767, math.floor(v * 32768 + 0.5))) for v in got.samples()]
    assert largest_difference(rounded, ints) <= (2 if SPEEX[name][2] == 2 else 0)


# ---- the same file twice ----

def without_page(data, index):
    """`data` without its page `index` (negative from the end)."""
    starts = [0]
    while starts[-1] < len(data):
        starts.append(ogg_page_end(data, starts[-1]))
    at, end = starts[:-1][index], starts[1:][index]
    return data[:at] + data[end:]


# The same file twice: two links under one serial number. Both decode
# whole, each as it does alone; a page missing inside a link, or the end of
# the first, is still a hole.
TWICE = {
    "whole": lambda a: a + a,
    "three times": lambda a: a + a + a,
    "a page of the second missing": lambda a: a + without_page(a, 4),
    "the first's last page missing": lambda a: without_page(a, -1) + a,
}


@pytest.mark.parametrize("codec", ["vorbis", "opus"])
@pytest.mark.parametrize("how", TWICE)
def test_same_file_twice(build, tmp_path, codec, how):
    src = synth(tmp_path / "src.wav", seconds=2.0)
    one = encode(codec, src, tmp_path / f"one.{codec}")
    joined = tmp_path / f"joined.{codec}"
    joined.write_bytes(TWICE[how](one.read_bytes()))
    single = build.decode(build.bundled(PLUGIN), one, tmp_path / "single.wav")
    if how in ("whole", "three times"):
        got = build.decode(build.bundled(PLUGIN), joined, tmp_path / "got.wav")
        assert got.data == single.data * (3 if how == "three times" else 2)
        return
    c = build.check(build.bundled(PLUGIN), joined)
    assert c.status == 4, c.out + c.err


# ---- Opus in the channel mappings opusfile leaves out ----

# id: (channel mapping family, channels). Family 2 is ambisonics ((n+1)^2
# channels, two more of stereo beside); 255 says nothing of the channels.
# opusdec refuses both; the reference is Debian's ffmpeg decoding on
# libopus (-c:a libopus), which gives libopus's own 16 bits and floats.
MAPPINGS = {
    "ambisonics-first-order": (2, 4),
    "ambisonics-second-order": (2, 9),
    # (ffmpeg puts 6 channels in an order of its own, as if they were 5.1.)
    "second-order-with-stereo": (2, 11),
    "family-255-four": (255, 4),
    "family-255-eleven": (255, 11),
}


def encode_mapping(src, out, family):
    run_tool("ffmpeg", "-v", "error", "-nostdin", "-y", "-i", src, "-c:a", "libopus", "-mapping_family", str(family),
             out)
    return out


def libopus_reference(encoded, ref, want_float):
    fmt = ["-request_sample_fmt", "flt"] if want_float else []
    run_tool("ffmpeg", "-v", "error", "-nostdin", "-y", "-c:a", "libopus", *fmt, "-i", encoded, "-f", "wav", "-c:a",
             "pcm_f32le" if want_float else "pcm_s16le", ref)
    return read_wav(ref)


@pytest.mark.parametrize("want_float", [False, True], ids=["int", "float"])
@pytest.mark.parametrize("name", MAPPINGS)
def test_opus_mapping_is_libopus_decoding(build, tmp_path, name, want_float):
    family, channels = MAPPINGS[name]
    src = synth(tmp_path / "src.wav", rate=48000, channels=channels, effects=distinct_tones(channels))
    encoded = encode_mapping(src, tmp_path / "in.opus", family)
    assert read_bytes_at(encoded, 28 + 18) == family, "the encoder should write the mapping asked for"
    ref = libopus_reference(encoded, tmp_path / "ref.wav", want_float)
    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "got.wav", want_float=want_float)
    assert (got.format_tag, got.channels, got.rate, got.bits) == ((3, channels, 48000, 32) if want_float
                                                                  else (1, channels, 48000, 16))
    assert got.frames == ref.frames == int(1.5 * 48000)
    if want_float:
        clamped = [min(1.0, max(-1.0, v)) for v in ref.samples()]
        assert largest_difference(got.samples(), clamped) <= (1e-6 if build.windows else 0)
    else:
        assert got.data == ref.data


def read_bytes_at(path, at):
    return path.read_bytes()[at]


@pytest.mark.parametrize("how", ["chained", "second link of other channels", "cut", "a page left out"])
def test_opus_mapping_links_and_damage(build, tmp_path, how):
    links = []
    for i, channels in enumerate([4, 11 if how == "second link of other channels" else 4]):
        src = synth(tmp_path / f"src{i}.wav", rate=48000, channels=channels, seconds=1.0)
        links.append(encode_mapping(src, tmp_path / f"link{i}.opus", 255))
    one = links[0].read_bytes()
    data = {
        "chained": one + links[1].read_bytes(),
        "second link of other channels": one + links[1].read_bytes(),
        "cut": one[:len(one) * 9 // 10],
        "a page left out": without_page(one, 3),
    }[how]
    (tmp_path / "in.opus").write_bytes(data)
    if how == "chained":
        parts = [build.decode(build.bundled(PLUGIN), link, tmp_path / f"part{i}.wav") for i, link in enumerate(links)]
        got = build.decode(build.bundled(PLUGIN), tmp_path / "in.opus", tmp_path / "got.wav")
        assert got.data == parts[0].data + parts[1].data
        return
    c = build.check(build.bundled(PLUGIN), tmp_path / "in.opus")
    assert c.status == 4, c.out + c.err


# ---- packets the decoder rejects, in pages whose checksums hold ----

def ogg_crc(data):
    crc = 0
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = (crc << 1) ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1
        crc &= 0xFFFFFFFF
    return crc


def with_packet_start(data, first_bytes):
    """`data` with the first packet of a page in its second half, one that
    starts on that page, beginning with `first_bytes`, the page's checksum
    set anew: only the decoder can tell."""
    at = 0
    while at < len(data):
        end = ogg_page_end(data, at)
        if at >= len(data) // 2 and not data[at + 5] & 0x01:
            break
        at = end
    page = bytearray(data[at:end])
    body = 27 + page[26]
    page[body:body + len(first_bytes)] = first_bytes
    page[22:26] = bytes(4)
    page[22:26] = ogg_crc(page).to_bytes(4, "little")
    return data[:at] + bytes(page) + data[end:]


# id: (how the file is made, the first bytes of a packet its decoder rejects)
REJECTED = {
    # A narrowband frame of sub-mode 9, which doesn't exist.
    "speex": (lambda src, out: run_speexenc(src, out, "-n"), b"\x48"),
    # Code 3 framing that counts no frames.
    "opus-family-255": (lambda src, out: encode_mapping(src, out, 255), b"\x03\x00"),
    # The flag of a header packet, on an audio packet that names no header.
    "vorbis": (lambda src, out: encode("vorbis", src, out), b"\xff"),
}


@pytest.mark.parametrize("name", REJECTED)
def test_packet_the_decoder_rejects_is_a_fault(build, tmp_path, name):
    make, first_bytes = REJECTED[name]
    src = synth(tmp_path / "src.wav", rate=8000 if name == "speex" else 48000, seconds=3.0)
    good = make(src, tmp_path / "good.ogg")
    assert build.check(build.bundled(PLUGIN), good).status == 0
    (tmp_path / "bad.ogg").write_bytes(with_packet_start(good.read_bytes(), first_bytes))
    c = build.check(build.bundled(PLUGIN), tmp_path / "bad.ogg")
    assert c.status == 4, c.out + c.err
