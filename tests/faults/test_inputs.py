"""Bad inputs: awkward names and long paths, and empty, cut, damaged or
wrong files through the real decoder plugins, the reproducers that fuzzing
found among them. A run either converts (a WAV whose sizes agree with its
length) or fails cleanly: exit status 2, one report, no output left, the
input untouched. It never crashes or hangs."""

import random
import re
import shutil
import subprocess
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


# ---- damaged files through the real decoders ----

def _tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.fail(f"{name} is missing (the faults tests make their audio with Debian's sox and encoders)")
    return path


@pytest.fixture(scope="session")
def sources(tmp_path_factory):
    """Small real files of every format the decoders take, made once."""
    folder = tmp_path_factory.mktemp("sources")
    wav = folder / "tone.wav"
    subprocess.run([_tool("sox"), "-R", "-n", "-r", "22050", "-c", "2", "-b", "16", str(wav),
                    "synth", "0.5", "sine", "440", "sine", "660", "gain", "-3"], check=True)
    made = {"wav": wav}
    subprocess.run([_tool("oggenc"), "-Q", "-q", "1", "-o", str(folder / "tone.ogg"), str(wav)], check=True)
    made["ogg"] = folder / "tone.ogg"
    subprocess.run([_tool("flac"), "-s", "-o", str(folder / "tone.flac"), str(wav)], check=True)
    made["flac"] = folder / "tone.flac"
    subprocess.run([_tool("sox"), str(wav), str(folder / "tone.aiff")], check=True)
    made["aiff"] = folder / "tone.aiff"
    subprocess.run([_tool("opusenc"), "--quiet", str(wav), str(folder / "tone.opus")], check=True)
    made["opus"] = folder / "tone.opus"
    subprocess.run([_tool("lame"), "--silent", str(wav), str(folder / "tone.mp3")], check=True)
    made["mp3"] = folder / "tone.mp3"
    subprocess.run([_tool("ffmpeg"), "-v", "error", "-nostdin", "-i", str(wav), "-c:a", "aac", str(folder / "tone.m4a")],
                   check=True)
    made["m4a"] = folder / "tone.m4a"
    subprocess.run([_tool("wavpack"), "-q", str(wav), "-o", str(folder / "tone.wv")], check=True)
    made["wv"] = folder / "tone.wv"
    return made


def _damaged(data: bytes, how: str, seed: str) -> bytes:
    rng = random.Random(seed)
    if how == "empty":
        return b""
    if how.startswith("cut to "):
        amount = how[len("cut to "):]
        keep = int(len(data) * int(amount[:-1]) / 100) if amount.endswith("%") else int(amount)
        return data[:keep]
    if how == "bytes flipped throughout":
        out = bytearray(data)
        for _ in range(max(1, len(out) // 100)):
            out[rng.randrange(len(out))] ^= 1 << rng.randrange(8)
        return bytes(out)
    if how == "header zeroed":
        return bytes(64) + data[64:]
    if how == "random bytes":
        return bytes(rng.randrange(256) for _ in range(len(data)))
    if how == "another format's file":
        return b"RIFF" + data[4:] if not data.startswith(b"RIFF") else b"OggS" + data[4:]
    raise AssertionError(how)


DAMAGE = ["empty", "cut to 10", "cut to 100", "cut to 1000", "cut to 50%", "cut to 99%",
          "bytes flipped throughout", "header zeroed", "random bytes", "another format's file"]


# What each bundled decoder is tried on, alone in the plugin folder (the
# native folder holds both, and the first claims .ogg).
DECODERS = {"vorbis": ["ogg"], "sndfile": ["wav", "flac", "aiff", "ogg", "opus", "mp3"], "mpg123": ["mp3"],
            "flac": ["flac"], "ogg": ["ogg", "opus"],
            "ffmpeg": ["m4a", "wv", "wav", "flac", "ogg", "opus", "mp3"]}


DECODER_FORMATS = [(d, e) for d, extensions in DECODERS.items() for e in extensions]


@pytest.mark.parametrize("how", DAMAGE)
@pytest.mark.parametrize("decoder, extension", DECODER_FORMATS, ids=[f"{d}-{e}" for d, e in DECODER_FORMATS])
def test_damaged_file(kx, request, sources, decoder, extension, how):
    kx.add_decoder(decoder)
    # Found by fuzzing too (fuzz/regressions/open/fuzz_sndfile/); whether a
    # given cut meets it depends on where the cut falls.
    known_fault(request, kx.build.sanitized and decoder == "sndfile" and extension == "ogg",
                "sometimes: libsndfile leaks the vorbis_info of a damaged header", always=False)
    name = f"in.{extension}"
    (kx.root / name).write_bytes(_damaged(sources[extension].read_bytes(), how, f"{extension} {how}"))
    for float_request in (False, True):
        before = kx.snapshot()
        result = kx.run(*(["-f"] if float_request else []), name, timeout=60)
        if how == "empty":
            assert (result.status, result.stderr) == (2, kx.expected(OPEN_FAILED + TRAILER))
        assert_converted_or_failed_cleanly(kx, result, name, before)
        (kx.root / (name + ".wav")).unlink(missing_ok=True)


@pytest.mark.parametrize("decoder, extension", [("vorbis", "ogg"), ("sndfile", "flac"), ("sndfile", "wav")])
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
    ("open/fuzz_sndfile/vorbis-header-leak.ogg", "sndfile", None,
     "libsndfile leaks the vorbis_info of a damaged header (reported against an unloaded module)"),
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
