"""A plugin folder that is missing, unreadable, crowded, or holds files that
are no plugin of this target; and plugins whose function table is
incomplete. Whatever stands in the folder, a library that can't be used is
passed over without a message, and kadex neither crashes nor hangs."""

import os
import random
import shutil
import struct
import subprocess

import pytest

from harness import (DONE, LISTING_HEADER, NO_MATCHING_PLUGIN, NO_PLUGINS_INSTALLED, fill_data, fill_script,
                     progress, prologue)
from wav_header import pcm16_stereo_header

BLOCKS = [600, 400]


def good_plugin(kx):
    """The plugin that should be chosen: last in folder order on both
    targets."""
    kx.add_plugin("zz")
    kx.script("in.fix", fill_script(BLOCKS))


def assert_good_plugin_chosen(kx, result):
    zz = kx.lib("zz")
    assert result.status == 0, (result.status, result.stderr[-300:])
    assert result.stderr == kx.expected(prologue(zz, "in.fix", "out.wav") + progress(BLOCKS) + DONE)
    assert (kx.root / "out.wav").read_bytes() == pcm16_stereo_header(sum(BLOCKS)) + fill_data(BLOCKS)


def assert_listing_shows_only(kx, result, entries):
    assert result.status == 1, result.stderr[-300:]
    text = result.stderr
    head = kx.expected(LISTING_HEADER)
    assert head in text, text
    lines = text[text.index(head) + len(head):]
    expected = "".join(f"[{i}]{name}>{ext}\n" for i, (name, ext) in enumerate(entries, 1))
    assert lines == kx.expected(expected)


# ---- the folder itself ----

def test_folder_missing(kx):
    kx.script("in.fix", fill_script(BLOCKS))
    kx.plugin_dir.rmdir()
    before = kx.snapshot()
    result = kx.run("in.fix", "out.wav")
    assert (result.status, result.stderr) == (2, kx.expected(NO_MATCHING_PLUGIN))
    assert kx.snapshot() == before
    listing = kx.run()
    assert listing.status == 1 and listing.stderr.endswith(kx.expected(NO_PLUGINS_INSTALLED))


def test_folder_is_a_file(kx):
    kx.script("in.fix", fill_script(BLOCKS))
    kx.plugin_dir.rmdir()
    shutil.copy2(kx.fixture_library, kx.plugin_dir)  # a library named "plugin"
    before = kx.snapshot()
    result = kx.run("in.fix", "out.wav")
    assert (result.status, result.stderr) == (2, kx.expected(NO_MATCHING_PLUGIN))
    assert kx.snapshot() == before


def test_folder_unreadable(open_tree, as_nobody):
    kx = open_tree
    good_plugin(kx)
    kx.plugin_dir.chmod(0o000)
    try:
        before = kx.snapshot()
        result = kx.run("in.fix", "out.wav", **as_nobody)
        assert (result.status, result.stderr) == (2, kx.expected(NO_MATCHING_PLUGIN))
        assert kx.snapshot() == before
        listing = kx.run(**as_nobody)
        assert listing.status == 1 and listing.stderr.endswith(kx.expected(NO_PLUGINS_INSTALLED))
    finally:
        kx.plugin_dir.chmod(0o755)


def test_unreadable_library_is_passed_over(open_tree, as_nobody):
    kx = open_tree
    good_plugin(kx)
    kx.add_plugin("a").chmod(0o000)
    result = kx.run("in.fix", "out.wav", **as_nobody)
    assert_good_plugin_chosen(kx, result)


# ---- entries that are no plugin of this target ----

def _loaded_extent(elf: bytes) -> int:
    """Where the last byte of an ELF file's loadable segments lies."""
    assert elf[:4] == b"\x7fELF" and elf[4] == 2, "a 64-bit ELF"
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    end = 0
    for i in range(phnum):
        kind, _, offset, _, _, filesz = struct.unpack_from("<IIQQQQ", elf, phoff + i * phentsize)
        if kind == 1:  # PT_LOAD
            end = max(end, offset + filesz)
    return end


def _patched(data: bytes, offset: int, value: bytes) -> bytes:
    return data[:offset] + value + data[offset + len(value):]


def _pe_header(data: bytes) -> int:
    offset, = struct.unpack_from("<I", data, 0x3C)
    assert data[offset:offset + 4] == b"PE\0\0"
    return offset


def _junk(kx, kind):
    """The bytes of a file of `kind`, made from this build's own fixture
    library where it is a damaged or foreign library."""
    library = kx.fixture_library.read_bytes()
    rng = random.Random(kind)
    if kind == "empty file":
        return b""
    if kind == "text file":
        return b"this is not a library\n" * 64
    if kind == "random bytes":
        return bytes(rng.randrange(256) for _ in range(8192))
    if kind.startswith("truncated: "):
        where = kind[len("truncated: "):]
        if kx.windows:
            cuts = {"header": 64, "headers": 1024, "inside the code": 16384, "half": len(library) // 2}
        else:
            extent = _loaded_extent(library)
            cuts = {"header": 64, "headers": 1024, "inside the code": extent // 3}
        return library[:cuts[where]]
    if kind == "ELF of another class":  # claims 32-bit
        return _patched(library, 4, b"\x01")
    if kind == "ELF for another machine":  # AArch64
        return _patched(library, 18, struct.pack("<H", 183))
    if kind == "Windows DLL header":
        # What a 32-bit Windows DLL starts with: an MZ stub pointing at a PE
        # header for i386.
        stub = bytearray(512)
        stub[0:2] = b"MZ"
        struct.pack_into("<I", stub, 0x3C, 0x80)
        stub[0x80:0x84] = b"PE\0\0"
        struct.pack_into("<HH", stub, 0x84, 0x14C, 3)
        return bytes(stub) + bytes(rng.randrange(256) for _ in range(4096))
    if kind == "PE for another machine":  # the DLL marked for the other Windows machine
        other = {4: 0x8664, 8: 0x14C}[kx.target.pointer_bytes]  # x86-64 for i386, i386 for x86-64
        return _patched(library, _pe_header(library) + 4, struct.pack("<H", other))
    if kind == "DLL without its MZ mark":
        return b"ZM" + library[2:]
    raise AssertionError(kind)


BOTH, NATIVE, WINDOWS = "both", "native", "windows"
# (kind, targets)
JUNK = [
    ("empty file", BOTH),
    ("text file", BOTH),
    ("random bytes", BOTH),
    ("truncated: header", BOTH),
    ("truncated: headers", BOTH),
    ("truncated: inside the code", BOTH),
    ("truncated: half", WINDOWS),
    ("ELF of another class", NATIVE),
    ("ELF for another machine", NATIVE),
    ("Windows DLL header", NATIVE),
    ("PE for another machine", WINDOWS),
    ("DLL without its MZ mark", WINDOWS),
]


def _applies(targets, kx):
    return targets == BOTH or (targets == WINDOWS) == kx.windows


@pytest.mark.parametrize("kind, targets", JUNK, ids=[j[0] for j in JUNK])
def test_library_that_does_not_load_is_passed_over(kx, kind, targets):
    if not _applies(targets, kx):
        pytest.skip(f"a {kind} is a case for the {targets} target")
    good_plugin(kx)
    (kx.plugin_dir / kx.lib("a_junk")).write_bytes(_junk(kx, kind))
    assert_good_plugin_chosen(kx, kx.run("in.fix", "out.wav", timeout=60))
    assert_listing_shows_only(kx, kx.run(timeout=60), [(kx.lib("zz"), "*.fix")])


def _program_headers_moved(library: bytes, kept=None) -> bytes:
    """The library with its program header table copied past its end,
    beyond the first 8 KiB, and the header pointing there; kept: how many
    bytes of the moved table the file keeps (all when None)."""
    phoff, = struct.unpack_from("<Q", library, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", library, 0x36)
    table = library[phoff:phoff + phentsize * phnum]
    at = (max(len(library), 8192) + 7) // 8 * 8
    moved = _patched(library.ljust(at, b"\0"), 0x20, struct.pack("<Q", at)) + table
    return moved if kept is None else moved[:at + kept]


# (case, bytes of the moved table kept, whether the library loads)
MOVED_HEADERS = [
    ("whole table", None, True),
    ("cut in the first entry", 20, False),
    ("cut before the last entry", -8, False),
]


@pytest.mark.parametrize("case, kept, loads", MOVED_HEADERS, ids=[m[0] for m in MOVED_HEADERS])
def test_program_headers_far_into_the_file(kx, case, kept, loads):
    if kx.windows:
        pytest.skip("ELF program headers are a native case")
    good_plugin(kx)
    library = kx.fixture_library.read_bytes()
    table_bytes = struct.unpack_from("<H", library, 0x36)[0] * struct.unpack_from("<H", library, 0x38)[0]
    kept = None if kept is None else kept % table_bytes
    (kx.plugin_dir / kx.lib("a_moved")).write_bytes(_program_headers_moved(library, kept))
    (kx.plugin_dir / "a_moved.ini").write_text("extensions=*.mov\n", encoding="utf-8")
    assert_good_plugin_chosen(kx, kx.run("in.fix", "out.wav", timeout=60))
    listed = [(kx.lib("a_moved"), "*.mov")] if loads else []
    assert_listing_shows_only(kx, kx.run(timeout=60), listed + [(kx.lib("zz"), "*.fix")])


# Entries that only a POSIX folder can hold.
SPECIAL = ["named pipe", "dangling symbolic link", "symbolic link loop", "link to /dev/zero",
           "directory with a library inside"]


@pytest.mark.parametrize("kind", SPECIAL)
def test_special_entry_is_passed_over(kx, kind):
    if kx.windows:
        pytest.skip("pipes, devices and symbolic links in the plugin folder are POSIX cases")
    good_plugin(kx)
    entry = kx.plugin_dir / kx.lib("a_special")
    if kind == "named pipe":
        os.mkfifo(entry)
    elif kind == "dangling symbolic link":
        entry.symlink_to(kx.root / "nowhere.so")
    elif kind == "symbolic link loop":
        entry.symlink_to(entry)
    elif kind == "link to /dev/zero":
        entry.symlink_to("/dev/zero")
    elif kind == "directory with a library inside":
        entry.mkdir()
        shutil.copy2(kx.fixture_library, entry / "inner.so")
    try:
        assert_good_plugin_chosen(kx, kx.run("in.fix", "out.wav", timeout=20))
    except subprocess.TimeoutExpired:
        pytest.fail(f"kadex hung with a {kind} in the plugin folder")


def test_thousands_of_entries(kx):
    # Junk of every sort, then plugins that load but handle other
    # extensions, then the one that matches.
    junk, usable = (1500, 60) if kx.windows else (3000, 300)
    for i in range(junk):
        data = b"" if i % 3 == 0 else (b"not a library %d\n" % i) * (i % 7)
        (kx.plugin_dir / kx.lib(f"b{i:05d}")).write_bytes(data)
    for i in range(junk):
        (kx.plugin_dir / f"c{i:05d}.txt").write_bytes(b"not even a candidate\n")
    others = []
    for i in range(usable):
        name = f"m{i:04d}"
        kx.add_plugin(name, extensions=f"*.x{i}")
        others.append((kx.lib(name), f"*.x{i}"))
    good_plugin(kx)
    assert_good_plugin_chosen(kx, kx.run("in.fix", "out.wav", timeout=300))
    assert_listing_shows_only(kx, kx.run(timeout=300), others + [(kx.lib("zz"), "*.fix")])


# ---- plugins whose function table is incomplete ----

# (what the table lacks, the library built for it)
HOSTILE = [
    ("null Open", "hostile_null_open"),
    ("null Decode", "hostile_null_decode"),
    ("null Close", "hostile_null_close"),
    ("null GetSummary", "hostile_null_summary"),
    ("null GetExtensions", "hostile_null_extensions"),
    ("Close never filled in", "hostile_unfilled_close"),
]


def _hostile_library(kx, name):
    return kx.built("faults", name + kx.build.library_suffix)


@pytest.mark.parametrize("library", [h[1] for h in HOSTILE], ids=[h[0] for h in HOSTILE])
def test_incomplete_module_is_not_used(kx, library):
    # A plugin that leaves a slot of its table empty is as unusable as one
    # whose entry point fails: kadex passes it over rather than call it.
    shutil.copy2(_hostile_library(kx, library), kx.plugin_dir / kx.lib("h"))
    (kx.root / "in.hst").write_bytes(b"")
    before = kx.snapshot()
    result = kx.run("in.hst", "out.wav")
    assert (result.status, result.stderr) == (2, kx.expected(NO_MATCHING_PLUGIN))
    assert kx.snapshot() == before
    listing = kx.run()
    assert listing.status == 1 and listing.stderr.endswith(kx.expected(NO_PLUGINS_INSTALLED))


def test_unfilled_slot_is_not_taken_from_the_plugin_before(kx):
    # The walk fills one record plugin after plugin. A plugin that never
    # writes its Close slot must not inherit the Close of the library that
    # was tried (and unloaded) before it.
    kx.add_plugin("a", extensions="*.other")
    shutil.copy2(_hostile_library(kx, "hostile_unfilled_close"), kx.plugin_dir / kx.lib("h"))
    (kx.root / "in.hst").write_bytes(b"")
    before = kx.snapshot()
    result = kx.run("in.hst", "out.wav")
    assert (result.status, result.stderr) == (2, kx.expected(NO_MATCHING_PLUGIN))
    assert kx.snapshot() == before
