"""The libwavpack plugin (08-wavpack), on the target under test: every file
comes back as Debian's wvunpack decodes it, byte for byte, which for a
lossless file (a hybrid one with its correction file beside it) is the PCM
it was made from; a hybrid file alone gives its lossy part, as wvunpack
does. Floats stay floats, and integer files give floats scaled by a power
of two on request. Both targets are held to the same native references."""
import array
import shutil

import pytest

from audio import read_wav, synth
from harness import chosen, run_tool

PLUGIN = "08-wavpack"


def tones(channels, seconds=1.0):
    effects = ["synth", seconds]
    for k in range(channels):
        effects += ["sine", 200 + 150 * k]
    return effects + ["gain", "-8"]


# The length of the rows named "-long"; the others last a second.
LONG_SECONDS = 12.0

# id: (source bits, sox encoding, channels, rate, sox effects or None,
#      wavpack options)
SOURCES = {
    "8-bit": (8, "unsigned-integer", 1, 22050, None, []),
    "16-bit": (16, "signed-integer", 2, 44100, None, []),
    "16-bit-mono-8k": (16, "signed-integer", 1, 8000, None, []),
    "24-bit-high": (24, "signed-integer", 2, 96000, None, ["-h"]),
    "32-bit": (32, "signed-integer", 2, 48000, None, []),
    "float": (32, "floating-point", 2, 48000, None, []),
    "5.1-24-bit": (24, "signed-integer", 6, 48000, tones(6), ["-hh", "-x3"]),
    # An MD5 signature of the samples, which the plugin checks.
    "16-bit-with-md5": (16, "signed-integer", 2, 44100, None, ["-m"]),
    "float-with-md5": (32, "floating-point", 2, 44100, None, ["-m"]),
    # Full scale both ways: the extremes must survive the packing.
    "full-scale-24": (24, "signed-integer", 2, 44100, ["synth", 0.5, "square", 100, "square", 150], []),
    # Hybrid: a lossy .wv and the .wvc that restores the source.
    "hybrid-16": (16, "signed-integer", 2, 44100, None, ["-b3", "-c"]),
    "hybrid-24-with-md5": (24, "signed-integer", 2, 48000, None, ["-b4", "-c", "-m"]),
    "hybrid-float": (32, "floating-point", 2, 48000, None, ["-b3", "-c"]),
    # Long enough for a run of blocks per thread: each row's samples come
    # out in order and whole, whatever the runs' size in that format.
    "16-bit-long": (16, "signed-integer", 2, 44100, None, ["-m"]),
    "float-long": (32, "floating-point", 2, 48000, None, ["-m"]),
    "5.1-24-bit-long": (24, "signed-integer", 6, 48000, tones(6, LONG_SECONDS), ["-h"]),
    "hybrid-24-long": (24, "signed-integer", 2, 48000, None, ["-b4", "-c", "-m"]),
}
HYBRID = [name for name in SOURCES if name.startswith("hybrid")]
INTEGER = [name for name, row in SOURCES.items() if row[1] != "floating-point"]


def data_of(path):
    """The sample bytes of a WAV file (wvunpack writes extensible headers)."""
    return read_wav(path).data


@pytest.fixture(scope="module")
def wv(audio):
    """(source WAV, .wv file) of a row, made once; a hybrid row's .wvc lies
    beside its .wv."""
    made = {}

    def make(name):
        if name not in made:
            bits, encoding, channels, rate, effects, options = SOURCES[name]
            seconds = LONG_SECONDS if name.endswith("-long") else 1.0
            src = synth(audio / f"wv-{name}.wav", rate=rate, channels=channels, bits=bits, encoding=encoding,
                        seconds=seconds, effects=effects)
            out = audio / f"wv-{name}.wv"
            run_tool("wavpack", "-q", "-y", *options, src, "-o", out)
            made[name] = (read_wav(src), out)
        return made[name]

    return make


def wvunpack(encoded, out):
    run_tool("wvunpack", "-q", "-y", encoded, "-o", out)
    return data_of(out)


@pytest.mark.parametrize("name", SOURCES)
def test_output_is_wvunpack_s_and_the_source(build, wv, tmp_path, name):
    bits, encoding, channels, rate, _, _ = SOURCES[name]
    src, encoded = wv(name)
    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "got.wav")
    tag = 3 if encoding == "floating-point" else 1
    assert (got.format_tag, got.channels, got.rate, got.bits, got.block_align) == \
           (tag, channels, rate, bits, channels * bits // 8)
    assert got.data == wvunpack(encoded, tmp_path / "ref.wav")
    assert got.data == src.data


@pytest.mark.parametrize("bits", [8, 16])
def test_file_made_from_aiff_is_wvunpack_s_wav(build, tmp_path, bits):
    """Signed 8-bit and big-endian samples, which the file notes it came
    from: WAV's bytes all the same, and the signature the file carries of
    those other bytes is no fault."""
    src = synth(tmp_path / "src.wav", rate=22050, channels=2, bits=bits,
                encoding="unsigned-integer" if bits == 8 else "signed-integer")
    aiff = tmp_path / "src.aiff"
    run_tool("sox", src, aiff)
    encoded = tmp_path / "in.wv"
    run_tool("wavpack", "-q", "-y", "-m", aiff, "-o", encoded)
    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "got.wav")
    run_tool("wvunpack", "-q", "-y", "--wav", encoded, "-o", tmp_path / "ref.wav")
    assert got.bits == bits
    assert got.data == data_of(tmp_path / "ref.wav") == read_wav(src).data


@pytest.mark.parametrize("name", HYBRID)
def test_hybrid_file_alone_gives_its_lossy_part(build, wv, tmp_path, name):
    src, encoded = wv(name)
    assert encoded.with_suffix(".wvc").exists()
    alone = tmp_path / "alone.wv"
    shutil.copyfile(encoded, alone)
    got = build.decode(build.bundled(PLUGIN), alone, tmp_path / "got.wav")
    assert (got.bits, got.channels, got.rate) == (src.bits, src.channels, src.rate)
    assert got.data == wvunpack(alone, tmp_path / "ref.wav")
    assert len(got.data) == len(src.data) and got.data != src.data


@pytest.mark.parametrize("name", INTEGER)
def test_float_request_is_the_source_over_a_power_of_two(build, wv, tmp_path, name):
    bits = SOURCES[name][0]
    src, encoded = wv(name)
    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "got.wav", want_float=True)
    assert (got.format_tag, got.bits) == (3, 32)
    expected = array.array("f", [v / float(1 << (bits - 1)) for v in src.samples()])
    assert got.data == expected.tobytes()


@pytest.mark.parametrize("name", ["float", "hybrid-float"])
def test_float_file_with_float_request_is_its_floats(build, wv, tmp_path, name):
    src, encoded = wv(name)
    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "got.wav", want_float=True)
    assert (got.format_tag, got.bits) == (3, 32)
    assert got.data == src.data


def test_kadex_takes_wv_to_this_plugin_with_its_correction_file(build, wv, tmp_path):
    """Upper-case names: the correction file's extension follows the
    input's case, and kadex picks the plugin whatever the case."""
    src, encoded = wv("hybrid-16")
    (tmp_path / "IN.WV").write_bytes(encoded.read_bytes())
    (tmp_path / "IN.WVC").write_bytes(encoded.with_suffix(".wvc").read_bytes())
    status, err = build.run_kadex("IN.WV", "out.wav", cwd=tmp_path)
    assert status == 0, err
    assert err.startswith(chosen(PLUGIN + build.library_suffix, "WavPack decoder on libwavpack 5.").rstrip("\n")), err
    assert data_of(tmp_path / "out.wav") == src.data


def test_unicode_file_names(build, wv, tmp_path):
    src, encoded = wv("hybrid-24-with-md5")
    named = tmp_path / "Grüße-テスト-曲.wv"
    named.write_bytes(encoded.read_bytes())
    named.with_suffix(".wvc").write_bytes(encoded.with_suffix(".wvc").read_bytes())
    assert build.decode(build.bundled(PLUGIN), named, tmp_path / "got.wav").data == src.data


def test_extensions_and_plugin_blocks(build, wv):
    c = build.check(build.bundled(PLUGIN), wv("16-bit")[1])
    assert c.status == 0, c.out
    assert "Extensions: *.wv\n" in c.out
    assert "plugin blocks" in c.out, c.out


def md5_offset(data):
    """Where the MD5 signature's 16 bytes lie: a sub-block (id 0x26) of the
    last block, which carries no checksum of its own."""
    block = data.rindex(b"wvpk")
    end = block + 8 + int.from_bytes(data[block + 4:block + 8], "little")
    at = block + 32
    while at < end:
        ident, size = data[at], data[at + 1] * 2
        head = 2
        if ident & 0x80:
            size += (data[at + 2] << 9) + (data[at + 3] << 17)
            head = 4
        if ident & 0x3F == 0x26:
            return at + head
        at += head + size
    pytest.fail("no MD5 signature in the last block")


def md5_changed(data):
    out = bytearray(data)
    out[md5_offset(data)] ^= 0x01
    return bytes(out)


def scrambled(data):
    out = bytearray(data)
    for k in range(len(data) // 2, len(data) // 2 + 64):
        out[k] ^= 0x5A
    return bytes(out)


def blocks(data):
    """(offset, length) of each block, the file being nothing but blocks."""
    found, at = [], 0
    while at + 32 <= len(data) and data[at:at + 4] == b"wvpk":
        length = 8 + int.from_bytes(data[at + 4:at + 8], "little")
        found.append((at, length))
        at += length
    assert at == len(data) and len(found) >= 3, "wavpack should write a file of blocks alone"
    return found


def block_left_out(data, which=1):
    at, length = blocks(data)[which]
    return data[:at] + data[at + length:]


def correction_of(name):
    """Another row's correction file in place of this one's."""
    return lambda d, wv: wv(name)[1].with_suffix(".wvc").read_bytes()


# id: (row, which file is spoilt, how, given its bytes and the files)
FAULTS = {
    "cut-in-half": ("16-bit", ".wv", lambda d, wv: d[:len(d) // 2]),
    "scrambled": ("24-bit-high", ".wv", lambda d, wv: scrambled(d)),
    "block-left-out": ("16-bit", ".wv", lambda d, wv: block_left_out(d)),
    "md5-changed": ("16-bit-with-md5", ".wv", lambda d, wv: md5_changed(d)),
    "md5-changed-hybrid": ("hybrid-24-with-md5", ".wv", lambda d, wv: md5_changed(d)),
    "correction-cut": ("hybrid-16", ".wvc", lambda d, wv: d[:len(d) // 2]),
    "correction-scrambled": ("hybrid-float", ".wvc", lambda d, wv: scrambled(d)),
    "correction-empty": ("hybrid-16", ".wvc", lambda d, wv: b""),
    "correction-of-another-file": ("hybrid-16", ".wvc", correction_of("hybrid-24-with-md5")),
    # The same in a long file, where a thread's run may begin or end at the
    # damage.
    "cut-in-half-long": ("16-bit-long", ".wv", lambda d, wv: d[:len(d) // 2]),
    "cut-in-the-last-block-long": ("16-bit-long", ".wv", lambda d, wv: d[:-1000]),
    "scrambled-long": ("5.1-24-bit-long", ".wv", lambda d, wv: scrambled(d)),
    "block-2-left-out-long": ("16-bit-long", ".wv", lambda d, wv: block_left_out(d, 2)),
    "block-3-left-out-long": ("16-bit-long", ".wv", lambda d, wv: block_left_out(d, 3)),
    "middle-block-left-out-long": ("float-long", ".wv", lambda d, wv: block_left_out(d, len(blocks(d)) // 2)),
    "md5-changed-long": ("16-bit-long", ".wv", lambda d, wv: md5_changed(d)),
    "md5-changed-float-long": ("float-long", ".wv", lambda d, wv: md5_changed(d)),
    "correction-cut-long": ("hybrid-24-long", ".wvc", lambda d, wv: d[:len(d) // 2]),
    "correction-scrambled-long": ("hybrid-24-long", ".wvc", lambda d, wv: scrambled(d)),
}


@pytest.mark.parametrize("want_float", [False, True], ids=["int", "float"])
@pytest.mark.parametrize("case", FAULTS)
def test_damage_is_a_fault_in_mid_stream(build, wv, tmp_path, case, want_float):
    name, spoilt, spoil = FAULTS[case]
    _, encoded = wv(name)
    for ext in (".wv", ".wvc"):
        if encoded.with_suffix(ext).exists():
            data = encoded.with_suffix(ext).read_bytes()
            (tmp_path / f"in{ext}").write_bytes(spoil(data, wv) if ext == spoilt else data)
    c = build.check(build.bundled(PLUGIN), tmp_path / "in.wv", want_float=want_float)
    assert c.status == 4, c.out + c.err


def test_a_signature_that_is_not_the_lossy_part_s_is_no_fault(build, wv, tmp_path):
    """A hybrid file's signature is of the source: without the correction
    file there is nothing to check it against."""
    _, encoded = wv("hybrid-24-with-md5")
    (tmp_path / "alone.wv").write_bytes(encoded.read_bytes())
    c = build.check(build.bundled(PLUGIN), tmp_path / "alone.wv")
    assert c.status == 0, c.out + c.err


def test_refuses_what_is_not_a_readable_wavpack_file(build, wv, tmp_path):
    data = wv("16-bit")[1].read_bytes()
    run_tool("flac", "-s", "-o", tmp_path / "flac.flac", synth(tmp_path / "f.wav", seconds=0.2))
    inputs = {
        "empty": b"",
        "text": b"wvpk is not enough\n" * 20,
        "header-only": data[:32],
        "flac-named-wv": (tmp_path / "flac.flac").read_bytes(),
        "zeros": bytes(4096),
    }
    for name, content in inputs.items():
        (tmp_path / f"{name}.wv").write_bytes(content)
    (tmp_path / "folder.wv").mkdir()
    for name in [*inputs, "folder", "missing"]:
        for want_float in (False, True):
            c = build.check(build.bundled(PLUGIN), tmp_path / f"{name}.wv", want_float=want_float)
            assert c.status == 3, f"{name}: exit {c.status}\n{c.out}{c.err}"
