"""The packed kadex works out of the box: the Windows zip, or on Linux the
tarball, unpacked into a folder whose name holds a space and characters
beyond ASCII, holds what it should and converts a file through each
bundled plugin."""
import tarfile
import zipfile

import pytest

from conftest import convert_through_each_plugin, files_under
from harness import SOURCE_DIR

# A space, a character of the Japanese code page and one outside it: the
# program must take its own folder from the system in full, not through the
# code page.
FOLDER = "kadex 試験 é"


@pytest.fixture(scope="module")
def unpacked(build, tmp_path_factory):
    """The archive this build packs, unpacked; its top folder."""
    work = tmp_path_factory.mktemp("archive")
    archive = build.pack("ZIP" if build.windows else "TGZ", work / "out")
    into = work / FOLDER
    if build.windows:
        with zipfile.ZipFile(archive) as z:
            z.extractall(into)
    else:
        with tarfile.open(archive) as t:
            t.extractall(into)
    (top,) = into.iterdir()
    assert top.name.startswith("kadex-0.8-")
    return top


def test_holds_the_layout_and_every_bundled_plugin(build, unpacked):
    assert files_under(unpacked) == build.expected_files()
    if not build.windows:
        assert (unpacked / "bin/kadex").readlink().as_posix() == "../lib/kadex/kadex"


@pytest.mark.parametrize("text, source", [("README.txt", "README.md"), ("LICENSE.txt", "LICENSE")])
def test_windows_texts_have_windows_line_ends(build, unpacked, text, source):
    if not build.windows:
        pytest.skip("the Windows zip's own texts")
    assert (unpacked / text).read_bytes() == (SOURCE_DIR / source).read_bytes().replace(b"\n", b"\r\n")


def test_converts_a_file_through_each_bundled_plugin(build, unpacked):
    convert_through_each_plugin(build, unpacked / build.bin_dir / build.exe_name,
                                unpacked / build.bin_dir / build.checker_name,
                                build.installed_plugin_dir.replace("/", "\\") if build.windows else build.installed_plugin_dir, unpacked)
