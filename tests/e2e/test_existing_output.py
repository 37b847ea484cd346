"""An existing file in the output's place: kadex writes only WAV files, so
it replaces an empty file or a WAV, and refuses anything else, which is far
more likely an input named by mistake (kadex *.flac, kadex -o x.wav x)."""

import pytest

from conftest import events
from harness import NOT_A_WAV, TRAILER, conversion
from wav_header import pcm16_stereo_header

SCRIPT = "block hex 01020304\n"

# (case, what the file in the output's place holds, whether it is replaced)
EXISTING_CASES = [
    ("empty", b"", True),
    ("RIFF WAVE", b"RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00", True),
    ("RF64 WAVE", b"RF64\xff\xff\xff\xffWAVEds64", True),
    ("BW64 WAVE", b"BW64\xff\xff\xff\xffWAVE", True),
    ("just the twelve bytes", b"RIFF\x00\x00\x00\x00WAVE", True),
    ("FLAC", b"fLaC\x00\x00\x00\x22" + bytes(40), False),
    ("Ogg", b"OggS\x00\x02" + bytes(40), False),
    ("text", b"notes I meant to keep\n", False),
    ("one byte", b"x", False),
    ("RIFF but not WAVE", b"RIFF\x24\x00\x00\x00AVI LIST", False),
    ("WAVE cut short", b"RIFF\x24\x00\x00\x00WAV", False),
    ("big-endian RIFX", b"RIFX\x00\x00\x00\x24WAVE", False),
]


@pytest.mark.parametrize("old, replaced", [c[1:] for c in EXISTING_CASES], ids=[c[0] for c in EXISTING_CASES])
def test_existing_output(kx, old, replaced):
    kx.add_plugin("a")
    source = kx.script("in.fix", SCRIPT)
    out = kx.root / "out.wav"
    out.write_bytes(old)
    result = kx.run("in.fix", "out.wav")
    a = kx.lib("a")
    if replaced:
        assert result.stderr == kx.expected(conversion(a, "in.fix", "out.wav", [4]))
        assert result.status == 0
        assert out.read_bytes() == pcm16_stereo_header(4) + bytes.fromhex("01020304")
        return
    assert (result.status, result.stderr) == (2, kx.expected(NOT_A_WAV + TRAILER))
    assert out.read_bytes() == old
    assert source.read_bytes() == SCRIPT.encode()
    # Refused before the plugin opens anything; the library is let go.
    assert events(kx.log(), a) == ["load", "entry", "extensions", "unload"]


def test_two_inputs_typed_as_a_batch(kx):
    """kadex *.fix over a folder of two inputs: the second is no output."""
    kx.add_plugin("a")
    first = kx.script("a.fix", SCRIPT)
    second = kx.script("b.fix", "block hex 0506\n")
    before = {p: p.read_bytes() for p in (first, second)}
    result = kx.run("a.fix", "b.fix")
    assert (result.status, result.stderr) == (2, kx.expected(NOT_A_WAV + TRAILER))
    assert {p: p.read_bytes() for p in before} == before
    assert kx.files() == ["a.fix", "b.fix"]


def test_output_option_of_another_program(kx):
    """kadex -o x.fix.wav x.fix: "-o" is an option kadex ignores, so the WAV
    of an earlier run is the input and x.fix the output."""
    kx.add_plugin("a", extensions="*.fix;*.wav")
    source = kx.script("x.fix", SCRIPT)
    earlier = kx.root / "x.fix.wav"
    earlier.write_bytes(pcm16_stereo_header(4) + bytes.fromhex("01020304"))
    before = {p: p.read_bytes() for p in (source, earlier)}
    result = kx.run("-o", "x.fix.wav", "x.fix")
    assert (result.status, result.stderr) == (2, kx.expected(NOT_A_WAV + TRAILER))
    assert {p: p.read_bytes() for p in before} == before
    assert not any(" open " in line for line in kx.log())


def test_standard_output_is_the_caller_s_choice(kx):
    """What standard output already holds is not looked at: the caller
    chose to add to it."""
    kx.add_plugin("a")
    kx.script("in.fix", SCRIPT)
    out = kx.root / "log.txt"
    out.write_bytes(b"notes I meant to keep\n")
    with open(out, "r+b") as stdout:
        stdout.seek(0, 2)
        result = kx.run("in.fix", "-", stdout=stdout)
    assert result.stderr == kx.expected(conversion(kx.lib("a"), "in.fix", "-", [4]))
    assert result.status == 0
    assert out.read_bytes() == b"notes I meant to keep\n" + pcm16_stereo_header(4) + bytes.fromhex("01020304")
