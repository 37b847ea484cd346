"""Harness for the fault tests: the real kadex executable, installed in a
fresh folder with a plugin folder beside it, run natively or under Wine.

    /usr/bin/python3 -m pytest tests/faults --build-dir=build/native
    /usr/bin/python3 -m pytest tests/faults --build-dir=build/windows

The build folder holds kadex (or kadex.exe and the wine-run wrapper),
fixtures/fixture.so|.dll (the scriptable plugin, see
tests/fixtures/fixture_plugin.c) and plugin/ (the real decoders).
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

import pytest

# tests/wav_header.py, the one statement of the WAV header the suites share.
sys.path.append(str(Path(__file__).resolve().parents[1]))

RUN_TIMEOUT = 120
SOURCE_DIR = Path(__file__).resolve().parents[2]

# The system's own texts, exactly.
NO_MATCHING_PLUGIN = "適合プラグインがありません。"
TRAILER = "\nエラー終了です。\n"
CANNOT_CREATE_OUTPUT = "出力ファイル生成エラー\n"
OPEN_FAILED = "プラグインオープンエラー\n"
WRITE_FAILED = "\n出力ファイル書き込みエラー\n"
PLUGIN_FAULT = "\nプラグインデコードエラー\n"
DONE = "\nおわり\n"
LISTING_HEADER = "プラグイン>対応拡張子\n"
NO_PLUGINS_INSTALLED = "\n[エラー]：対応するプラグインが見つかりません。\n"


def pytest_addoption(parser):
    try:
        parser.addoption("--build-dir", action="store", default=None,
                         help="build folder holding kadex or kadex.exe, fixtures/ and plugin/")
    except ValueError:
        pass  # already added by another suite's conftest in the same session


@dataclass
class Build:
    root: Path
    is_windows: bool
    executable: Path
    suffix: str
    command: list
    env: dict
    sanitized: bool = False  # built with AddressSanitizer


def _wine_prefix(wrapper: Path):
    found = re.search(r'WINEPREFIX=["\']?([^"\'\s]+)', wrapper.read_text())
    return found.group(1) if found and "$" not in found.group(1) else None


@pytest.fixture(scope="session")
def build(request) -> Build:
    option = request.config.getoption("--build-dir")
    if not option:
        pytest.exit("give the build folder with --build-dir", returncode=4)
    root = Path(option).resolve()
    if (root / "kadex.exe").exists():
        wrapper = root / "wine-run"
        if not wrapper.exists():
            pytest.exit(f"{wrapper} is missing", returncode=4)
        env = {}
        prefix = _wine_prefix(wrapper)
        if prefix:
            env["WINEPREFIX"] = prefix
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        full_env = {**os.environ, **env}
        # Make the prefix, then keep one wineserver up for the whole session
        # (30 s after its last program), so each case starts warm.
        subprocess.run([str(wrapper), "cmd.exe", "/c", "exit"], env=full_env, timeout=300, **quiet)
        if prefix:
            subprocess.Popen(["wineserver", "-p30"], env=full_env, start_new_session=True, **quiet).wait(timeout=60)
        return Build(root, True, root / "kadex.exe", ".dll", [str(wrapper)], env)
    if not (root / "kadex").exists():
        pytest.exit(f"no kadex or kadex.exe in {root}", returncode=4)
    return Build(root, False, root / "kadex", ".so", [], {},
                 sanitized=b"__asan_init" in (root / "kadex").read_bytes())


@dataclass
class Result:
    status: int
    stderr: bytes
    stdout: bytes


def digest(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


class Install:
    """kadex copied into bin/ of a fresh folder, with bin/plugin/ beside it."""

    def __init__(self, build: Build, root: Path):
        self.build = build
        self.is_windows = build.is_windows
        self.root = root
        self.bin = root / "bin"
        self.plugin_dir = self.bin / "plugin"
        self.plugin_dir.mkdir(parents=True)
        self.exe = self.bin / build.executable.name
        # A copy: the program finds its plugin folder from its own real path.
        shutil.copy2(build.executable, self.exe)

    def lib(self, name: str) -> str:
        return name + self.build.suffix

    def built(self, *parts) -> Path:
        path = self.build.root.joinpath(*parts)
        if not path.exists():
            pytest.fail(f"not built: {path}")
        return path

    @property
    def fixture_library(self) -> Path:
        return self.built("fixtures", "fixture" + self.build.suffix)

    def add_plugin(self, name="a", extensions=None) -> Path:
        """The scriptable fixture plugin as name.so / name.dll; it handles
        *.fix unless told other extensions."""
        path = self.plugin_dir / self.lib(name)
        shutil.copy2(self.fixture_library, path)
        if extensions is not None:
            (self.plugin_dir / (name + ".ini")).write_text(f"extensions={extensions}\n", encoding="utf-8")
        return path

    def add_decoders(self):
        """The real decoder plugins of this build."""
        for library in sorted(self.built("plugin").glob("*" + self.build.suffix)):
            shutil.copy2(library, self.plugin_dir / library.name)

    def decoder_names(self):
        return sorted(p.name for p in self.built("plugin").glob("*" + self.build.suffix))

    def script(self, name, text="") -> Path:
        path = self.root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text.encode("utf-8"))
        return path

    def log(self):
        path = self.plugin_dir / "fixture.log"
        return path.read_bytes().decode("utf-8").splitlines() if path.exists() else []

    def snapshot(self, folder=None):
        """Every file under `folder` (default: the test folder outside bin/)
        with its digest."""
        folder = Path(folder) if folder is not None else self.root
        return {str(p.relative_to(folder)): (digest(p) if p.is_file() else "dir")
                for p in folder.rglob("*") if not p.is_relative_to(self.bin)}

    def command(self, *args):
        return self.build.command + [str(self.exe)] + [a if isinstance(a, bytes) else os.fsencode(a) for a in args]

    def environment(self):
        env = {k: v for k, v in os.environ.items()
               if not (k.startswith("LC_") or k in ("LANG", "LANGUAGE"))}
        if self.is_windows:
            env.update(self.build.env)
            env["LC_ALL"] = "ja_JP.UTF-8"
        else:
            env["LC_ALL"] = "C.UTF-8"
            # A sanitizer build reports leaks at exit; those of the decoding
            # libraries that fuzzing found (and that kadex can't mend) are
            # listed there, anything else still fails the run.
            env["LSAN_OPTIONS"] = f"suppressions={SOURCE_DIR / 'fuzz' / 'lsan.supp'}:print_suppressions=0"
        return env

    def run(self, *args, cwd=None, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=RUN_TIMEOUT, **popen) -> Result:
        done = subprocess.run(self.command(*args), cwd=cwd or self.root, env=self.environment(), stdin=stdin,
                              stdout=stdout, stderr=stderr, timeout=timeout, **popen)
        return Result(done.returncode, done.stderr or b"", done.stdout or b"")

    def expected(self, text: str) -> bytes:
        """A message as written with "\\n", as this target puts it on
        standard error."""
        if self.is_windows:
            return text.replace("\n", "\r\n").encode("cp932")
        return text.encode("utf-8")


@pytest.fixture
def kx(build, tmp_path) -> Install:
    return Install(build, tmp_path)



NOBODY = 65534


@pytest.fixture
def as_nobody(build):
    """Runs the program as an ordinary user, since permission bits don't
    stop root. Natively only (Wine keeps its prefix per user)."""
    if build.is_windows:
        pytest.skip("Wine runs every program as the owner of its prefix; permissions are tested natively")
    if os.geteuid() != 0:
        pytest.skip("switching to another user needs root")
    return dict(user=NOBODY, group=NOBODY, extra_groups=[])


@pytest.fixture
def open_tree(build):
    """A test folder that every user can reach (pytest's own is private to
    root); removed afterwards."""
    path = Path(tempfile.mkdtemp(prefix="kadex-faults-", dir="/tmp"))
    path.chmod(0o755)
    install = Install(build, path / "t")
    for folder in (install.bin, install.plugin_dir):
        folder.chmod(0o755)
    install.root.chmod(0o777)  # the ordinary user may write here
    yield install
    subprocess.run(["rm", "-rf", str(path)], check=True)


# ---- expectations ----

def prologue(plugin, source, target, summary="fixture plugin", rate=44100, channels=2, bits=16):
    return (f"適合プラグイン>{plugin}\n概要>{summary}\n"
            f"出力フォーマット={rate}hz, {channels}ch, {bits} bit\n\n"
            f"デコード {source}>{target}\n")


def progress(sizes):
    out, total = "", 0
    for size in sizes:
        total += size
        out += f"デコード>{total} bytes\r"
    return out


def fill_script(sizes):
    """A fixture script delivering blocks of these sizes in a host buffer
    that holds the largest, block i filled with byte i + 1."""
    return f"buffer {max(sizes + [1])}\n" + "".join(f"block fill {n} {i + 1}\n" for i, n in enumerate(sizes))


def fill_data(sizes):
    return b"".join(bytes([i + 1]) * n for i, n in enumerate(sizes))


def assert_failed_cleanly(kx, result, message, before, status=2, folder=None):
    """A failed run: the exit status, exactly one report (`message`, the
    whole of standard error or its end after the progress), and the folder
    just as it was before (no output left, the input untouched)."""
    assert result.status == status, (result.status, result.stderr)
    expected = kx.expected(message)
    assert result.stderr.endswith(expected), result.stderr
    for text in (WRITE_FAILED, PLUGIN_FAULT, OPEN_FAILED, CANNOT_CREATE_OUTPUT, DONE):
        assert result.stderr.count(kx.expected(text)) == expected.count(kx.expected(text)), result.stderr
    assert kx.snapshot(folder) == before


def known_fault(request, applies, reason, always=True):
    """Marks a case that shows a fault kadex still has: the case runs and
    must fail; once the fault is fixed it passes, which fails the suite
    until the mark goes. A fault that shows only sometimes (it depends on
    what uninitialised memory holds) is `always=False`: then a pass is
    allowed too."""
    if applies:
        request.applymarker(pytest.mark.xfail(strict=always, reason=reason))
