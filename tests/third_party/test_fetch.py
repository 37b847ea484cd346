"""third_party/fetch.sh against a Debian repository made here: a folder of
source packages with a Sources index, which apt reads through its own
configuration (APT_CONFIG), leaving the machine's apt set-up alone."""
import gzip
import hashlib
import http.server
import io
import os
import subprocess
import tarfile
import threading
from pathlib import Path

import pytest

FETCH = Path(__file__).resolve().parents[2] / "third_party" / "fetch.sh"
PACKAGE = "kxdemo"


def tar_bytes(members, compress="gz"):
    """A tarball of {path: text}."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode=f"w:{compress}") as tar:
        for path, text in members.items():
            data = text.encode()
            info = tarfile.TarInfo(path)
            info.size = len(data)
            info.mtime = 1700000000
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def checksums(files, algorithm):
    return "".join(f" {hashlib.new(algorithm, data).hexdigest()} {len(data)} {name}\n"
                   for name, data in files.items())


class Repository:
    """Source packages in one flat folder, served as `./` with file: URIs
    (or over HTTP, by serve()), and an apt configuration that knows only
    this repository."""

    def __init__(self, root: Path):
        self.root = root
        self.pool = root / "pool"
        self.pool.mkdir(parents=True)
        self.records = []
        apt = root / "apt"
        for d in ("lists/partial", "cache/archives/partial", "parts"):
            (apt / d).mkdir(parents=True)
        self.sources_list = apt / "sources.list"
        self.config = apt / "apt.conf"
        self.config.write_text(
            f'Dir::Etc::SourceList "{self.sources_list}";\n'
            f'Dir::Etc::SourceParts "{apt / "parts"}";\n'
            f'Dir::State::Lists "{apt / "lists"}";\n'
            f'Dir::Cache "{apt / "cache"}";\n'
            'Debug::NoLocking "true";\n')
        self.uri = f"file:{self.pool}"

    def add(self, version, *, signature=True, corrupt=None, dsc_lies_about=None):
        """Adds PACKAGE at VERSION: an upstream tarball (with its .asc when
        signature is true), a Debian tarball and a .dsc. corrupt names a
        file whose bytes change after both the index and the .dsc have
        taken its sums; dsc_lies_about names one whose sum in the .dsc alone
        is wrong. Returns the file names."""
        upstream = version.split(":")[-1].rsplit("-", 1)[0]
        orig = f"{PACKAGE}_{upstream}.orig.tar.gz"
        files = {orig: tar_bytes({f"{PACKAGE}-{upstream}/README": f"upstream {upstream}\n"})}
        if signature:
            files[orig + ".asc"] = b"-----BEGIN PGP SIGNATURE-----\n-----END PGP SIGNATURE-----\n"
        debian = {
            "debian/source/format": "3.0 (quilt)\n",
            "debian/changelog": f"{PACKAGE} ({version}) unstable; urgency=low\n\n  * Test.\n\n"
                                " -- Tester <t@example.org>  Mon, 01 Jan 2024 00:00:00 +0000\n",
            "debian/control": f"Source: {PACKAGE}\nMaintainer: Tester <t@example.org>\n\n"
                              f"Package: {PACKAGE}\nArchitecture: any\nDescription: test\n test\n",
        }
        files[f"{PACKAGE}_{version.split(':')[-1]}.debian.tar.xz"] = tar_bytes(debian, "xz")
        in_dsc = dict(files)
        if dsc_lies_about:
            in_dsc[dsc_lies_about] = files[dsc_lies_about] + b"\0"
        dsc_name = f"{PACKAGE}_{version.split(':')[-1]}.dsc"
        dsc = (f"Format: 3.0 (quilt)\nSource: {PACKAGE}\nVersion: {version}\n"
               f"Checksums-Sha256:\n{checksums(in_dsc, 'sha256')}"
               f"Files:\n{checksums(in_dsc, 'md5')}").encode()
        listed = {**files, dsc_name: dsc}
        self.records.append(
            f"Package: {PACKAGE}\nVersion: {version}\nDirectory: .\nFormat: 3.0 (quilt)\n"
            f"Checksums-Sha256:\n{checksums(listed, 'sha256')}"
            f"Files:\n{checksums(listed, 'md5')}")
        if corrupt:
            listed[corrupt] = listed[corrupt][:-1] + bytes([listed[corrupt][-1] ^ 1])
        for name, data in listed.items():
            (self.pool / name).write_bytes(data)
        return list(listed)

    def remove(self, name):
        (self.pool / name).unlink()

    def publish(self):
        """Writes the Sources index, as the mirror serves it."""
        (self.pool / "Sources.gz").write_bytes(gzip.compress("\n".join(self.records).encode() + b"\n"))

    def update(self):
        """Publishes the Sources index and has apt read it."""
        self.publish()
        self.sources_list.write_text(f"deb-src [trusted=yes] {self.uri} ./\n")
        run = subprocess.run(["apt-get", "update", "-q"], env=self.env(),
                             capture_output=True, text=True)
        assert run.returncode == 0, run.stdout + run.stderr

    def env(self):
        env = dict(os.environ, APT_CONFIG=str(self.config), KADEX_FETCH_PAUSE="0", LC_ALL="C")
        return env

    def fetch(self, version, dest):
        return subprocess.run([str(FETCH), PACKAGE, version, str(dest)], env=self.env(),
                              capture_output=True, text=True, timeout=120)


@pytest.fixture
def repo(tmp_path):
    return Repository(tmp_path / "repo")


def fetched_readme(dest):
    return (dest / "tree" / "README").read_text()


def test_the_pinned_version_is_fetched_whole(repo, tmp_path):
    repo.add("1.0-1")
    repo.add("1.1-1")
    repo.update()
    run = repo.fetch("1.0-1", tmp_path / "out")
    assert run.returncode == 0, run.stderr
    assert run.stdout == "1.0-1\n"
    assert (tmp_path / "out" / "version").read_text() == "1.0-1\n"
    assert fetched_readme(tmp_path / "out") == "upstream 1.0\n"
    assert (tmp_path / "out" / "tree" / "debian" / "changelog").is_file()
    # Nothing beside it: no work folder, no links to the upstream tarballs.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "repo"]
    assert "signature" not in run.stderr and "no longer offered" not in run.stderr


def test_an_upstream_signature_the_mirror_lacks_is_skipped(repo, tmp_path):
    files = repo.add("1.0-1")
    asc = next(f for f in files if f.endswith(".asc"))
    repo.update()
    repo.remove(asc)
    run = repo.fetch("1.0-1", tmp_path / "out")
    assert run.returncode == 0, run.stderr
    assert fetched_readme(tmp_path / "out") == "upstream 1.0\n"
    notes = [line for line in run.stderr.splitlines() if line.startswith("third_party:") and asc in line]
    assert len(notes) == 1 and "signature" in notes[0], run.stderr


@pytest.mark.parametrize("case", ["served bytes differ", "dsc differs", "tarball missing"])
def test_a_file_that_is_missing_or_does_not_match_fails_naming_it(repo, tmp_path, case):
    orig = f"{PACKAGE}_1.0.orig.tar.gz"
    if case == "served bytes differ":
        # Both the index and the .dsc say otherwise: apt itself refuses it.
        repo.add("1.0-1", corrupt=orig)
    elif case == "dsc differs":
        # The index vouches for the tarball, the .dsc doesn't; with the
        # signature missing the fetch goes on only as far as the check here.
        files = repo.add("1.0-1", dsc_lies_about=orig)
        repo.remove(next(f for f in files if f.endswith(".asc")))
    else:
        repo.add("1.0-1")
        repo.remove(orig)
    repo.update()
    run = repo.fetch("1.0-1", tmp_path / "out")
    assert run.returncode != 0
    last = run.stderr.strip().splitlines()[-1]
    assert last.startswith("third_party:") and orig in last, run.stderr
    assert not (tmp_path / "out" / "tree").exists()


@pytest.mark.parametrize("pin, offered, taken", [
    ("1.0-1", ["0.9-1", "1.0-2", "1.1-1", "1.0-1+deb12u1"], "1.1-1"),
    # A newer upstream point release, under an epoch that an unepoched
    # version never passes.
    ("7:5.1.9-0+deb12u1", ["7:5.1.8-0+deb12u1", "7:5.1.10-0+deb12u1", "9.0-1"], "7:5.1.10-0+deb12u1"),
])
def test_a_pin_the_mirror_no_longer_offers_falls_forward_to_the_newest(repo, tmp_path, pin, offered, taken):
    for version in offered:
        repo.add(version)
    repo.update()
    run = repo.fetch(pin, tmp_path / "out")
    assert run.returncode == 0, run.stderr
    assert run.stdout == f"{taken}\n"
    upstream = taken.split(":")[-1].rsplit("-", 1)[0]
    assert fetched_readme(tmp_path / "out") == f"upstream {upstream}\n"
    assert f"{pin} is no longer offered; taking {taken}" in run.stderr


def test_nothing_at_or_above_the_pin_fails_naming_what_is_offered(repo, tmp_path):
    repo.add("0.9-1")
    repo.add("0.8-3")
    repo.update()
    run = repo.fetch("1.0-1", tmp_path / "out")
    assert run.returncode != 0
    assert "no kxdemo at or above 1.0-1" in run.stderr and "0.9-1 0.8-3" in run.stderr, run.stderr
    assert not (tmp_path / "out").exists()


def test_package_lists_older_than_the_mirror_are_refreshed_once(repo, tmp_path):
    # apt's lists still offer the pin, but the mirror has replaced it.
    old = repo.add("1.0-1")
    repo.update()
    for name in old:
        repo.remove(name)
    repo.records.clear()
    repo.add("1.0-2")
    repo.publish()
    run = repo.fetch("1.0-1", tmp_path / "out")
    assert run.returncode == 0, run.stderr
    assert run.stdout == "1.0-2\n"
    assert "refreshing apt's package lists" in run.stderr
    assert "1.0-1 is no longer offered; taking 1.0-2" in run.stderr


class FlakyHandler(http.server.SimpleHTTPRequestHandler):
    """Serves the pool, answering 503 to the first request for each .dsc."""
    failed = set()

    def do_GET(self):
        if self.path.endswith(".dsc") and self.path not in self.failed:
            self.failed.add(self.path)
            self.send_error(503, "Service Unavailable")
            return
        super().do_GET()

    def log_message(self, *args):
        pass


def test_a_passing_network_fault_is_tried_again(repo, tmp_path):
    repo.add("1.0-1")
    handler = lambda *a, **k: FlakyHandler(*a, directory=str(repo.pool), **k)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        repo.uri = f"http://127.0.0.1:{server.server_port}"
        repo.update()
        run = repo.fetch("1.0-1", tmp_path / "out")
    finally:
        server.shutdown()
    assert run.returncode == 0, run.stderr
    assert "503" in run.stderr and "trying again" in run.stderr
    assert fetched_readme(tmp_path / "out") == "upstream 1.0\n"
