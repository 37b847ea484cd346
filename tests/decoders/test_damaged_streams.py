"""Damaged and cut files of the formats 06-flac and 07-ogg serve, through
kadex on the build under test: each ends with the plugin fault message
and the trailer, status 2, and no output file, whatever was decoded before
the damage. The plugins report the fault through the checks kadex makes of
every block (a null block that claims bytes, a count past the buffer)."""
import random
import re

import pytest

from audio import synth
from harness import run_tool


def make_flac(src, out):
    run_tool("flac", "-s", "-f", "-o", out, src)


def make_vorbis(src, out):
    run_tool("oggenc", "-Q", "-o", out, src)


def make_opus(src, out):
    run_tool("opusenc", "--quiet", src, out)


# id: (extension, plugin, maker)
FORMATS = {
    "flac": (".flac", "06-flac", make_flac),
    "vorbis": (".ogg", "07-ogg", make_vorbis),
    "opus": (".opus", "07-ogg", make_opus),
}


def ogg_pages(data):
    """(offset, length) of each page."""
    pages = []
    at = 0
    while at + 27 <= len(data) and data[at:at + 4] == b"OggS":
        segments = data[at + 26]
        length = 27 + segments + sum(data[at + 27:at + 27 + segments])
        pages.append((at, length))
        at += length
    assert at == len(data), "the encoder's file should be nothing but pages"
    return pages


def scrambled(data, at, length, seed):
    rng = random.Random(seed)
    out = bytearray(data)
    for k in range(at, at + length):
        out[k] ^= rng.randrange(1, 256)
    return bytes(out)


def damage(fmt, data, how):
    n = len(data)
    if how == "200 bytes scrambled in the middle":
        return scrambled(data, n // 2, 200, 1)
    if how == "one byte changed in the middle":
        return scrambled(data, n // 2, 1, 2)
    if how == "cut in half":
        return data[:n // 2]
    if how == "cut 100 bytes short":
        return data[:n - 100]
    if fmt == "flac":
        if how == "a frame left out":
            # Two sync codes apart in the middle: everything between goes.
            first = data.index(b"\xff\xf8", n // 2)
            second = data.index(b"\xff\xf8", first + 2)
            return data[:first] + data[second:]
    else:
        pages = ogg_pages(data)
        if how == "cut after a whole page":
            at, length = pages[len(pages) // 2]
            return data[:at + length]
        if how == "a page left out":
            at, length = pages[len(pages) // 2]
            return data[:at] + data[at + length:]
        if how == "last page damaged":
            at, length = pages[-1]
            return scrambled(data, at + length - 10, 10, 3)
    raise AssertionError(f"{how} has no meaning for {fmt}")


COMMON = ["200 bytes scrambled in the middle", "one byte changed in the middle", "cut in half",
          "cut 100 bytes short"]
CASES = [(f, h) for f in FORMATS for h in COMMON] + \
        [("flac", "a frame left out")] + \
        [(f, h) for f in ("vorbis", "opus") for h in ("cut after a whole page", "a page left out", "last page damaged")]


@pytest.fixture(scope="module")
def encoded(audio):
    made = {}

    def make(fmt):
        if fmt not in made:
            ext, _, maker = FORMATS[fmt]
            src = synth(audio / f"damage-{fmt}.wav", rate=48000 if fmt == "opus" else 44100, seconds=4)
            out = audio / f"damage-{fmt}{ext}"
            maker(src, out)
            made[fmt] = out.read_bytes()
        return made[fmt]

    return make


def fault_report(plugin, suffix, name, bits_phrase):
    """kadex's whole standard error for a stream that faults after Open."""
    return re.compile(
        re.escape(f"適合プラグイン>{plugin}{suffix}\n") + r"概要>[^\n]+\n" +
        re.escape(f"出力フォーマット={bits_phrase}\n\nデコード {name}>out.wav\n") +
        r"(デコード>\d+ bytes\r)*" + re.escape("\nプラグインデコードエラー\n\nエラー終了です。\n"))


@pytest.mark.parametrize("fmt, how", CASES, ids=[f"{f}-{h.replace(' ', '-')}" for f, h in CASES])
def test_damaged_stream_is_a_fault(build, encoded, tmp_path, fmt, how):
    ext, plugin, _ = FORMATS[fmt]
    whole = encoded(fmt)
    name = "in" + ext
    (tmp_path / name).write_bytes(damage(fmt, whole, how))
    rate = 48000 if fmt == "opus" else 44100
    for want_float in (False, True):
        status, err = build.run_kadex(*(["-f"] if want_float else []), name, "out.wav", cwd=tmp_path)
        phrase = f"{rate}hz, 2ch, {32 if want_float else 16} bit"
        assert status == 2, err
        assert fault_report(plugin, build.library_suffix, name, phrase).fullmatch(err), err
        assert sorted(p.name for p in tmp_path.iterdir()) == [name]


@pytest.mark.parametrize("fmt", FORMATS)
def test_the_whole_file_converts(build, encoded, tmp_path, fmt):
    """The files damaged above, whole: the fault is the damage's."""
    ext, plugin, _ = FORMATS[fmt]
    (tmp_path / ("in" + ext)).write_bytes(encoded(fmt))
    status, err = build.run_kadex("in" + ext, "out.wav", cwd=tmp_path)
    assert status == 0 and err.endswith("\nおわり\n"), err
    assert f"適合プラグイン>{plugin}{build.library_suffix}\n" in err
