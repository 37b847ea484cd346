"""Where the WAV goes when it can't be rewritten, or not where it started:
standard output as a pipe, a file, a file with bytes before the stream or
one that appends, and named outputs that can't seek (a FIFO, /dev/stdout,
a device). A stream's header says "to the end" (0xFFFFFFFF for both
sizes); a plain file gets the true sizes where its header went."""

import os
import stat
import threading

import pytest

from conftest import events
from harness import PLUGIN_FAULT, TRAILER, conversion, progress, prologue
from wav_header import PCM16_STEREO, pcm16_stereo_header, stream_header

# The header of a stream that is never rewritten: both sizes "to the end".
PCM16_STEREO_STREAM_HEADER = stream_header(PCM16_STEREO)

DATA = bytes(range(256)) * 40 + b"tail"
BLOCKS = f"block hex {DATA[:6000].hex()}\nblock hex {DATA[6000:].hex()}\n"
SCRIPT = "buffer 8192\n" + BLOCKS
SIZES = [6000, len(DATA) - 6000]
PREFIX = b"bytes that were there before\n"


def _run_into_pipe(kx, *args):
    """Runs kadex with standard output a pipe; returns the result and what
    came through the pipe. A thread drains it, so a long stream can't fill
    the pipe and stall the run."""
    read_end, write_end = os.pipe()
    received = []
    reader = threading.Thread(target=lambda: received.append(_drain(read_end)))
    reader.start()
    with os.fdopen(write_end, "wb") as stdout:
        result = kx.run(*args, stdout=stdout)
    reader.join(timeout=120)
    return result, received[0] if received else b""


def _drain(fd):
    chunks = []
    with os.fdopen(fd, "rb") as pipe:
        while chunk := pipe.read(65536):
            chunks.append(chunk)
    return b"".join(chunks)


# (case, how standard output is opened: the mode for an existing file with
# PREFIX in it, or "new"; what the file holds afterwards, in the order
# prefix, header, data; where the case exists)
STDOUT_FILE_CASES = [
    ("a new file gets the true sizes", "new", [None, "final"], "both"),
    ("bytes before the stream: rewritten at its start", "r+b at end", [PREFIX, "final"], "both"),
    # Under Wine a Unix descriptor that appends looks like any other (the
    # unit tests see a Windows handle that appends): there the header's
    # rewrite lands at the end, which kadex reports as a failed write.
    ("appending stays a stream", "ab", [PREFIX, "stream"], "posix"),
    ("appending to an empty file stays a stream", "ab empty", [None, "stream"], "posix"),
]


@pytest.mark.parametrize("opening, layout, where", [c[1:] for c in STDOUT_FILE_CASES],
                         ids=[c[0] for c in STDOUT_FILE_CASES])
def test_standard_output_that_is_a_file(kx, opening, layout, where):
    if where == "posix" and kx.windows:
        pytest.skip("natively only")
    kx.add_plugin("a")
    kx.script("in.fix", SCRIPT)
    path = kx.root / "out.wav"
    if opening != "new" and opening != "ab empty":
        path.write_bytes(PREFIX)
    mode = {"new": "wb", "r+b at end": "r+b", "ab": "ab", "ab empty": "ab"}[opening]
    with open(path, mode) as stdout:
        stdout.seek(0, os.SEEK_END)
        result = kx.run("in.fix", "-", stdout=stdout)
    assert result.stderr == kx.expected(conversion(kx.lib("a"), "in.fix", "-", SIZES))
    assert result.status == 0
    prefix, header = layout
    expected_header = pcm16_stereo_header(len(DATA)) if header == "final" else PCM16_STEREO_STREAM_HEADER
    assert path.read_bytes() == (prefix or b"") + expected_header + DATA


@pytest.mark.parametrize("mode", ["buffer 8192", "buffer 0"], ids=["host buffer", "plugin blocks"])
def test_standard_output_that_is_a_pipe_gets_a_stream_header(kx, mode):
    kx.add_plugin("a")
    kx.script("in.fix", f"{mode}\n{BLOCKS}")
    result, received = _run_into_pipe(kx, "in.fix", "-")
    assert result.stderr == kx.expected(conversion(kx.lib("a"), "in.fix", "-", SIZES))
    assert result.status == 0
    assert received == PCM16_STEREO_STREAM_HEADER + DATA


@pytest.fixture
def fifo(kx):
    if kx.windows:
        pytest.skip("a FIFO is a POSIX node")
    path = kx.root / "fifo"
    os.mkfifo(path)
    return path


def _read_fifo(path, received):
    with open(path, "rb") as f:
        received.append(f.read())


def test_named_fifo_is_written_as_a_stream_and_succeeds(kx, fifo):
    kx.add_plugin("a")
    kx.script("in.fix", SCRIPT)
    received = []
    reader = threading.Thread(target=_read_fifo, args=(fifo, received))
    reader.start()
    result = kx.run("in.fix", "fifo")
    reader.join(timeout=120)
    assert result.stderr == kx.expected(conversion(kx.lib("a"), "in.fix", "fifo", SIZES))
    assert result.status == 0
    assert received == [PCM16_STEREO_STREAM_HEADER + DATA]
    assert stat.S_ISFIFO(fifo.stat().st_mode)


def test_failure_into_a_fifo_leaves_the_fifo(kx, fifo):
    kx.add_plugin("a")
    kx.script("in.fix", "buffer 8\nblock hex 01020304\nblock count 9\n")
    received = []
    reader = threading.Thread(target=_read_fifo, args=(fifo, received))
    reader.start()
    result = kx.run("in.fix", "fifo")
    reader.join(timeout=120)
    expected = prologue(kx.lib("a"), "in.fix", "fifo") + progress([4]) + PLUGIN_FAULT + TRAILER
    assert (result.status, result.stderr) == (2, kx.expected(expected))
    assert received == [PCM16_STEREO_STREAM_HEADER + bytes.fromhex("01020304")]
    assert stat.S_ISFIFO(fifo.stat().st_mode), "only a plain file is removed"


def test_dev_stdout_named_as_the_output_is_a_stream(kx):
    if kx.windows:
        pytest.skip("/dev/stdout is a POSIX path")
    kx.add_plugin("a")
    kx.script("in.fix", SCRIPT)
    result, received = _run_into_pipe(kx, "in.fix", "/dev/stdout")
    assert result.stderr == kx.expected(conversion(kx.lib("a"), "in.fix", "/dev/stdout", SIZES))
    assert result.status == 0
    assert received == PCM16_STEREO_STREAM_HEADER + DATA


def test_device_named_as_the_output_succeeds_and_stays(kx):
    device = "NUL" if kx.windows else "/dev/null"
    kx.add_plugin("a")
    kx.script("in.fix", SCRIPT)
    result = kx.run("in.fix", device)
    assert result.stderr == kx.expected(conversion(kx.lib("a"), "in.fix", device, SIZES))
    assert result.status == 0
    assert events(kx.log(), kx.lib("a"))[-2:] == ["close", "unload"]
    if not kx.windows:
        assert stat.S_ISCHR(os.stat(device).st_mode)
