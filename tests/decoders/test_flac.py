"""The libFLAC plugin (06-flac), on the target under test: every stream
comes back exactly as the PCM it was made from, at its own depth, and as
floats scaled by a power of two on request. Both targets are held to the
source itself, so the Windows output is byte for byte the native one."""
import array
import re
from pathlib import Path

import pytest

from audio import read_wav, synth
from harness import chosen, run_tool

PLUGIN = "06-flac"


def distinct_tones(channels, seconds=1.0):
    tones = []
    for k in range(channels):
        tones += ["sine", 200 + 150 * k]
    return ["synth", seconds, *tones, "gain", "-8"]


# id: (source bits, sox encoding, channels, rate, sox effects or None)
SOURCES = {
    "8-bit": (8, "unsigned-integer", 2, 22050, None),
    "16-bit": (16, "signed-integer", 2, 44100, None),
    "16-bit-mono-8k": (16, "signed-integer", 1, 8000, None),
    "24-bit": (24, "signed-integer", 2, 96000, None),
    "32-bit": (32, "signed-integer", 2, 48000, None),
    # FLAC's 5.1 order is WAV's: nothing moves.
    "5.1-16-bit": (16, "signed-integer", 6, 48000, distinct_tones(6)),
    "5.1-24-bit": (24, "signed-integer", 6, 48000, distinct_tones(6)),
    # Full scale both ways: the extremes must survive the packing.
    "full-scale-24": (24, "signed-integer", 2, 44100, ["synth", 0.5, "square", 100, "square", 150]),
    # Over 4 MiB of samples: the MD5 signature is computed on a second thread.
    "long-16-bit": (16, "signed-integer", 2, 44100, distinct_tones(2, seconds=30)),
}


@pytest.fixture(scope="module")
def flac(audio):
    made = {}

    def make(name):
        if name not in made:
            bits, encoding, channels, rate, effects = SOURCES[name]
            src = synth(audio / f"flac-{name}.wav", rate=rate, channels=channels, bits=bits, encoding=encoding,
                        seconds=1.0, effects=effects)
            out = audio / f"flac-{name}.flac"
            run_tool("flac", "-s", "-f", "--best", "-o", out, src)
            made[name] = (read_wav(src), out)
        return made[name]

    return make


@pytest.mark.parametrize("name", SOURCES)
def test_integer_output_is_the_source_pcm(build, flac, tmp_path, name):
    bits, _, channels, rate, _ = SOURCES[name]
    src, encoded = flac(name)
    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "got.wav")
    assert (got.format_tag, got.channels, got.rate, got.bits, got.block_align) == \
           (1, channels, rate, bits, channels * bits // 8)
    assert got.data == src.data


@pytest.mark.parametrize("name", ["8-bit", "16-bit", "24-bit", "32-bit", "5.1-16-bit", "full-scale-24"])
def test_float_output_is_the_source_over_a_power_of_two(build, flac, tmp_path, name):
    bits = SOURCES[name][0]
    src, encoded = flac(name)
    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "got.wav", want_float=True)
    assert (got.format_tag, got.bits) == (3, 32)
    # Through single precision, as the plugin computes it.
    expected = array.array("f", [v / float(1 << (bits - 1)) for v in src.samples()])
    assert got.data == expected.tobytes()
    assert all(-1.0 <= v <= 1.0 for v in got.samples())


# STREAMINFO's MD5 signature: bytes 18 to 33 of the block, which follows
# "fLaC" and the block's 4-byte header.
SIGNATURE_AT = 4 + 4 + 18


@pytest.mark.parametrize("want_float", [False, True], ids=["int", "float"])
@pytest.mark.parametrize("name", ["8-bit", "16-bit", "24-bit", "32-bit", "5.1-24-bit", "long-16-bit"])
def test_samples_that_miss_the_signature_are_a_fault(build, flac, tmp_path, name, want_float):
    data = bytearray(flac(name)[1].read_bytes())
    for at in (SIGNATURE_AT, SIGNATURE_AT + 15):  # its first and last byte
        spoilt = bytearray(data)
        spoilt[at] ^= 0x01
        path = tmp_path / f"{at}.flac"
        path.write_bytes(spoilt)
        c = build.check(build.bundled(PLUGIN), path, want_float=want_float)
        assert c.status == 4, f"byte {at}: exit {c.status}\n{c.out}{c.err}"


def built_library_version(build, name):
    """The version of the library built for this build, from its
    pkg-config file beside its notice (the pin may have moved forward)."""
    notices = (build.plugin_dir.parent / "notices.txt").read_text().split()
    prefix = next(Path(n) for n in notices if Path(n).stem == name).parents[2]
    return re.search(r"^Version: (\S+)$", (prefix / "lib" / "pkgconfig" / f"{name}.pc").read_text(), re.M).group(1)


def test_kadex_takes_flac_to_this_plugin_and_writes_the_source(build, flac, tmp_path):
    src, encoded = flac("24-bit")
    (tmp_path / "IN.FLAC").write_bytes(encoded.read_bytes())
    status, err = build.run_kadex("IN.FLAC", "out.wav", cwd=tmp_path)
    assert status == 0, err
    summary = f"FLAC decoder on libFLAC {built_library_version(build, 'flac')}"
    # The summary may go on after the version.
    assert err.startswith(chosen(PLUGIN + build.library_suffix, summary).rstrip("\n")), err
    out = read_wav(tmp_path / "out.wav")
    assert (out.bits, out.channels, out.rate) == (24, 2, 96000)
    assert out.data == src.data


def test_unicode_file_name(build, flac, tmp_path):
    src, encoded = flac("16-bit")
    named = tmp_path / "Grüße-テスト-曲.flac"
    named.write_bytes(encoded.read_bytes())
    assert build.decode(build.bundled(PLUGIN), named, tmp_path / "got.wav").data == src.data


def test_extensions_and_plugin_blocks(build, flac):
    c = build.check(build.bundled(PLUGIN), flac("16-bit")[1])
    assert c.status == 0, c.out
    assert "Extensions: *.flac\n" in c.out
    assert "plugin blocks" in c.out, c.out


def test_refuses_what_is_not_a_readable_flac_stream(build, flac, tmp_path):
    data = flac("16-bit")[1].read_bytes()
    run_tool("oggenc", "-Q", "-o", tmp_path / "vorbis.ogg", synth(tmp_path / "v.wav", seconds=0.2))
    inputs = {
        "empty": b"",
        "text": b"fLaC is not enough\n" * 20,
        "marker-only": data[:4],
        # Cut inside STREAMINFO: no stream to describe.
        "cut-in-streaminfo": data[:20],
        "ogg-vorbis-named-flac": (tmp_path / "vorbis.ogg").read_bytes(),
        "zeros": bytes(4096),
    }
    for name, content in inputs.items():
        (tmp_path / f"{name}.flac").write_bytes(content)
    (tmp_path / "folder.flac").mkdir()
    for name in [*inputs, "folder", "missing"]:
        for want_float in (False, True):
            c = build.check(build.bundled(PLUGIN), tmp_path / f"{name}.flac", want_float=want_float)
            assert c.status == 3, f"{name}: exit {c.status}\n{c.out}{c.err}"
