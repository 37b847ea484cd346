"""When kadex can't learn its own path (a chroot without /proc), there is
no folder beside it to read plugins from: it loads nothing, lists no
plugin and finds none for an input, even with a "plugin" folder at the
root, where a made-up folder would point."""

import os
import shutil
import subprocess

import pytest

from harness import NO_MATCHING_PLUGIN, fill_script, listing


def _libraries(binary):
    out = subprocess.run(["ldd", str(binary)], capture_output=True, text=True, check=True).stdout
    return [part for line in out.splitlines() for part in line.split() if part.startswith("/")]


@pytest.fixture
def chroot(kx, tmp_path):
    """A root holding bin/kadex with the libraries it needs, and the
    fixture plugin both at bin/plugin/ and at plugin/, but no /proc."""
    if kx.windows:
        pytest.skip("a chroot is a POSIX matter; Windows always has the executable's path")
    if os.geteuid() != 0:
        pytest.skip("chroot needs root")
    if kx.build.sanitized:
        pytest.skip("the sanitizer's run-time reads /proc before kadex starts")
    root = tmp_path / "root"
    for folder in ("bin/plugin", "plugin", "work"):
        (root / folder).mkdir(parents=True)
    shutil.copy2(kx.exe, root / "bin" / "kadex")
    for library in _libraries(kx.exe) + _libraries(kx.fixture_library):
        target = root / library.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(os.path.realpath(library), target)
    for folder in ("bin/plugin", "plugin"):
        shutil.copy2(kx.fixture_library, root / folder / "a.so")
    (root / "work" / "in.fix").write_text(fill_script([100]))
    assert not (root / "proc").exists()
    return root


def _run(root, *args):
    env = {"LC_ALL": "C.UTF-8", "PATH": "/bin"}
    chroot = shutil.which("chroot") or "/usr/sbin/chroot"
    done = subprocess.run([chroot, str(root), "/bin/kadex", *args], capture_output=True, env=env, timeout=60,
                          cwd=root)
    return done.returncode, done.stderr.decode("utf-8")


def test_listing_finds_no_plugin(chroot):
    status, err = _run(chroot)
    assert status == 1
    assert err.endswith(listing()), err
    assert not any(p.name == "fixture.log" for p in chroot.rglob("*"))


def test_conversion_finds_no_plugin(chroot):
    status, err = _run(chroot, "/work/in.fix", "/work/out.wav")
    assert (status, err) == (2, NO_MATCHING_PLUGIN)
    assert sorted(p.name for p in (chroot / "work").iterdir()) == ["in.fix"]
    assert not any(p.name == "fixture.log" for p in chroot.rglob("*"))
