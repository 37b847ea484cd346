"""Bad inputs: awkward names and long paths, a folder given as the input,
and the reproducers that fuzzing found in the real decoder plugins. A run
either converts (a WAV whose sizes agree with its length) or fails cleanly:
exit status 2, one report, no output left, the input untouched. It never
crashes or hangs. (Damaged and cut files through the decoders are
tests/decoders/test_damage.py's table.)"""

import re
import shutil
from pathlib import Path

import pytest

from harness import (CANNOT_CREATE_OUTPUT, DONE, OPEN_FAILED, SOURCE_DIR, TRAILER, assert_converted_or_failed_cleanly, digest,
                     fill_data, fill_script, known_fault, progress, prologue)
from wav_header import pcm16_stereo_header

BLOCKS = [10, 6]


# ---- names and paths ----

def _cp932_can_show(text):
    try:
        text.encode("cp932")
        return True
    except UnicodeEncodeError:
        return False


BOTH, POSIX = "both", "posix"
NAMES = [
    ("Japanese", "曲.fix", BOTH),
    ("accented Latin", "café.fix", BOTH),
    ("beyond the BMP", "🎵.fix", BOTH),
    ("spaces", "my  song .x.fix", BOTH),
    ("leading spaces", "  lead.fix", BOTH),
    ("single quote", "it's.fix", BOTH),
    ("double quotes", 'say "hi".fix', POSIX),
    ("format directives", "%n%s%ls%d.fix", BOTH),
    ("shell characters", "a;b&c|d$(e)`f`.fix", POSIX),
    ("tab and line feed", "tab\there\nnext.fix", POSIX),
    ("backslash", "back\\slash.fix", POSIX),
    ("leading hyphen, reached through ./", "./-song.fix", BOTH),
]


@pytest.mark.parametrize("name, targets", [n[1:] for n in NAMES], ids=[n[0] for n in NAMES])
def test_awkward_name_converts(kx, name, targets):
    if targets == POSIX and kx.windows:
        pytest.skip("Windows file names can't hold this")
    kx.add_plugin("a")
    source = kx.script(name, fill_script(BLOCKS))
    result = kx.run(name)
    assert result.status == 0, result.stderr
    text = prologue(kx.lib("a"), name, name + ".wav") + progress(BLOCKS) + DONE
    if kx.windows and not _cp932_can_show(name):
        # A character code page 932 lacks comes out as one stand-in (the
        # system's nearest letter, or "?"), and the message goes on.
        pattern = b"".join(re.escape(kx.expected(c)) if _cp932_can_show(c) else rb"[\x20-\x7e]" for c in text)
        assert re.fullmatch(pattern, result.stderr), result.stderr
    else:
        assert result.stderr == kx.expected(text)
    target = source.parent / (source.name + ".wav")
    assert target.read_bytes() == pcm16_stereo_header(sum(BLOCKS)) + fill_data(BLOCKS)
    assert source.read_bytes() == fill_script(BLOCKS).encode()


def test_leading_hyphen_is_an_option_not_a_file(kx):
    kx.add_plugin("a")
    kx.script("-song.fix", fill_script(BLOCKS))
    kx.script("in.fix", fill_script(BLOCKS))
    before = kx.snapshot()
    alone = kx.run("-song.fix")
    assert (alone.status, alone.stderr) == (1, b"")
    # As an output name it is an option too: the default output is used.
    result = kx.run("in.fix", "-song.fix")
    assert result.status == 0
    assert (kx.root / "in.fix.wav").exists()
    after = kx.snapshot()
    del after["in.fix.wav"]
    assert after == before


def test_path_longer_than_260_characters(kx):
    folder = "/".join(["d" * 50] * 6)
    name = folder + "/in.fix"
    assert len(name) > 260
    kx.add_plugin("a")
    kx.script(name, fill_script(BLOCKS))
    result = kx.run(name)
    assert result.status == 0, result.stderr
    assert result.stderr == kx.expected(prologue(kx.lib("a"), name, name + ".wav") + progress(BLOCKS) + DONE)
    assert (kx.root / (name + ".wav")).read_bytes() == pcm16_stereo_header(sum(BLOCKS)) + fill_data(BLOCKS)


def test_output_name_too_long_for_the_file_system(kx):
    # A 255-character name is the longest a folder holds; its default
    # output, 4 characters longer, can't be made.
    name = "x" * 251 + ".fix"
    kx.add_plugin("a")
    kx.script(name, fill_script(BLOCKS))
    before = kx.snapshot()
    result = kx.run(name)
    assert (result.status, result.stderr) == (2, kx.expected(CANNOT_CREATE_OUTPUT + TRAILER))
    assert kx.snapshot() == before


# ---- files the real decoders can't take ----

@pytest.mark.parametrize("decoder, extension", [("vorbis", "ogg"), ("sndfile", "paf"), ("ffmpeg", "wav")])
def test_folder_given_as_input(kx, decoder, extension):
    kx.add_decoder(decoder)
    (kx.root / f"dir.{extension}").mkdir()
    before = kx.snapshot()
    result = kx.run(f"dir.{extension}", "out.wav")
    assert (result.status, result.stderr) == (2, kx.expected(OPEN_FAILED + TRAILER))
    assert kx.snapshot() == before


# Reproducers that fuzzing the decoders found, replayed through kadex:
# (file under fuzz/regressions/, decoder, what kadex does today or None,
# what a sanitizer build of kadex reports besides). A fault starting with
# "sometimes" depends on what uninitialised memory holds.
REPRODUCERS = [
    ("fuzz_vorbis/comment-list-unallocated.ogg", "vorbis", None, None),
    ("fuzz_vorbis/comment-entry-unallocated.ogg", "vorbis", None, None),
    ("fuzz_vorbis/vendor-length-huge.ogg", "vorbis", None, None),
    ("fuzz_vorbis/lookup-values-overflow.ogg", "vorbis", None, None),
    ("fuzz_vorbis/sample-conversion-overflow.ogg", "vorbis", None, None),
    ("fuzz_vorbis/sparse-codebook-leak.ogg", "vorbis", None, None),
    ("fuzz_ffmpeg/chunk-table-huge.m4a", "ffmpeg", None, None),
    # Found in libsndfile's Ogg reader, which kadex no longer uses; the
    # Ogg file goes to the plugin that reads Ogg natively and on Windows.
    ("open/fuzz_sndfile/vorbis-header-leak.ogg", "ogg", None, None),
    ("fuzz_gme/psg-clock-overflows-buffer.vgm", "gme", None, None),
    ("open/fuzz_gme/wild-access-in-play.vgm", "gme", None, None),
    ("open/fuzz_gme/wild-access-at-start.vgm", "gme", None, None),
]


@pytest.mark.parametrize("path, decoder, fault, sanitizer_report", REPRODUCERS,
                         ids=[r[0] for r in REPRODUCERS])
def test_fuzzing_reproducer(kx, request, path, decoder, fault, sanitizer_report):
    kx.add_decoder(decoder)
    known_fault(request, fault is not None, fault or "", always=not (fault or "").startswith("sometimes"))
    known_fault(request, kx.build.sanitized and sanitizer_report is not None, sanitizer_report or "")
    name = "in" + Path(path).suffix
    shutil.copy2(SOURCE_DIR / "fuzz" / "regressions" / path, kx.root / name)
    source = digest(kx.root / name)
    before = kx.snapshot()
    result = kx.run(name, timeout=120)
    assert_converted_or_failed_cleanly(kx, result, name, before)
    assert digest(kx.root / name) == source
