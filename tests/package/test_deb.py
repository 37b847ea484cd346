"""The Debian package: what it holds, that its dependencies are exactly the
packages of the libraries its programs and plugins link, and that apt
installs it, /usr/bin/kadex converts through every bundled plugin, and a
purge leaves the machine as it was.

Installing takes root. The machine is shared with other runs of these
tests (other build folders, other checkouts), so the install, the checks
against it and the purge hold a lock of the whole machine; apt's own lock
is waited for."""
import fcntl
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import convert_through_each_plugin, files_under
from harness import run_tool, tool

MACHINE_LOCK = Path("/run/lock/kadex-package-test.lock")
LOCK_WAIT = 1800
APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=1200"]


@pytest.fixture(scope="module")
def package(build, tmp_path_factory):
    return build.pack("DEB", tmp_path_factory.mktemp("deb"))


@pytest.fixture(scope="module")
def unpacked(package, tmp_path_factory):
    into = tmp_path_factory.mktemp("deb-contents")
    run_tool(tool("dpkg-deb"), "-x", package, into)
    return into


def field(package, name):
    return run_tool(tool("dpkg-deb"), "-f", package, name).stdout.decode().strip()


def test_names_and_lays_out_the_package(build, package, unpacked):
    arch = run_tool("dpkg", "--print-architecture").stdout.decode().strip()
    assert package.name == f"kadex_0.8_{arch}.deb"
    assert (field(package, "Package"), field(package, "Version"), field(package, "Architecture")) == \
        ("kadex", "0.8", arch)
    assert files_under(unpacked) == ["usr/" + f for f in build.expected_files()]
    assert os.readlink(unpacked / "usr/bin/kadex") == "../lib/kadex/kadex"


def linked_packages(unpacked):
    """The packages that hold the libraries the package's ELF files need,
    each with what needs it: the libraries they link, and those they load
    themselves, which they name by their file names (a plugin that loads
    its library only when it opens a file)."""
    cache = run_tool("/sbin/ldconfig", "-p").stdout.decode()
    found = {}
    for path in sorted(unpacked.rglob("*")):
        if path.is_symlink() or not path.is_file() or path.read_bytes()[:4] != b"\x7fELF":
            continue
        dynamic = run_tool(tool("readelf"), "-d", path).stdout.decode()
        named = {name.decode() for name in re.findall(rb"lib[\w+-]+\.so\.\d+", path.read_bytes())}
        for library in sorted(set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)) | named):
            where = re.search(rf"^\s+{re.escape(library)} \(libc6,x86-64\S*\) => (\S+)$", cache, re.M)
            assert where, f"{library}, needed by {path.name}, is not on this machine"
            # dpkg knows a library by the path its package put it at.
            owner = subprocess.run(["dpkg", "-S", where.group(1)], capture_output=True, text=True)
            if owner.returncode != 0:
                owner = subprocess.run(["dpkg", "-S", os.path.realpath(where.group(1))], capture_output=True,
                                       text=True)
            assert owner.returncode == 0, f"no package holds {where.group(1)}"
            found.setdefault(owner.stdout.split(":")[0], []).append(f"{path.name} needs {library}")
    return found


def test_depends_on_exactly_what_its_binaries_link_and_load(package, unpacked):
    depends = {d.split()[0] for d in field(package, "Depends").split(", ")}
    linked = linked_packages(unpacked)
    assert "libc6" in linked
    # 09-gme, 10-sndfile and 26-fluidsynth load their libraries when they
    # open a file; the package must name those as well.
    assert {"libgme0", "libsndfile1", "libfluidsynth3"} <= set(linked)
    assert depends == set(linked), f"Depends: {sorted(depends)}; linked: {linked}"


def installed_packages():
    out = run_tool("dpkg-query", "-W", "-f=${Package}:${Architecture} ${Version} ${db:Status-Abbrev}\n").stdout.decode()
    return set(out.splitlines())


@pytest.fixture(scope="module")
def machine():
    """This machine, held for the test alone: skips where packages can't be
    installed, or where kadex already is (the test would replace it)."""
    if os.geteuid() != 0:
        pytest.skip("installing a package needs root")
    if shutil.which("apt-get") is None or shutil.which("dpkg") is None:
        pytest.skip("no apt-get and dpkg on this machine")
    with open(MACHINE_LOCK, "w") as lock:
        deadline = time.monotonic() + LOCK_WAIT
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    pytest.fail(f"another run held {MACHINE_LOCK} for {LOCK_WAIT} s")
                time.sleep(1)
        status = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", "kadex"], capture_output=True,
                                text=True)
        if status.returncode == 0 and status.stdout.strip() not in ("", "un"):
            pytest.skip("kadex is installed on this machine already; the test would replace it")
        yield
        # The lock is released when the file closes, after the purge.


def apt(*args):
    env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
    return run_tool(*APT, *args, env=env)


def test_apt_installs_it_kadex_converts_and_a_purge_removes_it(machine, build, package, tmp_path):
    before = installed_packages()
    try:
        apt("install", package.resolve())
        assert os.path.realpath("/usr/bin/kadex") == "/usr/lib/kadex/kadex"
        assert shutil.which("kadex-plugin-check") == "/usr/bin/kadex-plugin-check"
        work = tmp_path / "work"
        work.mkdir()
        convert_through_each_plugin(build, Path("/usr/bin/kadex"), Path("/usr/bin/kadex-plugin-check"),
                                    "/usr/lib/kadex/plugin", work)
        assert run_tool("man", "-w", "kadex").stdout.decode().strip() == "/usr/share/man/man1/kadex.1.gz"
        cflags = run_tool("pkg-config", "--cflags", "kadex-plugin").stdout.decode().split()
        assert [os.path.realpath(f[2:]) for f in cflags] == ["/usr/include/kadex"]
    finally:
        apt("purge", "kadex")
        # Whatever the install pulled in goes too.
        added = sorted(p.split(":")[0] for p in installed_packages() - before
                       if p.split(" ")[0] not in {q.split(" ")[0] for q in before})
        if added:
            apt("purge", *added)
    assert installed_packages() == before
    for path in ("/usr/bin/kadex", "/usr/lib/kadex", "/usr/share/doc/kadex", "/usr/include/kadex"):
        assert not os.path.lexists(path), f"{path} is left after the purge"
