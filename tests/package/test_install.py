"""What `cmake --install` lays out: the programs and their plugin folder,
the SDK, the texts and licences, and on Linux the manual page, the link on
the PATH and the Debian copyright file."""
import gzip
import os
import re
import subprocess
from pathlib import Path

import pytest

from conftest import files_under
from harness import NO_MATCHING_PLUGIN, SOURCE_DIR, run_tool, tool


@pytest.fixture(scope="module")
def prefix(build, tmp_path_factory):
    return build.install(tmp_path_factory.mktemp("prefix"))


def as_installed(build, data: bytes) -> bytes:
    """A text as this target installs it: with CR LF on Windows, lines that
    end so already (libopenmpt's licence) left as they are."""
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n") if build.windows else data


def test_lays_out_every_part(build, prefix):
    assert files_under(prefix) == build.expected_files()


def test_kadex_on_the_path_is_a_relative_link_that_finds_the_plugins(build, prefix):
    if build.windows:
        pytest.skip("Linux's link in bin")
    link = prefix / "bin" / "kadex"
    assert link.is_symlink() and os.readlink(link) == "../lib/kadex/kadex"
    # Called through the link, kadex lists the plugins beside the real file.
    listed = build.listed_plugins(link, cwd=prefix)
    assert [p.name for p in listed] == build.plugins()


def test_every_notice_is_installed_as_made(build, prefix):
    notices = build.notices()
    assert "stb_vorbis" in [n.stem for n in notices]
    for notice in notices:
        installed = prefix / build.notices_dir / f"{notice.stem}.txt"
        assert installed.read_bytes() == as_installed(build, notice.read_bytes())


def pinned_sources():
    """What each bundled library is built from: (source package, version) by
    name, from the third-party build's pins and, for stb_vorbis, from the
    Debian package whose header the Vorbis plugin compiles."""
    pins = {}
    for line in (SOURCE_DIR / "third_party" / "libraries.txt").read_text().splitlines():
        fields = line.split("#")[0].split()
        if len(fields) >= 3:
            pins[fields[0]] = (fields[1], fields[2])
    stb = run_tool("dpkg-query", "-W", "-f=${source:Package} ${source:Version}", "libstb-dev").stdout.decode()
    pins["stb_vorbis"] = tuple(stb.split())
    return pins


def test_every_notice_names_its_source_and_carries_licence_texts(build):
    pins = pinned_sources()
    for notice in build.notices():
        first, _, rest = notice.read_text().partition("\n")
        named = re.fullmatch(r"(\S+) (\S+), built from the Debian source package (\S+) (\S+)", first)
        assert named, f"{notice}: {first!r}"
        assert named.group(1) == notice.stem
        package, pin = pins[notice.stem]
        assert named.group(3) == package, notice
        # The pinned version, or a newer one where the mirror replaced it.
        assert subprocess.run(["dpkg", "--compare-versions", named.group(4), "ge", pin]).returncode == 0, \
            f"{notice} is older than the pinned source"
        # The licence texts follow, each headed by the file it comes from.
        assert re.search(r"^==> (COPYING|LICENSE|debian/copyright)\S* <==$", rest, re.M), notice
    stb = next(n for n in build.notices() if n.stem == "stb_vorbis").read_text()
    header = Path("/usr/include/stb/stb_vorbis.h").read_text(errors="replace")
    assert stb.startswith(f"stb_vorbis {re.search(r'- v([0-9.]+) -', header).group(1)}, ")
    assert stb.rstrip("\n").endswith(Path("/usr/share/doc/libstb-dev/copyright").read_text().rstrip("\n"))


def test_licence_is_installed(build, prefix):
    name = "LICENSE.txt" if build.windows else "share/doc/kadex/LICENSE"
    assert (prefix / name).read_bytes() == as_installed(build, (SOURCE_DIR / "LICENSE").read_bytes())


def test_debian_copyright_is_machine_readable_and_complete(build, prefix):
    if build.windows:
        pytest.skip("the Debian copyright file is Linux's")
    from debian import copyright

    path = prefix / "share/doc/kadex/copyright"
    with open(path, encoding="utf-8") as f:
        parsed = copyright.Copyright(f, strict=True)
    files = {p.files: p for p in parsed.all_files_paragraphs()}
    licences = {p.license.synopsis: p.license.text for p in parsed.all_license_paragraphs()}

    def words(text):
        return " ".join(text.split())

    # kadex's own: its licence, word for word after the title and copyright.
    assert files[("*",)].license.synopsis == "Expat"
    assert "the kadex developers" in files[("*",)].copyright
    assert words(licences["Expat"]) in words((SOURCE_DIR / "LICENSE").read_text())
    assert words(licences["Expat"]).startswith("Permission is hereby granted")
    # One paragraph per bundled library, whose licence is its notice in full.
    expected = {(f"third_party/{n.stem}/*",): n for n in build.notices()}
    assert set(files) == {("*",)} | set(expected)
    for pattern, notice in expected.items():
        name = files[pattern].license.synopsis
        assert name == f"{notice.stem}-notice"
        assert words(licences[name]) == words(notice.read_text())


def test_manual_page_is_installed_and_renders(build, prefix):
    if build.windows:
        pytest.skip("the manual page is Linux's")
    page = prefix / "share/man/man1/kadex.1.gz"
    assert gzip.decompress(page.read_bytes()) == (SOURCE_DIR / "docs" / "kadex.1").read_bytes()
    env = {**os.environ, "MANWIDTH": "80", "MAN_KEEP_FORMATTING": "", "LC_ALL": "C.UTF-8"}
    shown = subprocess.run([tool("man"), "-l", str(page)], capture_output=True, env=env, timeout=60)
    assert shown.returncode == 0 and shown.stderr == b"", shown.stderr.decode()
    assert "KADEX(1)" in shown.stdout.decode() and NO_MATCHING_PLUGIN in shown.stdout.decode()


def test_pkg_config_finds_the_header_and_the_target_flags(build, prefix):
    env = {**os.environ, "PKG_CONFIG_LIBDIR": str(prefix / "share/pkgconfig")}
    env.pop("PKG_CONFIG_PATH", None)

    def ask(*what):
        return run_tool(tool("pkg-config"), *what, "kadex-plugin", env=env).stdout.decode().split()

    assert ask("--modversion") == ["0.8"]
    (include,) = ask("--cflags")
    assert include.startswith("-I") and Path(include[2:]).resolve() == prefix / "include" / "kadex"
    assert ask("--libs") == (["-Wl,--kill-at", "-static-libgcc"] if build.windows else [])
