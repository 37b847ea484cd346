"""The manual page: it formats without a warning, and it tells every
message kadex can print and every plugin the build bundles."""
import re
import subprocess

import pytest

from harness import MESSAGES, NO_MATCHING_PLUGIN, SOURCE_DIR, TEMPLATES, Argument, tool

PAGE = SOURCE_DIR / "docs" / "kadex.1"


@pytest.fixture(scope="module")
def rendered():
    """The page as a terminal shows it, without bold or underline, every run
    of white space made one blank."""
    done = subprocess.run([tool("groff"), "-k", "-man", "-Tutf8", "-ww", str(PAGE)],
                          capture_output=True, timeout=60)
    assert done.returncode == 0 and done.stderr == b"", done.stderr.decode()
    text = re.sub(r".\x08", "", done.stdout.decode("utf-8"))
    return " ".join(text.split())


def section(rendered, title, next_title):
    return rendered[rendered.index(f" {title} "):rendered.index(f" {next_title} ")]


def message_texts():
    """The fixed text of every message in messages.h (as the harness reads
    it: each named constant and each text a composing function appends),
    its line ends and tabs taken as the breaks they are."""
    literals = list(MESSAGES.values()) + [piece for _, pieces in TEMPLATES.values() for piece in pieces
                                          if not isinstance(piece, Argument)]
    texts = []
    for literal in literals:
        for piece in re.split(r"[\n\r\t]", literal):
            if piece.strip():
                texts.append(" ".join(piece.split()))
    return texts


def test_formats_without_a_warning(rendered):
    assert rendered.startswith("KADEX(1)")


def test_tells_every_message(rendered):
    texts = message_texts()
    assert NO_MATCHING_PLUGIN in texts  # the literals were found at all
    told = section(rendered, "MESSAGES", "FILES")
    missing = [t for t in texts if t not in told]
    assert not missing, f"messages the page's MESSAGES section doesn't show: {missing}"


def test_tells_every_bundled_plugin(build, rendered):
    told = section(rendered, "BUNDLED PLUGINS", "MESSAGES")
    missing = [name for name in build.plugins() if name not in told]
    assert not missing, f"bundled plugins the page doesn't describe: {missing}"


@pytest.mark.parametrize("status", ["0", "1", "2"])
def test_tells_each_exit_status(rendered, status):
    assert re.search(rf" {status} [A-Z]", section(rendered, "EXIT STATUS", "PLUGIN FOLDER"))
