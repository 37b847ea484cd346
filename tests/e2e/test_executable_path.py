"""Where kadex looks for its plugins when it is started by another name: a
symbolic link leads to the real executable's folder (as /usr/bin/kadex
leads to /usr/lib/kadex), while a copy or a hard link elsewhere is a
program of its own with its own plugin folder."""
import os
import shutil
import subprocess

import pytest

from harness import RUN_TIMEOUT


def absolute_link(kx, at):
    at.symlink_to(kx.exe)


def relative_link(kx, at):
    at.symlink_to(os.path.relpath(kx.exe, at.parent))


def chain_of_links(kx, at):
    # A relative link to an absolute one, in a third folder.
    middle = kx.root / "middle" / "kadex"
    middle.parent.mkdir()
    middle.symlink_to(kx.exe)
    at.symlink_to(os.path.relpath(middle, at.parent))


def copy(kx, at):
    shutil.copy2(kx.exe, at)


def hard_link(kx, at):
    os.link(kx.exe, at)


@pytest.mark.parametrize("place, uses_its_own_folder", [
    (absolute_link, False),
    (relative_link, False),
    (chain_of_links, False),
    (copy, True),
    (hard_link, True),
])
@pytest.mark.parametrize("by_path_search", [False, True], ids=["by-path", "on-PATH"])
def test_plugin_folder_of_a_program_started_elsewhere(kx, place, uses_its_own_folder, by_path_search):
    if kx.windows:
        pytest.skip("links and the executable's own path are POSIX matters here")
    kx.add_plugin("beside-the-real-program")
    elsewhere = kx.root / "elsewhere"
    (elsewhere / "plugin").mkdir(parents=True)
    shutil.copy2(kx.fixture_library, elsewhere / "plugin" / kx.lib("beside-the-started-name"))
    started = elsewhere / "kadex"
    place(kx, started)

    env = kx.environment()
    if by_path_search:
        env["PATH"] = f"{elsewhere}:{env.get('PATH', '/usr/bin:/bin')}"
        command = ["kadex"]
    else:
        command = [str(started)]
    done = subprocess.run(command, cwd=kx.root, env=env, capture_output=True, stdin=subprocess.DEVNULL,
                          timeout=RUN_TIMEOUT)
    assert done.returncode == 1
    expected = "beside-the-started-name" if uses_its_own_folder else "beside-the-real-program"
    assert f"[1]{kx.lib(expected)}>*.fix\n" in done.stderr.decode("utf-8"), done.stderr.decode("utf-8")

