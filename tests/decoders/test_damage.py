"""Damaged and cut files of every format the bundled plugins serve, as
kadex itself converts them: never a success. The plugin reports the fault,
kadex says so in its exact words, exits 2 and leaves no output. Also a
path longer than libsndfile takes, and outputs that kadex refuses to
write over."""
import os
import re

import pytest

from audio import read_wav, synth
from harness import NOT_A_WAV, PLUGIN_FAULT, TRAILER, run_tool



def encoders():
    return {
        "wav": lambda src, out: run_tool("sox", src, out),
        "aiff": lambda src, out: run_tool("sox", src, out),
        "flac": lambda src, out: run_tool("flac", "-s", "-f", "-o", out, src),
        "ogg": lambda src, out: run_tool("oggenc", "-Q", "-o", out, src),
        "opus": lambda src, out: run_tool("opusenc", "--quiet", src, out),
        "mp3": lambda src, out: run_tool("lame", "--quiet", src, out),
    }


# What each target's plugin folder serves, by the plugin that serves it.
SERVED = {"native": {"wav": "10-sndfile", "aiff": "10-sndfile", "flac": "06-flac", "ogg": "07-ogg",
                     "opus": "07-ogg", "mp3": "05-mpg123"},
          "windows": {"flac": "06-flac", "ogg": "07-ogg", "opus": "07-ogg", "mp3": "05-mpg123"}}
# The plugins that pass over damage in the middle of a stream (the MPEG
# decoder skips to the next frame, stb_vorbis to the next page).
RESYNCHRONISING = {"05-mpg123", "20-vorbis"}

# (case, formats, how the file is spoilt). Damage in the middle can be seen
# only where the format has more than raw samples there and the decoder
# doesn't resynchronise past it: PCM in WAV and AIFF has no such thing,
# and the MPEG and stb_vorbis decoders skip to the next frame or page, so
# only the formats of libsndfile, libFLAC and the Ogg libraries are damaged
# here.
SPOILS = [
    ("cut in half", ["wav", "aiff", "flac", "ogg", "opus", "mp3"], lambda d: d[:len(d) // 2]),
    ("cut near the end", ["wav", "aiff", "flac", "ogg", "opus", "mp3"], lambda d: d[:len(d) - 1000]),
    ("200 bytes damaged in the middle", ["flac", "ogg", "opus"],
     lambda d: d[:len(d) // 2] + bytes((b * 37 + 11) & 0xFF for b in d[len(d) // 2:len(d) // 2 + 200])
     + d[len(d) // 2 + 200:]),
]
CASES = [(name, fmt) for name, formats, _ in SPOILS for fmt in formats]


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    return synth(tmp_path_factory.mktemp("damage") / "src.wav", seconds=3)


def assert_fault_report(err, checked, plugin, source, output):
    """kadex's report of a stream that faults after the bytes the checker
    saw: the prologue, a running total that grows to exactly those bytes
    (the block sizes are the plugin's own), the fault and the trailer."""
    stream = re.search(r"^Stream: (\d+) channels?, Bits (-?\d+), (\d+) Hz", checked, re.M)
    summary = re.search(r"^Summary: (.*)$", checked, re.M).group(1)
    delivered = int(re.search(r"^Decoded (\d+) bytes", checked, re.M).group(1))
    channels, bits, rate = (int(stream.group(k)) for k in (1, 2, 3))
    prologue = (f"適合プラグイン>{plugin}\n概要>{summary}\n出力フォーマット={rate}hz, {channels}ch, {abs(bits)} bit\n\n"
                f"デコード {source}>{output}\n")
    assert err.startswith(prologue) and err.endswith(PLUGIN_FAULT + TRAILER), err
    progress = err[len(prologue):len(err) - len(PLUGIN_FAULT + TRAILER)]
    assert re.fullmatch(r"(?:デコード>\d+ bytes\r)*", progress), progress
    totals = [int(t) for t in re.findall(r"デコード>(\d+) bytes\r", progress)]
    assert totals == sorted(totals) and (totals[-1] if totals else 0) == delivered, progress


@pytest.mark.parametrize("want_float", [False, True], ids=["int", "float"])
@pytest.mark.parametrize("spoil, fmt", CASES, ids=[f"{fmt}-{name}" for name, fmt in CASES])
def test_spoilt_file_fails_with_the_plugin_fault(build, tmp_path, source, spoil, fmt, want_float):
    plugin = SERVED["windows" if build.windows else "native"].get(fmt)
    if plugin is None:
        pytest.skip(f"no bundled plugin serves .{fmt} on {build.target.name}")
    if spoil.startswith("200 bytes") and plugin in RESYNCHRONISING:
        pytest.skip(f"{plugin} resynchronises past damage in the middle")
    whole = tmp_path / f"whole.{fmt}"
    encoders()[fmt](source, whole)
    spoilt = tmp_path / f"in.{fmt}"
    spoilt.write_bytes(dict((n, f) for n, _, f in SPOILS)[spoil](whole.read_bytes()))
    before = sorted(os.listdir(tmp_path))
    library = build.bundled(plugin)
    c = build.check(library, spoilt, want_float=want_float)
    assert c.status == 4, c.out + c.err

    args = (["-f"] if want_float else []) + [f"in.{fmt}"]
    status, err = build.run_kadex(*args, cwd=tmp_path)
    assert status == 2, err
    assert_fault_report(err, c.out, library.name, f"in.{fmt}", f"in.{fmt}.wav")
    assert sorted(os.listdir(tmp_path)) == before, "no output is left"


def test_whole_files_still_convert(build, tmp_path, source):
    """The same files unspoilt: every frame, and success."""
    for fmt, plugin in SERVED["windows" if build.windows else "native"].items():
        whole = tmp_path / f"whole.{fmt}"
        encoders()[fmt](source, whole)
        status, err = build.run_kadex(f"whole.{fmt}", cwd=tmp_path)
        assert status == 0 and err.endswith("\nおわり\n"), (fmt, err)
        got = read_wav(tmp_path / f"whole.{fmt}.wav")
        # Opus decodes at 48 kHz, the encoders' delay and padding trimmed.
        expected = 3 * (48000 if fmt == "opus" else 44100)
        assert got.frames == expected, fmt


def test_input_path_of_more_than_1024_bytes(build, tmp_path, source):
    if build.windows:
        pytest.skip("the Windows plugins go through the system's path limit")
    folder = tmp_path
    while len(str(folder)) < 1100:
        folder = folder / ("long-folder-name-" + "x" * 40)
    folder.mkdir(parents=True)
    for fmt in ("flac", "wav", "aiff", "ogg", "opus", "mp3"):
        short = tmp_path / f"short.{fmt}"
        encoders()[fmt](source, short)
        long_input = folder / f"in.{fmt}"
        long_input.write_bytes(short.read_bytes())
        assert len(os.fsencode(long_input)) >= 1024
        status, err = build.run_kadex(short, tmp_path / f"short.{fmt}.wav")
        assert status == 0, err
        status, err = build.run_kadex(long_input, tmp_path / f"long.{fmt}.wav")
        assert status == 0, (fmt, err)
        assert (tmp_path / f"long.{fmt}.wav").read_bytes() == (tmp_path / f"short.{fmt}.wav").read_bytes(), fmt


def test_batch_typed_by_mistake_leaves_both_files(build, tmp_path, source):
    """kadex *.flac over a folder of two files: the second is an input,
    not an output, and stays as it was."""
    fmt = "ogg" if build.windows else "flac"
    for name in ("a", "b"):
        encoders()[fmt](source, tmp_path / f"{name}.{fmt}")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    status, err = build.run_kadex(f"a.{fmt}", f"b.{fmt}", cwd=tmp_path)
    assert (status, err) == (2, NOT_A_WAV + TRAILER)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


def test_output_option_of_another_program_leaves_both_files(build, tmp_path, source):
    """kadex -o song.flac.wav song.flac: "-o" is an option kadex ignores,
    so the WAV of an earlier run would be decoded into song.flac: the
    output is refused."""
    fmt = "flac"
    encoders()[fmt](source, tmp_path / f"song.{fmt}")
    status, err = build.run_kadex(f"song.{fmt}", cwd=tmp_path)
    assert status == 0, err
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    status, err = build.run_kadex("-o", f"song.{fmt}.wav", f"song.{fmt}", cwd=tmp_path)
    assert (status, err) == (2, NOT_A_WAV + TRAILER)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before
