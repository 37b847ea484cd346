"""Conversions that fail: the exact report, the exit status, what happens to
the output, and the order in which the plugin is let go."""

import os
import stat

import pytest

from conftest import assert_one_library_at_a_time, decode_buffers, events
from harness import (CANNOT_CREATE_OUTPUT, NO_MATCHING_PLUGIN, OPEN_FAILED, PLUGIN_FAULT, SAME_FILE, TRAILER,
                     WRITE_FAILED, conversion, progress, prologue)
from wav_header import HEADER_BYTES, pcm16_stereo_header

SCRIPT = "block hex 01020304\n"
# A WAV from an earlier run: what kadex replaces without a word.
OLD_OUTPUT = b"RIFF\x24\x00\x00\x00WAVE" + b"an older file in the output's place\n"


# ---- before the plugin is chosen ----

@pytest.mark.parametrize("setup", ["no plugin folder", "empty plugin folder", "other extensions",
                                   "only unusable libraries"])
@pytest.mark.parametrize("output", ["default", "existing file", "-"])
def test_no_matching_plugin_creates_nothing(kx, setup, output):
    if setup == "no plugin folder":
        kx.remove_plugin_folder()
    elif setup == "other extensions":
        kx.add_plugin("a", extensions="*.ogg;*.fi;*fix")
    elif setup == "only unusable libraries":
        kx.add_garbage("a")
        kx.add_noexport("b")
        kx.add_plugin("c", entry=0)
        kx.add_directory("d")
    kx.script("in.fix", SCRIPT)
    args = ["in.fix"]
    if output == "existing file":
        (kx.root / "out.wav").write_bytes(OLD_OUTPUT)
        args.append("out.wav")
    elif output == "-":
        args.append("-")
    before = kx.files()
    result = kx.run(*args)
    # No line end and no trailer after this one.
    assert (result.status, result.stderr, result.stdout) == (2, kx.expected(NO_MATCHING_PLUGIN), b"")
    assert kx.files() == before
    if output == "existing file":
        assert (kx.root / "out.wav").read_bytes() == OLD_OUTPUT
    if setup != "no plugin folder":
        log = kx.log()
        assert_one_library_at_a_time(log)
        assert not any(" open " in line for line in log)


# ---- after the plugin is chosen, before the header ----

@pytest.mark.parametrize("output", ["missing/out.wav", "outdir"], ids=["folder missing", "a folder"])
def test_output_that_cannot_be_created(kx, output):
    kx.add_plugin("a")
    kx.script("in.fix", SCRIPT)
    (kx.root / "outdir").mkdir()
    before = kx.files()
    result = kx.run("in.fix", output)
    assert (result.status, result.stderr) == (2, kx.expected(CANNOT_CREATE_OUTPUT + TRAILER))
    assert kx.files() == before
    # Open is never called, and the library is let go.
    assert events(kx.log(), kx.lib("a")) == ["load", "entry", "extensions", "unload"]


@pytest.mark.parametrize("cause", ["plugin refuses", "input missing", "input is a folder"])
@pytest.mark.parametrize("output", ["default", "existing file", "-"])
def test_open_failure_removes_the_output(kx, cause, output):
    kx.add_plugin("a")
    source = "in.fix"
    if cause == "plugin refuses":
        kx.script(source, "fail\n")
    elif cause == "input is a folder":
        (kx.root / source).mkdir()
    target = {"default": "in.fix.wav", "existing file": "out.wav", "-": "-"}[output]
    if output == "existing file":
        (kx.root / target).write_bytes(OLD_OUTPUT)
    before = kx.files()
    result = kx.run(source, target)
    assert (result.status, result.stderr, result.stdout) == (2, kx.expected(OPEN_FAILED + TRAILER), b"")
    # The output was written beside its name and is gone with the failure;
    # a file that stood there before is kept as it was.
    assert kx.files() == before
    # No Close after a failed Open; the library goes last.
    assert events(kx.log(), kx.lib("a")) == ["load", "entry", "extensions", f"open {source} bits=0", "unload"]


# ---- the output names the input ----

# (how the output names in.fix, target)
SAME_FILE_CASES = [
    ("same spelling", "in.fix", "both"),
    ("with ./", "./in.fix", "both"),
    ("through a folder and ..", "sub/../in.fix", "both"),
    ("hard link", "link.fix", "both"),
    ("absolute path", "{root}/in.fix", "posix"),
    ("symbolic link", "symlink.fix", "posix"),
    ("with .\\", ".\\in.fix", "windows"),
    ("other letter case", "IN.FIX", "windows"),
]


@pytest.mark.parametrize("mode", ["buffer 4096", "buffer 0"], ids=["host buffer", "plugin blocks"])
@pytest.mark.parametrize("output, target", [c[1:] for c in SAME_FILE_CASES], ids=[c[0] for c in SAME_FILE_CASES])
def test_output_that_is_the_input_is_refused(kx, output, target, mode):
    if target != "both" and (target == "windows") != kx.windows:
        pytest.skip(f"{target} only")
    output = output.replace("{root}", str(kx.root))
    kx.add_plugin("a")
    source = kx.script("in.fix", f"{mode}\n{SCRIPT}")
    original = source.read_bytes()
    (kx.root / "sub").mkdir()
    os.link(source, kx.root / "link.fix")
    if not kx.windows:
        os.symlink("in.fix", kx.root / "symlink.fix")
    before = kx.files()
    result = kx.run("in.fix", output)
    assert (result.status, result.stderr) == (2, kx.expected(SAME_FILE + TRAILER))
    assert source.read_bytes() == original
    assert kx.files() == before
    assert events(kx.log(), kx.lib("a")) == ["load", "entry", "extensions", "unload"]


def test_existing_wav_that_is_another_file_is_replaced(kx):
    kx.add_plugin("a")
    kx.script("in.fix", SCRIPT)
    other = kx.root / "other.fix"
    other.write_bytes(OLD_OUTPUT)
    result = kx.run("in.fix", "other.fix")
    assert result.status == 0
    assert other.read_bytes() == pcm16_stereo_header(4) + bytes.fromhex("01020304")


# ---- failures while the samples are written ----

def _check_write_failure(kx, result, sizes, target):
    """A write failure may show at the header, at a block or at the end;
    wherever it shows, Decode is called no more, Close follows, and the
    report is the blocks written so far and then the failure."""
    log = kx.log()
    assert_one_library_at_a_time(log)
    a = kx.lib("a")
    decodes = len(decode_buffers(log, a))
    head = kx.expected(prologue(a, "in.fix", target))
    tail = kx.expected(WRITE_FAILED + TRAILER)
    assert result.status == 2
    assert result.stderr.startswith(head) and result.stderr.endswith(tail), result.stderr
    shown = result.stderr[len(head):len(result.stderr) - len(tail)]
    candidates = {kx.expected(progress(sizes[:k])): k for k in range(len(sizes) + 1)}
    assert shown in candidates, shown
    written = candidates[shown]
    # A block whose write failed was decoded but not reported; a failure at
    # the end comes after every block.
    assert decodes in (written, written + 1)
    assert decodes == written + 1 or written in (0, len(sizes))
    assert events(log, a)[-2:] == ["close", "unload"]


BLOCKS = [3000, 3000, 3000]
BLOCK_SCRIPT = "".join(f"block fill {n} {i + 1}\n" for i, n in enumerate(BLOCKS))


@pytest.fixture
def full_device(kx):
    """A node of the device that is always full, in the test folder: the run
    may delete its output, and /dev/full is not the test's to delete."""
    path = kx.root / "full"
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 7))
    except PermissionError:
        pytest.skip("making a device node needs root")
    return path


@pytest.mark.parametrize("mode", ["buffer 4096", "buffer 0"], ids=["host buffer", "plugin blocks"])
def test_write_failure_on_full_device(kx, full_device, mode):
    kx.add_plugin("a")
    kx.script("in.fix", f"{mode}\n{BLOCK_SCRIPT}")
    result = kx.run("in.fix", "full")
    _check_write_failure(kx, result, BLOCKS, "full")


def test_write_failure_on_standard_output(kx, full_device):
    kx.add_plugin("a")
    kx.script("in.fix", BLOCK_SCRIPT)
    with open(full_device, "wb") as stdout:
        result = kx.run("in.fix", "-", stdout=stdout)
    _check_write_failure(kx, result, BLOCKS, "-")


@pytest.mark.parametrize("limit", [3044 + 100, 6044, 9043, 9044],
                         ids=["inside the second block", "after the second block", "one byte short",
                              "exactly enough"])
def test_write_failure_at_file_size_limit(kx, limit):
    # The system refuses to let a file grow past the limit: a short write,
    # then errors. The partial WAV must not stay behind. (The limit holds
    # for the plugin's log too, which stays far below it.)
    kx.add_plugin("a")
    kx.script("in.fix", BLOCK_SCRIPT)
    result = kx.run("in.fix", "out.wav", file_size_limit=limit)
    if limit >= HEADER_BYTES + sum(BLOCKS):
        assert result.stderr == kx.expected(conversion(kx.lib("a"), "in.fix", "out.wav", BLOCKS))
        assert result.status == 0
        assert (kx.root / "out.wav").stat().st_size == HEADER_BYTES + sum(BLOCKS)
        return
    _check_write_failure(kx, result, BLOCKS, "out.wav")
    assert not (kx.root / "out.wav").exists()


# ---- plugins that break their side of the interface ----

# (script, then either the sizes of the blocks written before the fault,
# or ("ok", block sizes, data) for a run that must succeed)
PLUGIN_FAULT_CASES = [
    ("count above BufferBytes", ["buffer 8", "block hex 0102", "block count 9", "block hex 03"], [2]),
    ("count of 2^32-1", ["buffer 8", "block count 4294967295", "block hex 03"], []),
    ("count in the last block", ["buffer 8", "block hex 0102", "block count 9"], [2]),
    # The first block ends past a page boundary of the stream, where the
    # bytes after it wait for the next block's write.
    ("count after a block past a page", ["buffer 8192", "block fill 5000 7", "block count 8193"], [5000]),
    ("count equal to BufferBytes", ["buffer 8", "block hex 0102030405060708", "block count 8"],
     # the host buffer still holds what the first block left in it
     ("ok", [8, 8], bytes.fromhex("0102030405060708") * 2)),
    ("null block with bytes", ["buffer 0", "block hex 0102", "block null 5", "block hex 03"], [2]),
    ("null block with bytes first", ["buffer 0", "block null 1"], []),
    ("null block without bytes", ["buffer 0", "block hex 0102", "block null 0", "block hex 03"],
     ("ok", [2, 0, 1], bytes.fromhex("010203"))),
    ("host buffer, BufferBytes set to 0",
     ["buffer 8", "block hex 0102", "setbuffer 0", "block hex 0304", "block hex 05"],
     ("ok", [2, 2, 1], bytes.fromhex("0102030405"))),
    ("host buffer, BufferBytes made smaller",
     ["buffer 8", "setbuffer 2", "block hex 01020304", "block hex 0506070809"],
     ("ok", [4, 5], bytes.fromhex("010203040506070809"))),
    ("host buffer, BufferBytes made larger", ["buffer 8", "block hex 01", "setbuffer 100000", "block count 9"],
     [1]),
    ("plugin blocks, BufferBytes set",
     ["buffer 0", "block hex 0102", "setbuffer 16", "block hex 0304", "block hex 05"],
     ("ok", [2, 2, 1], bytes.fromhex("0102030405"))),
]


@pytest.mark.parametrize("output", ["out.wav", "-"])
@pytest.mark.parametrize("lines, outcome", [c[1:] for c in PLUGIN_FAULT_CASES],
                         ids=[c[0] for c in PLUGIN_FAULT_CASES])
def test_plugin_lengths_are_checked(kx, lines, outcome, output):
    kx.add_plugin("a")
    kx.script("in.fix", "\n".join(lines) + "\n")
    result = kx.run("in.fix", output)
    log = kx.log()
    assert_one_library_at_a_time(log)
    a = kx.lib("a")
    buffers = decode_buffers(log, a)
    # The mode that Open chose holds to the end, whatever the plugin writes
    # into BufferBytes later.
    if lines[0] == "buffer 0":
        assert buffers == ["null"] + ["prev"] * (len(buffers) - 1)
    else:
        assert buffers == ["same"] * len(buffers)
    assert events(log, a)[-2:] == ["close", "unload"]
    if isinstance(outcome, tuple):
        _, sizes, data = outcome
        assert result.stderr == kx.expected(conversion(a, "in.fix", output, sizes))
        assert result.status == 0
        if output == "-":
            assert result.stdout == pcm16_stereo_header(len(data)) + data
        else:
            assert (kx.root / "out.wav").read_bytes() == pcm16_stereo_header(len(data)) + data
        return
    expected = prologue(a, "in.fix", output) + progress(outcome) + PLUGIN_FAULT + TRAILER
    assert (result.status, result.stderr) == (2, kx.expected(expected))
    # Decode is called no more after the faulty block.
    assert len(buffers) == len(outcome) + 1
    if output == "-":
        # What went out before the fault can't be taken back: the header as
        # the stream started (the sizes of no samples), then the blocks.
        assert result.stdout[:HEADER_BYTES] == pcm16_stereo_header(0)
        assert len(result.stdout) == HEADER_BYTES + sum(outcome)
    else:
        assert not (kx.root / "out.wav").exists()
