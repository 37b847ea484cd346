"""Where the output goes wrong: a file system that fills up, a folder that
can't be written, standard streams that are closed or stop reading."""

import os
import subprocess
from pathlib import Path

import pytest

from harness import (CANNOT_CREATE_OUTPUT, DONE, OPEN_FAILED, TRAILER, WRITE_FAILED, assert_failed_cleanly, fill_data,
                     fill_script, progress, prologue)
from wav_header import HEADER_BYTES, pcm16_stereo_header


# ---- a small file system that fills up ----

def _mount_tmpfs(path: Path, size: str, options=""):
    path.mkdir(exist_ok=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}{options}", "tmpfs", str(path)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"can't mount a tmpfs here (needs root with CAP_SYS_ADMIN): {done.stderr.strip()}")


def _unmount(path: Path):
    subprocess.run(["umount", str(path)], check=True)


@pytest.fixture
def small_disk(kx):
    """A 64 KiB tmpfs at small/ in the test folder."""
    path = kx.root / "small"
    _mount_tmpfs(path, "64k")
    yield path
    _unmount(path)


CAPACITY = 64 * 1024

# (blocks delivered, bytes already taken by another file, blocks reported
# before the write fails, or None when everything fits). A block's write
# takes its bytes up to the last page boundary of the file they reach; the
# rest go out with the next block's, or at the end.
FULL_DISK_CASES = [
    ("full in the seventh block", [10000] * 10, 0, 6),
    ("full from the start: the header fails", [10000] * 3, CAPACITY, 0),
    ("room for one page: the second block fails", [4096, 4096], CAPACITY - 4096, 1),
    ("exactly enough", [CAPACITY - HEADER_BYTES - 92, 92], 0, None),
    ("one byte short: the last byte fails at the end", [CAPACITY - HEADER_BYTES - 92, 93], 0, 2),
]


@pytest.mark.parametrize("blocks, taken, written", [c[1:] for c in FULL_DISK_CASES],
                         ids=[c[0] for c in FULL_DISK_CASES])
def test_file_system_fills_up(kx, small_disk, blocks, taken, written):
    kx.add_plugin("a")
    kx.script("in.fix", fill_script(blocks))
    if taken:
        (small_disk / "other").write_bytes(b"\x55" * taken)
    target = "small/out.wav" if not kx.windows else "small\\out.wav"
    before = kx.snapshot()
    result = kx.run("in.fix", target)
    head = prologue(kx.lib("a"), "in.fix", target)
    if written is None:
        assert result.status == 0, result.stderr
        assert result.stderr == kx.expected(head + progress(blocks) + DONE)
        assert (small_disk / "out.wav").read_bytes() == pcm16_stereo_header(sum(blocks)) + fill_data(blocks)
        return
    assert_failed_cleanly(kx, result, head + progress(blocks[:written]) + WRITE_FAILED + TRAILER, before)
    assert result.stderr == kx.expected(head + progress(blocks[:written]) + WRITE_FAILED + TRAILER)
    assert any(line.endswith(" close") for line in kx.log()), "the plugin is closed after a write failure"


# ---- a folder that can't be written ----

@pytest.fixture
def read_only_folder(kx):
    """ro/ in the test folder: a file system mounted read-only (root can't
    write there either), holding one file, old.wav."""
    path = kx.root / "ro"
    _mount_tmpfs(path, "64k")
    (path / "old.wav").write_bytes(b"RIFF\x24\x00\x00\x00WAVE an older file\n")
    subprocess.run(["mount", "-o", "remount,ro", str(path)], check=True)
    yield path
    _unmount(path)


@pytest.mark.parametrize("name", ["out.wav", "old.wav"], ids=["new file", "existing file"])
def test_read_only_file_system(kx, read_only_folder, name):
    kx.add_plugin("a")
    kx.script("in.fix", fill_script([100]))
    before = kx.snapshot()
    result = kx.run("in.fix", "ro/" + name if not kx.windows else "ro\\" + name)
    assert_failed_cleanly(kx, result, CANNOT_CREATE_OUTPUT + TRAILER, before)
    assert result.stderr == kx.expected(CANNOT_CREATE_OUTPUT + TRAILER)
    assert not any(" open " in line for line in kx.log()), "Open is never called"


def test_folder_without_write_permission(open_tree, as_nobody):
    kx = open_tree
    kx.add_plugin("a")
    kx.script("in.fix", fill_script([100]))
    (kx.root / "locked").mkdir(mode=0o555)
    (kx.root / "locked").chmod(0o555)
    before = kx.snapshot()
    result = kx.run("in.fix", "locked/out.wav", **as_nobody)
    assert_failed_cleanly(kx, result, CANNOT_CREATE_OUTPUT + TRAILER, before)
    assert result.stderr == kx.expected(CANNOT_CREATE_OUTPUT + TRAILER)


def test_output_file_without_write_permission(open_tree, as_nobody):
    kx = open_tree
    kx.add_plugin("a")
    kx.script("in.fix", fill_script([100]))
    (kx.root / "out.wav").write_bytes(b"RIFF\x24\x00\x00\x00WAVE someone else's file\n")
    (kx.root / "out.wav").chmod(0o444)
    before = kx.snapshot()
    result = kx.run("in.fix", "out.wav", **as_nobody)
    assert_failed_cleanly(kx, result, CANNOT_CREATE_OUTPUT + TRAILER, before)


def test_input_without_read_permission(open_tree, as_nobody):
    kx = open_tree
    kx.add_plugin("a")
    kx.script("in.fix", fill_script([100])).chmod(0o200)
    before = kx.snapshot()
    result = kx.run("in.fix", "out.wav", **as_nobody)
    assert_failed_cleanly(kx, result, OPEN_FAILED + TRAILER, before)
    assert result.stderr == kx.expected(OPEN_FAILED + TRAILER)


# ---- standard streams ----

BLOCKS = [1000, 1000]


def _closing(*fds):
    def close():
        for fd in fds:
            os.close(fd)
    return close


def test_standard_output_closed_while_writing_there(kx):
    kx.add_plugin("a")
    kx.script("in.fix", fill_script(BLOCKS))
    before = kx.snapshot()
    result = kx.run("in.fix", "-", stdout=None, preexec_fn=_closing(1))
    assert_failed_cleanly(kx, result, prologue(kx.lib("a"), "in.fix", "-") + WRITE_FAILED + TRAILER, before)
    assert result.stderr == kx.expected(prologue(kx.lib("a"), "in.fix", "-") + WRITE_FAILED + TRAILER)


@pytest.mark.parametrize("closed", [(0,), (1,), (2,), (0, 1, 2)],
                         ids=["stdin", "stdout", "stderr", "all three"])
def test_closed_standard_streams_leave_a_file_output_intact(kx, closed):
    # A descriptor left closed is the first one the next open takes: the
    # output file must not end up sharing it with the messages.
    if kx.windows and closed == (0, 1, 2):
        # Wine's connection to its server then takes descriptor 2 and is
        # handed to the program as its standard error: the first message
        # breaks Wine's protocol and Wine ends the program with status 0.
        pytest.skip("with all three closed, Wine gives the program its own server pipe as standard error")
    kx.add_plugin("a")
    kx.script("in.fix", fill_script(BLOCKS))
    std = {0: "stdin", 1: "stdout", 2: "stderr"}
    result = kx.run("in.fix", "out.wav", preexec_fn=_closing(*closed), **{std[fd]: None for fd in closed})
    assert result.status == 0, result.stderr
    if 2 not in closed:
        assert result.stderr == kx.expected(prologue(kx.lib("a"), "in.fix", "out.wav") + progress(BLOCKS) + DONE)
    assert (kx.root / "out.wav").read_bytes() == pcm16_stereo_header(sum(BLOCKS)) + fill_data(BLOCKS)


def test_failure_with_standard_error_closed_still_cleans_up(kx):
    kx.add_plugin("a")
    kx.script("in.fix", "fail\n")
    before = kx.snapshot()
    result = kx.run("in.fix", "out.wav", stderr=None, preexec_fn=_closing(2))
    assert result.status == 2
    assert kx.snapshot() == before


def test_broken_pipe(kx):
    # The reader takes the header and a little more, then goes away.
    kx.add_plugin("a")
    kx.script("in.fix", "block repeat 65536 100000000\n")
    before = kx.snapshot()
    process = subprocess.Popen(kx.command("in.fix", "-"), cwd=kx.root, env=kx.environment(),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert process.stdout.read(100)[:4] == b"RIFF"
    process.stdout.close()
    stderr = process.stderr.read()
    status = process.wait(timeout=120)
    assert status == 2, (status, stderr[-200:])
    assert stderr.endswith(kx.expected(WRITE_FAILED + TRAILER)), stderr[-200:]
    assert stderr.startswith(kx.expected(prologue(kx.lib("a"), "in.fix", "-")))
    assert kx.snapshot() == before
