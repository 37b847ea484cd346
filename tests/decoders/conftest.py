"""The decoder tests, on the harness (tests/harness.py): they make their
audio at test time with Debian's sox and encoders (tests/audio.py), decode it
through a plugin driven by kadex-plugin-check (which checks the plugin
interface on every run) or by kadex itself, and compare with a reference
decoder. A missing tool fails the test; nothing is skipped for it.

    /usr/bin/python3 -m pytest tests/decoders/test_flac.py --build-dir build/native -k name
"""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from harness import build, kx, pytest_addoption, target, unicode_arguments  # noqa: E402,F401


@pytest.fixture(scope="session")
def audio(tmp_path_factory):
    """A session-wide folder for the generated audio files."""
    return tmp_path_factory.mktemp("audio")
