"""The kit's example plugin: what it generates, what it refuses, and that it
builds on its own few lines of CMake, outside the kadex tree."""
import math
import shutil
import subprocess

import pytest

from harness import tool

TONE = {"frequency": 440.0, "seconds": 0.25, "rate": 16000, "channels": 3, "amplitude": 0.75}


def tone_file(path, first_line="ktone 1", **overrides):
    values = {**TONE, **overrides}
    lines = [first_line] + [f"{k} {v}" for k, v in values.items()]
    path.write_text("\n".join(lines) + "\n")
    return path


def expected_tone(frames, scale=None):
    """The generator's formula; integer samples rounded from it."""
    step = 2 * math.pi * TONE["frequency"] / TONE["rate"]
    out = []
    for n in range(frames):
        v = TONE["amplitude"] * math.sin(step * n)
        out += [round(v * scale) if scale else v] * TONE["channels"]
    return out


@pytest.mark.parametrize("want_float", [False, True], ids=["int", "float"])
def test_generates_the_tone_it_describes(build, tmp_path, want_float):
    src = tone_file(tmp_path / "a.ktone")
    got = build.decode(build.tone_plugin, src, tmp_path / "got.wav", want_float=want_float)
    frames = round(TONE["seconds"] * TONE["rate"])
    assert (got.channels, got.rate, got.frames) == (TONE["channels"], TONE["rate"], frames)
    if want_float:
        assert (got.format_tag, got.bits) == (3, 32)
        assert max(abs(a - b) for a, b in zip(got.samples(), expected_tone(frames))) < 1e-6
    else:
        assert (got.format_tag, got.bits) == (1, 16)
        # Within one step of the formula: only the rounding of a tie may differ.
        assert max(abs(a - b) for a, b in zip(got.samples(), expected_tone(frames, 32767))) <= 1


def test_a_stream_of_whole_blocks_and_an_empty_one(build, tmp_path):
    # 2048 frames at 1024 frames a block: the end comes with the second block.
    src = tone_file(tmp_path / "b.ktone", seconds=2048 / 16000)
    c = build.check(build.tone_plugin, src)
    assert c.status == 0 and "2048 frames) in 2 Decode calls" in c.out, c.out
    src = tone_file(tmp_path / "c.ktone", seconds=0)
    c = build.check(build.tone_plugin, src)
    assert c.status == 0 and "Decoded 0 bytes (0 frames) in 1 Decode calls" in c.out, c.out


@pytest.mark.parametrize("content", [
    "",
    "ktone 2\nfrequency 440\n",
    "ktone 1x\n",
    "ktone 1\nvolume 3\n",
    "ktone 1\nchannels 0\n",
    "ktone 1\nrate 8000\nfrequency 4001\n",
    "ktone 1\nseconds -1\n",
    "ktone 1\namplitude 1.5\n",
    "ktone 1\nseconds\n",
], ids=["empty", "version-2", "bad-magic", "unknown-key", "no-channels", "above-nyquist",
        "negative-length", "too-loud", "no-value"])
def test_refuses_malformed_tone_files(build, tmp_path, content):
    src = tmp_path / "bad.ktone"
    src.write_text(content)
    c = build.check(build.tone_plugin, src)
    assert c.status == 3, c.out + c.err


def test_shipped_sample_passes(build):
    c = build.check(build.tone_plugin, build.target.source_dir / "kit" / "example" / "sample.ktone", want_float=True)
    assert c.status == 0, c.out + c.err
    assert "Stream: 2 channels, Bits -32, 44100 Hz" in c.out
    assert "66150 frames" in c.out


def test_builds_alone_with_its_own_cmake(build, tmp_path):
    """As a plugin author would: copy the example out, point it at the
    SDK (here the one the build lays out as it is installed), configure and
    build it, and check the result."""
    cmake = tool("cmake")
    src = tmp_path / "tone-src"
    shutil.copytree(build.target.source_dir / "kit" / "example", src)
    out = tmp_path / "tone-build"
    args = [cmake, "-S", src, "-B", out, f"-DKadexPlugin_DIR={build.sdk / 'share' / 'cmake' / 'KadexPlugin'}"]
    if build.target.toolchain_file:
        args.append(f"-DCMAKE_TOOLCHAIN_FILE={build.target.toolchain_file}")
    for cmd in (args, [cmake, "--build", out]):
        r = subprocess.run([str(a) for a in cmd], capture_output=True)
        assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    plugin = out / ("tone" + build.library_suffix)
    assert plugin.is_file()
    c = build.check(plugin, src / "sample.ktone")
    assert c.status == 0, c.out + c.err
    assert "No breach found." in c.out
