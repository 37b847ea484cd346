"""The libmpg123 plugin (05-mpg123, native only): kadex's WAV of an MPEG
audio file is the one `mpg123 -w` writes from the same library, byte for
byte (the same 16-bit synthesis, the same gapless trim), and the same floats
as `mpg123 -e f32`, clamped to -1.0..1.0. Damaged files are refused or
decoded up to the damage, quietly."""
import array
import random

import pytest

from audio import read_wav, synth
from harness import DONE, OPEN_FAILED, PLUGIN_FAULT, TRAILER, chosen, run_tool

PLUGIN = "05-mpg123"


def lame(*options):
    def encode(src, out):
        run_tool("lame", "--quiet", *options, src, out)
    return encode


def ffmpeg_mp2(bitrate):
    def encode(src, out):
        run_tool("ffmpeg", "-v", "error", "-y", "-i", src, "-c:a", "mp2", "-b:a", bitrate, "-f", "mp2", out)
    return encode


LOUD_SQUARE = ["synth", 1, "square", 220, "square", 330, "gain", "-0.1"]

# id: (extension, (channels, rate, seconds), sox effects or None, encoder,
#      whether the file says its own length, so gapless decoding gives back
#      exactly the source's frames)
ORACLE = {
    "stereo-44k": (".mp3", (2, 44100, 1.5), None, lame(), True),
    # Below 64 kbit/s, a 22.05 kHz mono frame is too small for lame's length tag.
    "mono-22k": (".mp3", (1, 22050, 1.5), None, lame("-b", "64"), True),
    "stereo-11k": (".mp3", (2, 11025, 1.5), None, lame(), True),
    "vbr-48k": (".mp3", (2, 48000, 1.5), None, lame("-V", "2"), True),
    "shorter-than-a-frame": (".mp3", (2, 44100, 0.02), None, lame(), True),
    "no-length-tag": (".mp3", (2, 44100, 1), None, lame("-t"), False),
    "id3v2-ahead": (".mp3", (1, 44100, 1), None, lame("--id3v2-only", "--tt", "テスト", "--ta", "kadex"), True),
    "overshoot": (".mp3", (2, 44100, 1), LOUD_SQUARE, lame(), True),
    "mp2-48k": (".mp2", (2, 48000, 1.5), None, ffmpeg_mp2("192k"), False),
    "mp2-mono-24k": (".mp2", (1, 24000, 1), None, ffmpeg_mp2("64k"), False),
}


def make_source(tmp_path, channels, rate, seconds, effects):
    if effects is None:
        return synth(tmp_path / "src.wav", rate=rate, channels=channels, seconds=seconds)
    return synth(tmp_path / "src.wav", rate=rate, channels=channels, effects=effects)


def mpg123_reference(encoded, ref, want_float):
    run_tool("mpg123", "-q", *(["-e", "f32"] if want_float else []), "-w", ref, encoded)
    return read_wav(ref)


def clamped(samples):
    return array.array("f", [min(1.0, max(-1.0, v)) for v in samples]).tobytes()


@pytest.mark.parametrize("row", ORACLE)
@pytest.mark.parametrize("want_float", [False, True], ids=["int", "float"])
def test_kadex_writes_what_mpg123_writes(build, tmp_path, row, want_float):
    ext, (channels, rate, seconds), effects, encode, tagged = ORACLE[row]
    src = read_wav(make_source(tmp_path, channels, rate, seconds, effects))
    encoded = tmp_path / f"in{ext}"
    encode(tmp_path / "src.wav", encoded)
    ref = mpg123_reference(encoded, tmp_path / "ref.wav", want_float)
    assert (ref.channels, ref.rate) == (channels, rate)

    out = tmp_path / "out.wav"
    status, err = build.run_kadex(*(["-f"] if want_float else []), encoded, out)
    assert status == 0, err
    assert chosen(PLUGIN + build.library_suffix) in err, err
    got = read_wav(out)
    # The plugin through the checker: no breach, and the same bytes.
    assert build.decode(build.bundled(PLUGIN), encoded, tmp_path / "checked.wav", want_float).data == got.data

    assert (got.format_tag, got.channels, got.rate, got.bits, got.block_align) == \
           (ref.format_tag, ref.channels, ref.rate, ref.bits, ref.block_align)
    assert got.format_tag == (3 if want_float else 1)
    if want_float:
        ref_samples = ref.samples()
        if row == "overshoot":
            assert max(abs(v) for v in ref_samples) > 1.0, "the decoded square should pass full scale"
        assert got.data == clamped(ref_samples)
    else:
        assert got.data == ref.data
    if tagged:
        assert got.frames == src.frames
    else:
        assert got.frames > src.frames  # the encoder's delay and padding stay


def test_extension_list_and_buffer_mode(build, tmp_path):
    synth(tmp_path / "src.wav", seconds=0.2)
    lame()(tmp_path / "src.wav", tmp_path / "in.mp3")
    c = build.check(build.bundled(PLUGIN), tmp_path / "in.mp3")
    assert c.status == 0, c.out
    assert "Extensions: *.mp3;*.mp2;*.mp1\n" in c.out
    assert "host buffer of 65536 bytes" in c.out, c.out


def test_unicode_file_name(build, tmp_path):
    src = synth(tmp_path / "src.wav", seconds=0.5)
    named = tmp_path / "Grüße-テスト-\U0001F3B5.mp3"
    lame()(src, named)
    ref = mpg123_reference(named, tmp_path / "ref.wav", False)
    assert build.decode(build.bundled(PLUGIN), named, tmp_path / "got.wav").data == ref.data


def test_format_stays_as_opened_when_the_stream_changes_it(build, tmp_path):
    """A 44.1 kHz stereo file with a 22.05 kHz mono one appended: the second
    part comes out in the first part's format, mono copied to both channels,
    a 440 Hz tone still at 440 Hz."""
    first = synth(tmp_path / "first.wav", rate=44100, channels=2, seconds=1)
    second = synth(tmp_path / "second.wav", rate=22050, channels=1, effects=["synth", 1, "sine", 440])
    lame()(first, tmp_path / "first.mp3")
    lame()(second, tmp_path / "second.mp3")
    joined = tmp_path / "joined.mp3"
    joined.write_bytes((tmp_path / "first.mp3").read_bytes() + (tmp_path / "second.mp3").read_bytes())

    got = build.decode(build.bundled(PLUGIN), joined, tmp_path / "got.wav")
    assert (got.channels, got.rate, got.bits) == (2, 44100, 16)
    # About a second of each, both at 44.1 kHz.
    assert 2 * 44100 <= got.frames <= 2 * 44100 + 4 * 1152, got.frames
    samples = got.samples()
    start, stop = 44100 + 4 * 1152, got.frames - 4 * 1152
    left, right = samples[2 * start:2 * stop:2], samples[2 * start + 1:2 * stop:2]
    assert left == right
    crossings = sum(1 for a, b in zip(left, left[1:]) if (a < 0) != (b < 0))
    assert 860 <= crossings * 44100 / len(left) <= 900  # two a period of 440 Hz


def test_mp1_and_upper_case_names_go_to_this_plugin(build, tmp_path):
    src = synth(tmp_path / "src.wav", rate=48000, seconds=0.5)
    ffmpeg_mp2("128k")(src, tmp_path / "in.mp2")
    ref = mpg123_reference(tmp_path / "in.mp2", tmp_path / "ref.wav", False)
    for name in ("IN.MP2", "in.Mp3", "in.mp1"):
        (tmp_path / name).write_bytes((tmp_path / "in.mp2").read_bytes())
        out = tmp_path / f"{name}.wav"
        status, err = build.run_kadex(tmp_path / name, out)
        assert status == 0, err
        assert chosen(PLUGIN + build.library_suffix) in err, err
        assert read_wav(out).data == ref.data, name


# ---- damaged and foreign files ----

def tone_mp3(tmp_path, *options):
    src = synth(tmp_path / "src.wav", seconds=1.5)
    mp3 = tmp_path / "tone.mp3"
    lame(*options)(src, mp3)
    return mp3.read_bytes()


def refused_inputs(tmp_path):
    whole = tone_mp3(tmp_path, "-t")  # no info frame: the first frame is audio
    rng = random.Random(5)
    text = "".join(rng.choice("abcdefghij klmnop\n") for _ in range(20000)).encode()
    return {
        "empty.mp3": b"",
        "text.mp3": text,
        "zeros.mp3": bytes(30000),
        "first-header-only.mp3": whole[:4],
        "id3v2-tag-alone.mp3": b"ID3\x04\x00\x00\x00\x00\x02\x00" + bytes(256),
    }


def test_files_without_a_frame_are_refused(build, tmp_path):
    inputs = refused_inputs(tmp_path)
    for name, content in inputs.items():
        (tmp_path / name).write_bytes(content)
    (tmp_path / "folder.mp3").mkdir()
    for name in [*inputs, "folder.mp3", "missing.mp3"]:
        for want_float in (False, True):
            c = build.check(build.bundled(PLUGIN), tmp_path / name, want_float=want_float)
            assert c.status == 3, f"{name}: exit {c.status}\n{c.out}{c.err}"
            status, err = build.run_kadex(*(["-f"] if want_float else []), tmp_path / name, tmp_path / "out.wav")
            assert (status, err) == (2, OPEN_FAILED + TRAILER), name
            assert not (tmp_path / "out.wav").exists()




@pytest.mark.parametrize("cut", [0.5, 0.9])
def test_file_cut_mid_frame_with_a_frame_count_is_a_fault(build, tmp_path, cut):
    """The encoder's tag says how many frames the stream holds: a stream
    that ends before them was cut."""
    data = tone_mp3(tmp_path)
    # Past a frame boundary of a 128 kbit/s stream (417 or 418 bytes a frame).
    keep = int(len(data) * cut) // 417 * 417 + 200
    cut_file = tmp_path / "cut.mp3"
    cut_file.write_bytes(data[:keep])
    for want_float in (False, True):
        c = build.check(build.bundled(PLUGIN), cut_file, want_float=want_float)
        assert c.status == 4 and "reported a fault" in c.out, c.out
        out = tmp_path / "cut.wav"
        status, err = build.run_kadex(*(["-f"] if want_float else []), cut_file, out)
        assert status == 2 and err.endswith(PLUGIN_FAULT + TRAILER), err
        assert err.startswith(chosen(PLUGIN + build.library_suffix)), err
        assert not out.exists()


@pytest.mark.parametrize("cut", [0.5, 0.9])
def test_file_cut_mid_frame_without_a_frame_count_decodes_as_mpg123_decodes_it(build, tmp_path, cut):
    """Without the tag nothing says where the stream should end."""
    data = tone_mp3(tmp_path, "-t")
    keep = int(len(data) * cut) // 417 * 417 + 200
    cut_file = tmp_path / "cut.mp3"
    cut_file.write_bytes(data[:keep])
    full = build.decode(build.bundled(PLUGIN), tmp_path / "tone.mp3", tmp_path / "full.wav")
    ref = mpg123_reference(cut_file, tmp_path / "ref.wav", False)

    got = build.decode(build.bundled(PLUGIN), cut_file, tmp_path / "got.wav")
    assert got.data == ref.data
    assert 0 < got.frames < full.frames
    assert full.data.startswith(got.data)


def damaged_variants(data):
    rng = random.Random(11)
    variants = {"random-bytes": bytes(rng.randrange(256) for _ in range(20000))}
    for at in (0, len(data) // 3, len(data) // 2):
        scrambled = bytearray(data)
        for k in range(at, min(at + 600, len(data))):
            scrambled[k] = rng.randrange(256)
        variants[f"scrambled-at-{at}"] = bytes(scrambled)
    flipped = bytearray(data)
    for _ in range(len(data) // 50):
        flipped[rng.randrange(len(flipped))] ^= 1 << rng.randrange(8)
    variants["bits-flipped-throughout"] = bytes(flipped)
    # Earlier frames spliced into the middle, cut at arbitrary bytes.
    variants["frames-spliced"] = data[:len(data) // 2] + data[1000:3000] + data[len(data) // 2:]
    return variants


def test_damaged_files_convert_what_decodes_and_stay_quiet(build, tmp_path):
    """The checker also catches anything the library prints on standard
    error; kadex converts, reports the failed open, or reports the fault
    (frames lost against the tag's count), in time."""
    data = tone_mp3(tmp_path)
    whole = build.decode(build.bundled(PLUGIN), tmp_path / "tone.mp3", tmp_path / "whole.wav").frames
    for name, content in damaged_variants(data).items():
        path = tmp_path / f"{name}.mp3"
        path.write_bytes(content)
        for want_float in (False, True):
            c = build.check(build.bundled(PLUGIN), path, want_float=want_float, wav=tmp_path / "checked.wav")
            assert c.status in (0, 3, 4), f"{name}: exit {c.status}\n{c.out}{c.err}"
            out = tmp_path / f"{name}.wav"
            status, err = build.run_kadex(*(["-f"] if want_float else []), path, out, timeout=60)
            if c.status == 3:
                assert (status, err) == (2, OPEN_FAILED + TRAILER), name
                continue
            if c.status == 4:
                assert status == 2 and err.endswith(PLUGIN_FAULT + TRAILER), f"{name}: {status}\n{err}"
                assert not out.exists()
                continue
            assert status == 0 and err.endswith(DONE), f"{name}: {status}\n{err}"
            got = read_wav(out)
            assert got.data == read_wav(tmp_path / "checked.wav").data, name
            if name.startswith("scrambled") or name.startswith("bits-flipped"):
                # Bad frames are dropped or decoded, never repeated: at most
                # the encoder's delay and padding more, where the damage hit
                # the frame that gives the length.
                assert got.frames <= whole + 2 * 1152, (name, got.frames)
