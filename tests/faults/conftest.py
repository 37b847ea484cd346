"""The fault tests: the real kadex executable, installed in a fresh folder
with a plugin folder beside it (the harness's `kx`, tests/harness.py), run
natively or under Wine, against failing disks and streams, damaged plugin
folders, hostile plugins and bad inputs.

    /usr/bin/python3 -m pytest tests/faults --build-dir build/native
    /usr/bin/python3 -m pytest tests/faults --build-dir build/windows
"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from harness import Kadex, build, kx, pytest_addoption, target, unicode_arguments  # noqa: E402,F401

NOBODY = 65534


@pytest.fixture
def as_nobody(build):
    """Runs the program as an ordinary user, since permission bits don't
    stop root. Natively only (Wine keeps its prefix per user)."""
    if build.windows:
        pytest.skip("Wine runs every program as the owner of its prefix; permissions are tested natively")
    if os.geteuid() != 0:
        pytest.skip("switching to another user needs root")
    return dict(user=NOBODY, group=NOBODY, extra_groups=[])


@pytest.fixture
def open_tree(build, unicode_arguments):
    """A test folder that every user can reach (pytest's own is private to
    root); removed afterwards."""
    path = Path(tempfile.mkdtemp(prefix="kadex-faults-", dir="/tmp"))
    path.chmod(0o755)
    install = Kadex(build, path / "t", unicode_arguments)
    for folder in (install.bin, install.plugin_dir):
        folder.chmod(0o755)
    install.root.chmod(0o777)  # the ordinary user may write here
    yield install
    subprocess.run(["rm", "-rf", str(path)], check=True)
