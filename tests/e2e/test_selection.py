"""Which plugin converts an input: the extension taken from the path, the
case-blind substring match, and the walk over the plugin folder."""

import pytest

from conftest import assert_one_library_at_a_time, events
from harness import NO_MATCHING_PLUGIN, conversion
from wav_header import pcm16_stereo_header

SCRIPT = "block hex 0a0b0c0d\n"
DATA = bytes.fromhex("0a0b0c0d")
E254 = "e" * 254

# (input path, extensions of plugin "a", outcome); outcomes:
#   "match"     plugin a converts the input
#   "no match"  a is loaded and asked, and doesn't take the input
#   "no ext"    the input has no extension: no library is even loaded
SELECTION_CASES = [
    ("input in capitals", "song.FIX", "*.fix", "match"),
    ("list in capitals", "song.fix", "*.OGG;*.FIX", "match"),
    ("both mixed", "SONG.fIx", "*.FiX", "match"),
    ("full-width letters", "song.ＦＩＸ", "*.ｆｉｘ", "match"),
    ("Greek and Cyrillic letters", "song.ΣЖ", "*.σж", "match"),
    ("tar.gz is .gz", "archive.tar.gz", "*.gz", "match"),
    ("tar.gz is not .tar", "archive.tar.gz", "*.tar", "no match"),
    ("dotted folder, dotless name", "audio.d/song", "*.d/song;*.d\\song;*.d", "no ext"),
    ("dotted folder, dotless name, backslash", "audio.d\\song", "*.d/song;*.d\\song;*.d", "no ext"),
    ("both slashes", "a.fix/b.fix\\song", "*.fix/b.fix\\song;*.fix\\song;*.fix", "no ext"),
    ("trailing dot matches any dot", "song.", "*.fix", "match"),
    ("trailing dot, list without a dot", "song.", "fix", "no match"),
    ("leading dot is all extension", ".fix", "*.fix", "match"),
    ("prefix of a listed extension", "x.fi", "*.fix", "match"),
    ("longer than a listed extension", "x.fixx", "*.fix", "no match"),
    ("255-character extension", "." + E254, "*.fix;*." + E254, "match"),
    ("256-character extension is none", "x/." + E254 + "e", "*.fix;*." + E254 + "e", "no ext"),
]


def _file_opened_for(kx, source):
    """Win32 drops the trailing dots of a name when it opens the file."""
    if kx.windows:
        return source.rstrip(".")
    return source


@pytest.mark.parametrize("source, extensions, outcome", [c[1:] for c in SELECTION_CASES],
                         ids=[c[0] for c in SELECTION_CASES])
def test_extension_selects_plugin(kx, source, extensions, outcome):
    if not kx.unicode_arguments and not source.isascii():
        pytest.skip("Wine can't pass non-ASCII arguments without glibc's ja_JP.UTF-8 locale")
    kx.add_plugin("a", extensions=extensions)
    if outcome == "match":
        kx.script(_file_opened_for(kx, source), SCRIPT)
    result = kx.run(source, "-")
    log = kx.log()
    assert_one_library_at_a_time(log)
    a = kx.lib("a")
    if outcome == "match":
        assert result.stderr == kx.expected(conversion(a, source, "-", [4]))
        assert (result.status, result.stdout) == (0, pcm16_stereo_header(len(DATA)) + DATA)
        assert f"{a} open {source} bits=0" in log
    else:
        assert (result.status, result.stderr, result.stdout) == (2, kx.expected(NO_MATCHING_PLUGIN), b"")
        if outcome == "no match":
            assert events(log, a) == ["load", "entry", "extensions", "unload"]
        else:
            assert log == []


def _convert_and_check(kx, chosen, summary):
    kx.script("in.fix", SCRIPT)
    result = kx.run("in.fix", "-")
    assert result.stderr == kx.expected(conversion(kx.lib(chosen), "in.fix", "-", [4], summary=summary))
    assert (result.status, result.stdout) == (0, pcm16_stereo_header(len(DATA)) + DATA)
    log = kx.log()
    assert_one_library_at_a_time(log)
    return log


def test_first_match_in_folder_order_wins_and_later_ones_are_never_loaded(kx):
    kx.add_plugin("a", extensions="*.x", summary="A")
    kx.add_plugin("b", extensions="*.FIX", summary="B")
    kx.add_plugin("c", extensions="*.fix", summary="C")
    log = _convert_and_check(kx, "b", "B")
    a, b, c = kx.lib("a"), kx.lib("b"), kx.lib("c")
    assert events(log, a) == ["load", "entry", "extensions", "unload"]
    assert events(log, b) == ["load", "entry", "extensions", "open in.fix bits=0", "summary",
                              "decode buffer=same", "close", "unload"]
    assert events(log, c) == []
    assert log.index(f"{a} unload") < log.index(f"{b} load")


@pytest.mark.parametrize("kind", ["entry returns 0", "no export", "garbage", "directory"])
def test_unusable_library_before_the_right_one_is_passed_over(kx, kind):
    if kind == "entry returns 0":
        # Its entry fills in the module and still says no: the host must
        # not call into it, and must use b's module instead.
        kx.add_plugin("a", extensions="*.fix", summary="A", entry=0)
    elif kind == "no export":
        kx.add_noexport("a")
    elif kind == "garbage":
        kx.add_garbage("a")
    else:
        kx.add_directory("a")
    kx.add_plugin("b", extensions="*.fix", summary="B")
    log = _convert_and_check(kx, "b", "B")
    a = kx.lib("a")
    if kind in ("entry returns 0", "no export"):
        expected = ["load", "entry", "unload"] if kind == "entry returns 0" else ["load", "unload"]
        assert events(log, a) == expected
        assert log.index(f"{a} unload") < log.index(f"{kx.lib('b')} load")
    else:
        assert events(log, a) == []
    assert f"{kx.lib('b')} open in.fix bits=0" in log


def test_chosen_library_stays_loaded_until_the_end(kx):
    kx.add_plugin("a")
    log = _convert_and_check(kx, "a", "fixture plugin")
    a = kx.lib("a")
    assert log[0] == f"{a} load"
    assert log[-2:] == [f"{a} close", f"{a} unload"]
    assert log.count(f"{a} load") == 1
