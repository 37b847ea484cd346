"""The libopenmpt plugin (25-openmpt), on the target under test: modules
made here (tests/modules.py: ProTracker and Scream Tracker 3) render as
Debian's openmpt123 renders them at the plugin's settings, byte for byte,
16-bit and float, on every target (so the Windows output is the native one
too). libopenmpt loads a module cut
after its header without a word, the missing notes and samples silent:
that converts, as openmpt123 plays it; a file it can't load is refused."""
import array
import random
import re

import pytest

from audio import read_wav
from harness import DONE, assert_converted_or_failed_cleanly, chosen, run_tool
from modules import make_mod, make_s3m

PLUGIN = "25-openmpt"
RATE = 48000

# openmpt123's options for what the plugin renders: the first subsong, once,
# stereo at 48 kHz, and the render settings the plugin sets (no dither: its
# noise is seeded afresh on every run).
OPENMPT123 = ["--samplerate", RATE, "--channels", 2, "--subsong", 0, "--repeat", 0, "--end-time", 0,
              "--gain", 0, "--stereo", 100, "--filter", 8, "--ramping", -1, "--dither", 0]


def openmpt123(module, want_float):
    """openmpt123's raw interleaved samples for `module`."""
    run_tool("openmpt123", "--render", "--output-type", "raw", "--force", "--quiet",
             "--float" if want_float else "--no-float", *OPENMPT123, "--", module)
    return module.with_name(module.name + ".raw").read_bytes()


def clamped(data):
    return array.array("f", (max(-1.0, min(1.0, v)) for v in array.array("f", data))).tobytes()


# id: (maker, seconds of song before the library's fade at its end)
MODULES = {
    "mod": (make_mod, 11.52),  # three orders of 64 rows at 60 ms
    "s3m": (make_s3m, 5.12),   # one order of 64 rows at 80 ms
}


@pytest.fixture(scope="module")
def made(audio):
    paths = {}
    for kind, (maker, _) in MODULES.items():
        paths[kind] = audio / f"tune.{kind}"
        maker(paths[kind])
    return paths


@pytest.fixture(scope="module")
def module(made):
    return made["mod"]


@pytest.mark.parametrize("want_float", [False, True], ids=["int", "float"])
@pytest.mark.parametrize("kind", MODULES)
def test_output_is_openmpt123s(build, made, tmp_path, kind, want_float):
    got = build.decode(build.bundled(PLUGIN), made[kind], tmp_path / "got.wav", want_float=want_float)
    assert (got.format_tag, got.channels, got.rate, got.bits) == ((3, 2, RATE, 32) if want_float else (1, 2, RATE, 16))
    expected = openmpt123(made[kind], want_float)
    seconds = MODULES[kind][1]
    assert seconds < got.frames / RATE < seconds + 0.2
    if want_float:
        assert all(-1.0 <= v <= 1.0 for v in got.samples())
        expected = clamped(expected)
    assert got.data == expected


def test_kadex_takes_a_module_to_this_plugin(build, tmp_path):
    make_mod(tmp_path / "TUNE.MOD", orders=(1,), speed=1)
    status, err = build.run_kadex("TUNE.MOD", "out.wav", cwd=tmp_path)
    assert status == 0, err
    assert err.startswith(chosen(PLUGIN + build.library_suffix, "Tracker module player on libopenmpt").rstrip("\n"))
    assert err.endswith(DONE)
    assert read_wav(tmp_path / "out.wav").data == openmpt123(tmp_path / "TUNE.MOD", False)


def test_serves_every_extension_the_library_reports(build, module):
    help_text = run_tool("openmpt123", "--help").stdout.decode()
    reported = re.search(r"Supported file formats: *\n\s*(.+)", help_text).group(1).split(", ")
    c = build.check(build.bundled(PLUGIN), module)
    assert c.status == 0, c.out
    assert f"Extensions: {';'.join('*.' + e for e in reported)}\n" in c.out
    assert "host buffer" in c.out


# A ProTracker module's header is its first 1084 bytes (the title, 31 sample
# headers, the order list and the tag); its two patterns of 1024 bytes
# follow, then the samples.
CUT = {
    "in the samples": 1084 + 2048 + 1500,
    "in the second pattern": 1084 + 1024 + 300,
    "after the header": 1084,
}
REFUSED = {
    "empty": b"",
    "cut in the header": 600,
    "text": b"not a module\n" * 200,
    "zeros": bytes(4096),
}


@pytest.mark.parametrize("how", CUT)
def test_a_module_cut_after_its_header_converts_as_openmpt123_plays_it(build, module, tmp_path, how):
    cut = tmp_path / "cut.mod"
    cut.write_bytes(module.read_bytes()[:CUT[how]])
    got = build.decode(build.bundled(PLUGIN), cut, tmp_path / "got.wav")
    assert got.data == openmpt123(cut, False)
    assert got.data != openmpt123(module, False)


@pytest.mark.parametrize("want_float", [False, True], ids=["int", "float"])
def test_refuses_what_the_library_cannot_load(build, module, tmp_path, want_float):
    for name, content in REFUSED.items():
        if isinstance(content, int):
            content = module.read_bytes()[:content]
        (tmp_path / f"{name}.mod").write_bytes(content)
    (tmp_path / "folder.mod").mkdir()
    for name in [*REFUSED, "folder", "missing"]:
        c = build.check(build.bundled(PLUGIN), tmp_path / f"{name}.mod", want_float=want_float)
        assert c.status == 3, f"{name}: exit {c.status}\n{c.out}{c.err}"


def flipped(data, rng, every):
    out = bytearray(data)
    for _ in range(max(1, len(out) // every)):
        out[rng.randrange(len(out))] ^= 1 << rng.randrange(8)
    return bytes(out)


# name: a spoilt module, from its bytes and a random generator. The library
# reads whatever the numbers say (sample lengths, pattern counts, effects),
# so these reach its bounds checks.
DAMAGED = {
    "bits flipped throughout": lambda d, rng: flipped(d, rng, 50),
    "bits flipped in the header": lambda d, rng: flipped(d[:1084], rng, 20) + d[1084:],
    "sample headers zeroed": lambda d, rng: d[:20] + bytes(31 * 30) + d[20 + 31 * 30:],
    "random patterns": lambda d, rng: d[:1084] + rng.randbytes(2048) + d[1084 + 2048:],
    "random bytes after the tag": lambda d, rng: d[:1084] + rng.randbytes(len(d) - 1084),
}


@pytest.mark.parametrize("how", DAMAGED)
def test_a_damaged_module_converts_or_fails_cleanly(kx, module, how):
    kx.add_decoder(PLUGIN)
    (kx.root / "in.mod").write_bytes(DAMAGED[how](module.read_bytes(), random.Random(how)))
    before = kx.snapshot()
    assert_converted_or_failed_cleanly(kx, kx.run("in.mod", timeout=60), "in.mod", before)
