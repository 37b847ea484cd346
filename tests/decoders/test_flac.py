"""The libFLAC plugin (06-flac), on the target under test: every stream
comes back exactly as the PCM it was made from, at its own depth, and as
floats scaled by a power of two on request. Both targets are held to the
source itself, so the Windows output is byte for byte the native one."""
import array
import re
from pathlib import Path
from typing import NamedTuple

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


# ---- long streams, on several threads ------------------------------------------
#
# A long stream decodes on several threads where the process may use more
# than one core: runs of whole frames (about 192 KiB of output each, 12
# frames of 4096 stereo 16-bit samples), each run's start found by searching
# the file. On one core it decodes on one thread, as it always did. Every
# row here is many runs long, and is decoded both ways: the output, and
# whether the stream faults, must be the same, and the samples flac -d's.

# id: (source bits, sox encoding, channels, rate, seconds, flac options)
LONG = {
    "16-bit": (16, "signed-integer", 2, 44100, 20, []),
    "16-bit-no-seek-table": (16, "signed-integer", 2, 44100, 20, ["--no-seektable"]),
    "16-bit-seek-point-a-second": (16, "signed-integer", 2, 44100, 20, ["-S", "1s"]),
    # The last frame shorter than the others.
    "16-bit-odd-length": (16, "signed-integer", 2, 44100, 19.98765, []),
    "16-bit-blocks-of-1152": (16, "signed-integer", 2, 44100, 20, ["-b", "1152"]),
    "16-bit-blocks-of-192": (16, "signed-integer", 2, 44100, 10, ["-b", "192"]),
    # More metadata before the frames: a comment, 100 kB of padding.
    "16-bit-padded": (16, "signed-integer", 2, 44100, 20, ["-T", "TITLE=long", "--padding=100000"]),
    "8-bit": (8, "unsigned-integer", 2, 44100, 30, []),
    "16-bit-mono-8k": (16, "signed-integer", 1, 8000, 120, []),
    "24-bit-5.1": (24, "signed-integer", 6, 48000, 12, []),
    "32-bit": (32, "signed-integer", 2, 48000, 12, []),
}


class Frame(NamedTuple):
    offset: int
    length: int


@pytest.fixture(scope="module")
def long_flac(audio):
    """(source WAV, .flac file, its frames as flac -a finds them) of a row,
    made once."""
    made = {}

    def make(name):
        if name not in made:
            bits, encoding, channels, rate, seconds, options = LONG[name]
            effects = None if channels < 6 else distinct_tones(channels, seconds)
            src = synth(audio / f"long-{name}.wav", rate=rate, channels=channels, bits=bits, encoding=encoding,
                        seconds=seconds, effects=effects)
            out = audio / f"long-{name}.flac"
            run_tool("flac", "-s", "-f", *options, "-o", out, src)
            analysis = audio / f"long-{name}.ana"
            run_tool("flac", "-s", "-f", "-a", "-o", analysis, out)
            frames = [Frame(int(m.group(1)), int(m.group(2)) // 8)
                      for m in re.finditer(r"^frame=\d+\toffset=(\d+)\tbits=(\d+)", analysis.read_text(), re.M)]
            made[name] = (read_wav(src), out, frames)
        return made[name]

    return make


def both_ways(build, path, tmp_path, want_float=False):
    """The checker on all the cores this process may use and on one: its
    status and the WAV file it wrote (None after a fault), each way."""
    got = []
    for one_core in (False, True):
        wav = tmp_path / f"{'one' if one_core else 'all'}-{'float' if want_float else 'int'}.wav"
        c = build.check(build.bundled(PLUGIN), path, want_float=want_float, wav=wav, one_core=one_core)
        assert not c.breaches(), c.out
        got.append((c.status, wav.read_bytes() if c.status == 0 else None))
    return got


@pytest.mark.parametrize("name", LONG)
def test_long_stream_is_flac_d_s_output(build, long_flac, tmp_path, name):
    src, encoded, _ = long_flac(name)
    run_tool("flac", "-s", "-f", "-d", "-o", tmp_path / "reference.wav", encoded)
    reference = read_wav(tmp_path / "reference.wav")
    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "got.wav")
    assert (got.channels, got.rate, got.bits) == (reference.channels, reference.rate, reference.bits)
    assert got.data == reference.data == src.data


@pytest.mark.parametrize("want_float", [False, True], ids=["int", "float"])
@pytest.mark.parametrize("name", LONG)
def test_long_stream_is_the_same_on_one_thread(build, long_flac, tmp_path, name, want_float):
    (all_status, all_wav), (one_status, one_wav) = both_ways(build, long_flac(name)[1], tmp_path, want_float)
    assert all_status == one_status == 0
    assert all_wav == one_wav


def test_long_stream_under_a_unicode_name(build, long_flac, tmp_path):
    """Each thread opens the file again, by the name the host gave."""
    src, encoded, _ = long_flac("16-bit")
    named = tmp_path / "Grüße-テスト-曲.flac"
    named.write_bytes(encoded.read_bytes())
    assert build.decode(build.bundled(PLUGIN), named, tmp_path / "got.wav").data == src.data


def frame_left_out(data, frames, k):
    return data[:frames[k].offset] + data[frames[k].offset + frames[k].length:]


def unsigned(data):
    """The stream without its MD5 signature (all zero: none)."""
    return data[:SIGNATURE_AT] + bytes(16) + data[SIGNATURE_AT + 16:]


def byte_changed(data, at):
    return data[:at] + bytes([data[at] ^ 0x55]) + data[at + 1:]


# STREAMINFO's total samples: the low 36 bits of the 8 bytes before the
# signature.
def total_declared(data, change):
    fields = int.from_bytes(data[SIGNATURE_AT - 8:SIGNATURE_AT], "big")
    total = fields & (1 << 36) - 1
    fields = fields - total + change(total)
    return data[:SIGNATURE_AT - 8] + fields.to_bytes(8, "big") + data[SIGNATURE_AT:]


# The seek table, the block after STREAMINFO in flac's files: 18-byte points
# of sample number, offset from the first frame and frame samples.
def seek_offsets_changed(data, change):
    assert data[4 + 4 + 34] & 0x7F == 3, "flac should write its seek table second"
    at = 4 + 4 + 34 + 4
    out = bytearray(data)
    for k in range(int.from_bytes(data[at - 3:at], "big") // 18):
        point = at + 18 * k
        offset = int.from_bytes(data[point + 8:point + 16], "big")
        out[point + 8:point + 16] = change(k, offset).to_bytes(8, "big")
    return bytes(out)


# An ID3v2 tag of 10 bytes of padding before "fLaC", which libFLAC passes
# over.
ID3V2 = b"ID3\x03\x00\x00\x00\x00\x00\x0a" + bytes(10)

FAULT = 4

# id: (row, how its bytes are spoilt, given them and its frames, the
#      checker's status)
LONG_DAMAGE = {
    "frame-byte-changed-near-the-start": ("16-bit", lambda d, f: byte_changed(d, f[3].offset + 40), FAULT),
    "frame-byte-changed-in-the-middle": ("16-bit", lambda d, f: byte_changed(d, f[len(f) // 2 + 5].offset + 40), FAULT),
    "header-byte-changed-in-the-middle": ("16-bit", lambda d, f: byte_changed(d, f[len(f) // 2].offset + 2), FAULT),
    "sync-code-spoilt-in-the-middle": ("16-bit", lambda d, f: byte_changed(d, f[len(f) // 2].offset), FAULT),
    # libFLAC fills the hole with silence; the signature tells.
    "frame-left-out-in-the-middle": ("16-bit", lambda d, f: frame_left_out(d, f, len(f) // 2), FAULT),
    "frame-left-out-unsigned": ("16-bit", lambda d, f: unsigned(frame_left_out(d, f, len(f) // 2)), 0),
    "last-frame-left-out-unsigned": ("16-bit", lambda d, f: unsigned(d[:f[-1].offset]), FAULT),
    "cut-in-half": ("16-bit", lambda d, f: d[:len(d) // 2], FAULT),
    "cut-after-a-frame-in-the-middle": ("16-bit", lambda d, f: d[:f[len(f) // 2].offset], FAULT),
    "cut-in-the-last-frame": ("16-bit-odd-length", lambda d, f: d[:-100], FAULT),
    "signature-changed": ("16-bit", lambda d, f: byte_changed(d, SIGNATURE_AT + 7), FAULT),
    "garbage-after-the-last-frame": ("16-bit", lambda d, f: d + b"\x00garbage" * 16, FAULT),
    "declared-a-frame-longer": ("16-bit-odd-length", lambda d, f: total_declared(d, lambda t: t + 4096), FAULT),
    # The samples past the declared total come out all the same, and the
    # signature is of them all.
    "declared-a-frame-shorter": ("16-bit-odd-length", lambda d, f: total_declared(d, lambda t: t - 4096), 0),
    "declared-no-length": ("16-bit", lambda d, f: total_declared(d, lambda t: 0), 0),
    # A seek table is only a guide: the frames are found all the same.
    "seek-offsets-wrong": ("16-bit-seek-point-a-second",
                           lambda d, f: seek_offsets_changed(d, lambda k, o: o + 97 * k), 0),
    "seek-offsets-halved": ("16-bit-seek-point-a-second",
                            lambda d, f: seek_offsets_changed(d, lambda k, o: o // 2), 0),
    "id3v2-tag-in-front": ("16-bit", lambda d, f: ID3V2 + d, 0),
}


@pytest.mark.parametrize("want_float", [False, True], ids=["int", "float"])
@pytest.mark.parametrize("case", LONG_DAMAGE)
def test_long_stream_spoilt_is_what_one_thread_makes_of_it(build, long_flac, tmp_path, case, want_float):
    name, spoil, status = LONG_DAMAGE[case]
    _, encoded, frames = long_flac(name)
    path = tmp_path / "in.flac"
    path.write_bytes(spoil(encoded.read_bytes(), frames))
    (all_status, all_wav), (one_status, one_wav) = both_ways(build, path, tmp_path, want_float)
    assert all_status == one_status == status
    assert all_wav == one_wav


def test_any_frame_left_out_is_what_one_thread_makes_of_it(build, long_flac, tmp_path):
    """Each of a run's worth of frames in a row left out in turn (the
    stream unsigned, so that it decodes, a hole of silence where the frame
    was): wherever the runs begin, one begins or ends at the hole."""
    _, encoded, frames = long_flac("16-bit")
    data = unsigned(encoded.read_bytes())
    for k in range(len(frames) // 2, len(frames) // 2 + 13):
        path = tmp_path / f"without-{k}.flac"
        path.write_bytes(frame_left_out(data, frames, k))
        (all_status, all_wav), (one_status, one_wav) = both_ways(build, path, tmp_path)
        assert all_status == one_status == 0, f"frame {k}"
        assert all_wav == one_wav, f"frame {k}"
