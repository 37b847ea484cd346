"""The libsndfile plugin (10-sndfile, native only), for the formats 30-ffmpeg
can't read: every extension it lists decodes a real file of that format,
sample for sample as the PCM it was made from, at its own depth. The plugin
loads libsndfile only to open a file."""
import array
import math
import re
import struct

import pytest

from audio import max_error, read_wav, synth
from harness import run_tool

PLUGIN = "10-sndfile"


def sox_to(sox_type, *args):
    """A maker that converts the source with sox into the given file type."""
    def make(src, out):
        run_tool("sox", "-R", src, *args, "-t", sox_type, out)
    return make


# Lossless rows: the decoded samples must equal the source's.
#   id: (extension, source (bits, encoding, channels, rate), maker, Bits out)
LOSSLESS = {
    "paf-24": (".paf", (24, "signed-integer", 2, 44100), sox_to("paf"), 24),
    "paf-16": (".paf", (16, "signed-integer", 1, 22050), sox_to("paf"), 16),
    "paf-8": (".paf", (8, "unsigned-integer", 1, 22050), sox_to("paf"), 8),
    "htk-16": (".htk", (16, "signed-integer", 1, 16000), sox_to("htk"), 16),
    "mat5-16": (".mat", (16, "signed-integer", 2, 44100), sox_to("mat5"), 16),
    "mat5-32": (".mat", (32, "signed-integer", 2, 48000), sox_to("mat5"), 32),
    "mat5-float": (".mat", (32, "floating-point", 2, 48000), sox_to("mat5"), -32),
    "mat4-16": (".mat", (16, "signed-integer", 2, 44100), sox_to("mat4"), 16),
    "xi-16": (".xi", (16, "signed-integer", 1, 44100), sox_to("xi"), 16),
    "sf-16": (".sf", (16, "signed-integer", 2, 44100), sox_to("ircam"), 16),
    "sf-float": (".sf", (32, "floating-point", 1, 44100), sox_to("ircam"), -32),
}
# 30-ffmpeg reads 16-bit PAF but refuses 24-bit, and none of HTK, MAT and
# XI. It reads IRCAM, but kadex never hands it a ".sf" file: 25-openmpt's
# "*.sfx" holds that extension.

# Companded sources: 16-bit out, equal to what sox decodes.
COMPANDED = {
    "sf-alaw": (".sf", (1, 8000), sox_to("ircam", "-e", "a-law")),
    "sf-ulaw": (".sf", (2, 8000), sox_to("ircam", "-e", "u-law")),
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


@pytest.mark.parametrize("row", ["paf-16", "paf-24", "mat5-32", "paf-8"])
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


def ircam_float(path, channels, rate, samples):
    """An IRCAM file of 32-bit floats, written here since sox clips floats
    to full scale: the little-endian magic, the rate as a float, the
    channels, the sample format (4: float), and the header padded to 1024
    bytes."""
    head = struct.pack("<IfII", 0x0001A364, float(rate), channels, 4)
    path.write_bytes(head + bytes(1024 - len(head)) + samples.tobytes())
    return path


def test_float_source_beyond_full_scale_is_clamped(build, tmp_path):
    values = [2.5 * math.sin(i * 0.05 + c) for i in range(4000) for c in (0, 1)]
    values[10] = float("inf")
    values[11] = float("-inf")
    values[12] = float("nan")  # no value at all: silence
    stored = array.array("f", values)
    src = ircam_float(tmp_path / "loud.sf", 2, 44100, stored)
    expected = [0.0 if math.isnan(v) else min(1.0, max(-1.0, v)) for v in stored]
    for want_float in (False, True):
        got = build.decode(build.bundled(PLUGIN), src, tmp_path / "got.wav", want_float=want_float)
        assert (got.format_tag, got.bits, got.frames) == (3, 32, 4000)
        assert got.samples() == expected


@pytest.mark.parametrize("row", COMPANDED)
def test_companded_sources_match_sox(build, tmp_path, row):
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


def listed_extensions(build, tmp_path):
    probe = tmp_path / "probe.sf"
    run_tool("sox", "-n", "-r", "8000", "-t", "ircam", probe, "synth", "0.1", "sine", "440")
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
    assert exts == {row[0] for table in (LOSSLESS, COMPANDED) for row in table.values()}


def test_extensions_are_none_another_bundled_plugin_serves(build, tmp_path):
    """kadex matches an extension as a substring of a list: no extension
    another bundled plugin lists may hold one of this plugin's, or sit in
    its list, except the module plugin's "*.sfx" and "*.sfx2", which
    10-sndfile comes ahead of."""
    own = [e[1:] for e in listed_extensions(build, tmp_path).split(";")]
    probe = tmp_path / "probe.sf"
    for name in build.plugins():
        if name.startswith(PLUGIN):
            continue
        other = build.plugin_dir / name
        c = build.check(other, probe)
        line = next(l for l in c.out.splitlines() if l.startswith("Extensions: "))
        for theirs in line[len("Extensions: "):].split(";"):
            theirs = theirs.lstrip("*").lower()
            clashes = [e for e in own if e in theirs or theirs in e]
            assert not clashes or (name.startswith("25-openmpt") and theirs in (".sfx", ".sfx2")), (other.name, theirs)


def test_walk_past_the_plugin_loads_no_libsndfile(build, tmp_path):
    """libsndfile and its codec libraries are loaded to open a file, not
    with the plugin: the plugin needs the C library and the loader alone."""
    dynamic = run_tool("readelf", "-d", "-W", build.bundled(PLUGIN)).stdout.decode()
    needed = {l.split("[", 1)[1].rstrip("]") for l in dynamic.splitlines() if "(NEEDED)" in l}
    # The sanitizer build links the sanitizers and the C++ runtime shared.
    runtime = ("libasan.", "libubsan.", "libstdc++.", "libgcc_s.") if build.sanitized else ()
    assert {n for n in needed if not n.startswith(runtime)} <= {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}, \
        needed


def test_plugin_owns_its_blocks(build, tmp_path):
    src = tmp_path / "src.sf"
    run_tool("sox", "-n", "-r", "8000", "-t", "ircam", src, "synth", "0.2", "sine", "440")
    c = build.check(build.bundled(PLUGIN), src)
    assert c.status == 0 and "plugin blocks" in c.out, c.out


def test_unicode_file_name(build, tmp_path):
    src = source_signal(tmp_path / "src.wav", 24, "signed-integer", 2, 48000)
    named = tmp_path / "Grüße-テスト-\U0001F3B5.paf"
    sox_to("paf")(src, named)
    got = build.decode(build.bundled(PLUGIN), named, tmp_path / "got.wav")
    assert got.samples() == read_wav(src).samples()


def test_refuses_what_it_cannot_read(build, tmp_path):
    (tmp_path / "empty.paf").write_bytes(b"")
    (tmp_path / "text.mat").write_text("MATLAB but not really\n" * 20)
    (tmp_path / "zeros.sf").write_bytes(bytes(4096))
    inputs = ["empty.paf", "text.mat", "zeros.sf", "missing.htk"]
    for name in inputs:
        c = build.check(build.bundled(PLUGIN), tmp_path / name)
        assert c.status == 3, f"{name}: exit {c.status}\n{c.out}{c.err}"


@pytest.mark.parametrize("ext,encode", [(".paf", sox_to("paf")), (".mat", sox_to("mat5")), (".sf", sox_to("ircam")),
                                        (".htk", sox_to("htk", "-c", "1"))],
                         ids=["paf", "mat", "sf", "htk"])
def test_truncated_and_damaged_files_are_refused_or_reported_quietly(build, tmp_path, ext, encode):
    """A cut or damaged file is refused, ends in a reported fault, or
    converts to no more than the whole file holds (libsndfile shortens the
    length these formats declare to what the file holds; damage inside PCM
    samples can't be seen). The checker also catches any word the library
    prints to standard error."""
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
        out = tmp_path / f"{name}-copy.wav"
        for want_float in (False, True):
            c = build.check(build.bundled(PLUGIN), path, want_float=want_float, wav=out)
            assert c.status in (0, 3, 4), f"{name}: exit {c.status}\n{c.out}{c.err}"
            if c.status == 0:
                assert read_wav(out).frames <= full_frames, name
