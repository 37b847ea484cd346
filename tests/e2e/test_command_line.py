"""The command line: usage, the plugin listing, and which argument vector
converts what to where."""

import os

import pytest

from conftest import assert_one_library_at_a_time, events
from harness import (CANNOT_CREATE_OUTPUT, INVALID_UTF8, NO_MATCHING_PLUGIN, NO_PLUGINS_INSTALLED, OPEN_FAILED,
                     TRAILER, USAGE, conversion, listing)
from wav_header import pcm16_stereo_header

DATA = bytes.fromhex("01020304")
SCRIPT = "format 2 16 44100\nblock hex 01020304\n"

# Outcomes of an argument vector, with plugin "a" (*.fix) installed and the
# script in.fix in the test folder:
#   ("usage",)                 usage and listing, status 1, nothing converted
#   ("silent",)                status 1, nothing printed, nothing loaded
#   ("file", input, output, bits)  converted to that file; the plugin saw
#                              Bits=bits before Open
#   ("stdout", input, bits)    converted to standard output
#   ("no plugin",)             "適合プラグインがありません。", status 2, nothing loaded
#   ("cannot create",)         the output can't be created, status 2
BOTH, WINDOWS, POSIX = "both", "windows", "posix"

ARGUMENT_CASES = [
    ("no arguments", BOTH, [], ("usage",)),
    ("four arguments", BOTH, ["in.fix", "out.wav", "x.wav", "y.wav"], ("usage",)),
    ("five arguments", BOTH, ["in.fix", "-", "-f", "x", "y"], ("usage",)),
    ("-h alone", BOTH, ["-h"], ("usage",)),
    ("-h before the input", BOTH, ["-h", "in.fix"], ("usage",)),
    ("-H after the input", BOTH, ["in.fix", "-H"], ("usage",)),
    ("-help after both paths", BOTH, ["in.fix", "out.wav", "-help"], ("usage",)),
    ("--help is ignored", BOTH, ["--help"], ("silent",)),
    ("--help beside an input", BOTH, ["in.fix", "--help"], ("file", "in.fix", "in.fix.wav", 0)),
    ("-f alone", BOTH, ["-f"], ("silent",)),
    ("lone - alone", BOTH, ["-"], ("silent",)),
    ("only unknown options", BOTH, ["-x", "-F", "-"], ("silent",)),
    ("-name.fix is an option", BOTH, ["-in.fix"], ("silent",)),
    ("empty argument alone", BOTH, [""], ("silent",)),
    ("default output", BOTH, ["in.fix"], ("file", "in.fix", "in.fix.wav", 0)),
    ("input and output", BOTH, ["in.fix", "out.wav"], ("file", "in.fix", "out.wav", 0)),
    ("extra path ignored", BOTH, ["in.fix", "out.wav", "extra.wav"], ("file", "in.fix", "out.wav", 0)),
    ("- before the input", BOTH, ["-", "in.fix"], ("stdout", "in.fix", 0)),
    ("- after the input", BOTH, ["in.fix", "-"], ("stdout", "in.fix", 0)),
    ("- replaces an output given before", BOTH, ["in.fix", "out.wav", "-"], ("stdout", "in.fix", 0)),
    ("- fills the output slot first", BOTH, ["in.fix", "-", "out.wav"], ("stdout", "in.fix", 0)),
    ("-F", BOTH, ["-F", "in.fix"], ("file", "in.fix", "in.fix.wav", -32)),
    ("-float", BOTH, ["in.fix", "-float"], ("file", "in.fix", "in.fix.wav", -32)),
    ("-f between the paths", BOTH, ["in.fix", "-f", "out.wav"], ("file", "in.fix", "out.wav", -32)),
    ("-f twice", BOTH, ["-f", "in.fix", "-f"], ("file", "in.fix", "in.fix.wav", -32)),
    ("empty first argument", BOTH, ["", "in.fix"], ("file", "in.fix", "in.fix.wav", 0)),
    ("empty argument before the output", BOTH, ["in.fix", "", "out.wav"], ("file", "in.fix", "out.wav", 0)),
    ("non-ASCII input", BOTH, ["曲.fix"], ("file", "曲.fix", "曲.fix.wav", 0)),
    ("input beyond the BMP", POSIX, ["🎵.fix"], ("file", "🎵.fix", "🎵.fix.wav", 0)),
    ("input in a subfolder, backslash", WINDOWS, ["sub\\in.fix"], ("file", "sub\\in.fix", "sub\\in.fix.wav", 0)),
    ("/H", WINDOWS, ["/H"], ("usage",)),
    ("/h after the input", WINDOWS, ["in.fix", "/h"], ("usage",)),
    ("/home/a.fix is -h", WINDOWS, ["in.fix", "/home/a.fix"], ("usage",)),
    ("/tmp/a.fix is ignored", WINDOWS, ["/tmp/a.fix"], ("silent",)),
    ("/tmp/a.fix before the input", WINDOWS, ["/tmp/a.fix", "in.fix"], ("file", "in.fix", "in.fix.wav", 0)),
    ("/tmp/a.fix is no output", WINDOWS, ["in.fix", "/tmp/a.fix"], ("file", "in.fix", "in.fix.wav", 0)),
    ("/f", WINDOWS, ["/f", "in.fix"], ("file", "in.fix", "in.fix.wav", -32)),
    ("lone / alone", WINDOWS, ["/"], ("silent",)),
    ("lone / after the input", WINDOWS, ["in.fix", "/"], ("stdout", "in.fix", 0)),
    ("lone / before the input", WINDOWS, ["/", "in.fix"], ("stdout", "in.fix", 0)),
    ("absolute input", POSIX, ["{root}/abs.fix"], ("file", "{root}/abs.fix", "{root}/abs.fix.wav", 0)),
    ("absolute output", POSIX, ["in.fix", "{root}/out.wav"], ("file", "in.fix", "{root}/out.wav", 0)),
    ("/f is a path", POSIX, ["/f"], ("no plugin",)),
    ("lone / is an input path", POSIX, ["/"], ("no plugin",)),
    ("lone / is an output path", POSIX, ["in.fix", "/"], ("cannot create",)),
]


def _applies(target, kx):
    return target == BOTH or (target == WINDOWS) == kx.windows


@pytest.mark.parametrize("target, args, outcome", [c[1:] for c in ARGUMENT_CASES],
                         ids=[c[0] for c in ARGUMENT_CASES])
def test_argument_vector(kx, target, args, outcome):
    if not _applies(target, kx):
        pytest.skip(f"{target} only")
    if not kx.unicode_arguments and any(not a.isascii() for a in args):
        pytest.skip("Wine can't pass non-ASCII arguments without glibc's ja_JP.UTF-8 locale")
    root = str(kx.root)
    args = [a.replace("{root}", root) for a in args]
    outcome = tuple(o.replace("{root}", root) if isinstance(o, str) else o for o in outcome)
    kx.add_plugin("a")
    for name in ("in.fix", "曲.fix", "🎵.fix", "abs.fix", "sub/in.fix"):
        kx.script(name, SCRIPT)
    before = kx.files()
    result = kx.run(*args)
    log = kx.log()
    assert_one_library_at_a_time(log)
    kind = outcome[0]
    if kind == "usage":
        assert (result.status, result.stderr) == (1, kx.expected(listing((kx.lib("a"), "*.fix"))))
        assert not any(" open " in line for line in log)
    elif kind == "silent":
        assert (result.status, result.stderr, log) == (1, b"", [])
    elif kind == "no plugin":
        assert (result.status, result.stderr, log) == (2, kx.expected(NO_MATCHING_PLUGIN), [])
    elif kind == "cannot create":
        assert (result.status, result.stderr) == (2, kx.expected(CANNOT_CREATE_OUTPUT + TRAILER))
        assert events(log, kx.lib("a")) == ["load", "entry", "extensions", "unload"]
    elif kind == "file":
        _, source, target_path, bits = outcome
        assert result.stderr == kx.expected(conversion(kx.lib("a"), source, target_path, [4]))
        assert result.status == 0
        assert result.stdout == b""
        output = kx.root / (target_path.replace("\\", "/") if kx.windows else target_path)
        assert output.read_bytes() == pcm16_stereo_header(4) + DATA
        assert f"{kx.lib('a')} open {source} bits={bits}" in log
        created = set(kx.files()) - set(before)
        assert created == {os.path.relpath(output, kx.root)}
    elif kind == "stdout":
        _, source, bits = outcome
        assert result.stderr == kx.expected(conversion(kx.lib("a"), source, "-", [4]))
        assert result.status == 0
        assert result.stdout == pcm16_stereo_header(len(DATA)) + DATA
        assert f"{kx.lib('a')} open {source} bits={bits}" in log
    if kind != "file":
        assert kx.files() == before, "no file may be created or removed"


@pytest.mark.parametrize("pattern", ["i*.fix", "i?.fix", "*"])
def test_wildcards_reach_the_program_as_written(kx, pattern):
    # Files the pattern would match, were it expanded before the program
    # saw it: in.fix would convert, and "*" would become two inputs.
    kx.add_plugin("a", extensions="*.fix;*")
    kx.script("in.fix", SCRIPT)
    kx.script("i2.fix", SCRIPT)
    result = kx.run(pattern, "-")
    log = kx.log()
    if pattern == "*":
        # No dot in the name, so no extension: nothing is even loaded.
        assert (result.status, result.stderr, log) == (2, kx.expected(NO_MATCHING_PLUGIN), [])
    else:
        assert (result.status, result.stderr) == (2, kx.expected(OPEN_FAILED + TRAILER))
        assert events(log, kx.lib("a")) == ["load", "entry", "extensions", f"open {pattern} bits=0", "unload"]
    assert result.stdout == b""


def test_long_input_gets_exactly_input_plus_wav(kx):
    # 300+ characters in all, each name within the file system's limit.
    source = "/".join(["a" * 100, "b" * 100, "c" * 100 + ".fix"])
    assert len(source) > 300
    kx.add_plugin("a")
    kx.script(source, SCRIPT)
    result = kx.run(source)
    assert result.stderr == kx.expected(conversion(kx.lib("a"), source, source + ".wav", [4]))
    assert result.status == 0
    assert (kx.root / (source + ".wav")).read_bytes() == pcm16_stereo_header(4) + DATA
    assert sorted(os.listdir(kx.root / ("a" * 100) / ("b" * 100))) == sorted(
        ["c" * 100 + ".fix", "c" * 100 + ".fix.wav"])


@pytest.mark.parametrize("args", [
    [b"\xff.fix"],
    [b"in.fix", b"out\xc3.wav"],
    [b"\xed\xa0\x80.fix"],       # an encoded surrogate
    [b"\xc0\xae.fix"],           # an overlong "."
    [b"-f", b"in.fix", b"\x80"],
], ids=["lone ff", "truncated sequence", "surrogate", "overlong", "stray continuation"])
def test_invalid_utf8_argument_is_refused(kx, args):
    if kx.windows:
        pytest.skip("POSIX arguments only")
    kx.add_plugin("a")
    kx.script("in.fix", SCRIPT)
    before = kx.files()
    result = kx.run(*args)
    assert (result.status, result.stderr) == (1, kx.expected(INVALID_UTF8))
    assert kx.log() == []
    assert kx.files() == before


# ---- the plugin listing ----

UNUSABLE = {
    "garbage": lambda kx, name: kx.add_garbage(name),
    "no export": lambda kx, name: kx.add_noexport(name),
    "entry returns 0": lambda kx, name: kx.add_plugin(name, extensions="*.b", entry=0),
    "directory": lambda kx, name: kx.add_directory(name),
}


@pytest.mark.parametrize("kind", UNUSABLE)
def test_listing_numbers_only_usable_plugins(kx, kind):
    kx.add_plugin("a", extensions="*.AbC;*.Fix")  # shown as given, not lowered
    UNUSABLE[kind](kx, "b")
    kx.add_plugin("c", extensions="*.c")
    result = kx.run()
    assert (result.status, result.stderr) == (
        1, kx.expected(listing((kx.lib("a"), "*.AbC;*.Fix"), (kx.lib("c"), "*.c"))))
    log = kx.log()
    assert_one_library_at_a_time(log)
    for name in ("a", "c"):
        assert events(log, kx.lib(name)) == ["load", "entry", "extensions", "unload"]


@pytest.mark.parametrize("setup", ["missing folder", "empty folder", "only unusable entries"])
def test_listing_without_usable_plugins(kx, setup):
    if setup == "missing folder":
        kx.remove_plugin_folder()
    elif setup == "only unusable entries":
        for i, make in enumerate(UNUSABLE.values()):
            make(kx, f"u{i}")
    result = kx.run()
    assert (result.status, result.stderr) == (1, kx.expected(USAGE + NO_PLUGINS_INSTALLED))
    if setup != "missing folder":
        assert_one_library_at_a_time(kx.log())


def test_listing_order_and_pattern_follow_the_platform(kx):
    # Windows lists the folder case-insensitively and matches *.dll in any
    # case; POSIX sorts by bytes and matches *.so exactly.
    kx.add_plugin("apple", extensions="*.a")
    kx.add_plugin("Zed", extensions="*.z")
    odd_case = kx.add_plugin("odd", extensions="*.o")
    odd_case.rename(odd_case.with_name("odd" + kx.lib("").upper()))
    result = kx.run()
    if kx.windows:
        expected = listing(("apple.dll", "*.a"), ("odd.DLL", "*.o"), ("Zed.dll", "*.z"))
    else:
        expected = listing(("Zed.so", "*.z"), ("apple.so", "*.a"))
    assert (result.status, result.stderr) == (1, kx.expected(expected))
