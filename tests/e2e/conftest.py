"""Harness for running the real kadex executable against fixture plugins.

Every test gets a fresh folder holding bin/kadex (or bin/kadex.exe, run
under Wine) and an empty bin/plugin folder; the `kx` fixture adds plugins,
writes input scripts, runs the program from that folder and reads what the
fixture plugins logged.

    /usr/bin/python3 -m pytest tests/e2e --build-dir=build/native
"""

import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

# tests/wav_header.py, the one statement of the WAV header the suites share.
sys.path.append(str(Path(__file__).resolve().parents[1]))

RUN_TIMEOUT = 120


def pytest_addoption(parser):
    parser.addoption("--build-dir", action="store", default=None,
                     help="build folder holding kadex or kadex.exe and fixtures/")


@dataclass
class Build:
    root: Path
    is_windows: bool
    executable: Path
    library_suffix: str
    wine_command: list
    wine_env: dict
    unicode_arguments: bool = True


def _build_root(config):
    option = config.getoption("--build-dir")
    if not option:
        raise pytest.UsageError("give the build folder with --build-dir")
    root = Path(option).resolve()
    if not (root / "kadex.exe").exists() and not (root / "kadex").exists():
        raise pytest.UsageError(f"no kadex or kadex.exe in {root}")
    return root


def pytest_configure(config):
    # Checked up front, so a wrong folder is one clear error and not one
    # per test (or per worker).
    if not config.getoption("--help"):
        _build_root(config)


def _wine_setup(root: Path):
    """The command and environment that run a Windows program here."""
    wrapper = root / "wine-run"
    if wrapper.exists():
        env = {}
        # The wrapper's prefix, for the wineserver started beside it.
        prefix = re.search(r'WINEPREFIX=["\']?([^"\'\s]+)', wrapper.read_text())
        if prefix:
            value = prefix.group(1).replace("${CMAKE_BINARY_DIR}", str(root))
            if "$" not in value:
                env["WINEPREFIX"] = value
        return [str(wrapper)], env
    prefix = root / "e2e-wineprefix"
    env = {
        "WINEPREFIX": str(prefix),
        "WINEARCH": "win32",
        "WINEDEBUG": "-all",
        "WINEDLLOVERRIDES": "mscoree,mshtml=",
    }
    lock = root / "e2e-wineprefix.lock"
    if not (prefix / "system.reg").exists():
        # Several workers may get here at once: one makes the prefix.
        try:
            fd = os.open(lock, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
            os.close(fd)
            subprocess.run(["wineboot", "-i"], env={**os.environ, **env},
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
            lock.unlink()
        except FileExistsError:
            deadline = time.monotonic() + 300
            while lock.exists() and time.monotonic() < deadline:
                time.sleep(0.5)
    return ["wine"], env


def _start_wine(command, env):
    """Starts a wineserver that stays up until 30 seconds after its last
    program, and Wine's own services with it, so that each case doesn't pay
    for a cold start."""
    full_env = {**os.environ, **env}
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The prefix exists once any program has run in it.
    subprocess.run(command + ["cmd.exe", "/c", "exit"], env=full_env, timeout=300, **quiet)
    if "WINEPREFIX" not in env:
        return
    # Debian's wineserver script passes -p0 first; a later -p30 wins. If a
    # server is already running for the prefix, this one just exits.
    subprocess.Popen(["wineserver", "-p30"], env=full_env, start_new_session=True, **quiet).wait(timeout=60)
    subprocess.run(command + ["cmd.exe", "/c", "exit"], env=full_env, timeout=300, **quiet)


def _wine_passes_unicode_arguments():
    """Wine reads the Unix argument bytes in the charset of LC_ALL, which it
    can only do when glibc has that locale (ja_JP.UTF-8)."""
    try:
        names = subprocess.run(["locale", "-a"], capture_output=True, text=True, timeout=30).stdout.split()
    except OSError:
        return False
    return any(n.lower().replace("-", "") == "ja_jp.utf8" for n in names)


@pytest.fixture(scope="session")
def build(request) -> Build:
    root = _build_root(request.config)
    exe = root / "kadex.exe"
    if exe.exists():
        command, env = _wine_setup(root)
        _start_wine(command, env)
        return Build(root, True, exe, ".dll", command, env, _wine_passes_unicode_arguments())
    exe = root / "kadex"
    return Build(root, False, exe, ".so", [], {})


@dataclass
class Result:
    status: int
    stderr: bytes
    stdout: bytes


class Kadex:
    """One test's installation of kadex and what it does with it."""

    def __init__(self, build: Build, folder: Path):
        self.build = build
        self.is_windows = build.is_windows
        # Whether arguments beyond ASCII reach the program intact.
        self.unicode_arguments = build.unicode_arguments
        self.root = folder
        self.bin = folder / "bin"
        self.plugin_dir = self.bin / "plugin"
        self.bin.mkdir()
        self.plugin_dir.mkdir()
        self.exe = self.bin / build.executable.name
        # A copy, not a link: the program finds its plugin folder from its
        # own real path.
        shutil.copy2(build.executable, self.exe)
        self.fixture_library = build.root / "fixtures" / ("fixture" + build.library_suffix)
        self.noexport_library = build.root / "fixtures" / ("noexport" + build.library_suffix)
        if not self.fixture_library.exists():
            pytest.fail(f"fixture plugin not built: {self.fixture_library}")

    # ---- the plugin folder ----

    def lib(self, name: str) -> str:
        """The file name a library called `name` gets on this target."""
        return name + self.build.library_suffix

    def add_plugin(self, name, extensions=None, entry=None, summary=None) -> Path:
        """Copies the fixture plugin in as name.so / name.dll, configured by
        name.ini beside it (only the keys given; the rest keep the fixture's
        defaults: "*.fix", "fixture plugin", 1)."""
        path = self.plugin_dir / self.lib(name)
        shutil.copy2(self.fixture_library, path)
        lines = []
        if extensions is not None:
            lines.append(f"extensions={extensions}")
        if summary is not None:
            lines.append(f"summary={summary}")
        if entry is not None:
            lines.append(f"entry={entry}")
        if lines:
            (self.plugin_dir / (name + ".ini")).write_text("\n".join(lines) + "\n", encoding="utf-8")
        return path

    def add_noexport(self, name) -> Path:
        path = self.plugin_dir / self.lib(name)
        shutil.copy2(self.noexport_library, path)
        return path

    def add_garbage(self, name) -> Path:
        path = self.plugin_dir / self.lib(name)
        path.write_bytes(b"this is not a library\n" * 64)
        return path

    def add_directory(self, name) -> Path:
        path = self.plugin_dir / self.lib(name)
        path.mkdir()
        return path

    def remove_plugin_folder(self):
        shutil.rmtree(self.plugin_dir)

    # ---- inputs and outputs ----

    def script(self, name, text="") -> Path:
        """Writes an input file for the fixture plugin (relative to the test
        folder) and returns its path."""
        path = self.root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text.encode("utf-8"))
        return path

    def files(self):
        """Every file and folder under the test folder outside bin/."""
        return sorted(str(p.relative_to(self.root)) for p in self.root.rglob("*")
                      if not p.is_relative_to(self.bin))

    def log(self):
        """The fixture plugins' log lines, in order ("a.so load", ...)."""
        path = self.plugin_dir / "fixture.log"
        if not path.exists():
            return []
        return path.read_bytes().decode("utf-8").splitlines()

    def clear_log(self):
        path = self.plugin_dir / "fixture.log"
        if path.exists():
            path.unlink()

    # ---- running ----

    def run(self, *args, cwd=None, timeout=RUN_TIMEOUT, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
            file_size_limit=None) -> Result:
        """Runs kadex with these arguments (str, or bytes passed as they
        are) from `cwd` (default: the test folder). With file_size_limit,
        no file the run writes may grow beyond that many bytes (a write
        past it fails instead of raising a signal)."""
        cwd = Path(cwd) if cwd is not None else self.root
        limit = None
        if file_size_limit is not None:
            def limit():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
            if self.is_windows:
                # A wineserver started under the limit would fail: make sure
                # the one shared by the runs is up.
                _start_wine(self.build.wine_command, self.build.wine_env)
        env = dict(os.environ)
        for key in list(env):
            if key.startswith("LC_") or key == "LANG" or key == "LANGUAGE":
                del env[key]
        if self.is_windows:
            env.update(self.build.wine_env)
            env["LC_ALL"] = "ja_JP.UTF-8"
            command = self.build.wine_command + [str(self.exe)]
        else:
            env["LC_ALL"] = "C.UTF-8"
            command = [str(self.exe)]
        command += [a if isinstance(a, bytes) else os.fsencode(a) for a in args]
        # Captured through files rather than pipes: a helper process that
        # Wine starts may inherit them and outlive the run, and reading a
        # pipe would wait for it.
        with tempfile.TemporaryFile() as err, tempfile.TemporaryFile() as out:
            done = subprocess.run(command, cwd=cwd, env=env, stdin=stdin,
                                  stdout=out if stdout is subprocess.PIPE else stdout,
                                  stderr=err, timeout=timeout, preexec_fn=limit)
            err.seek(0)
            out.seek(0)
            return Result(done.returncode, err.read(), out.read())

    def expected(self, text: str) -> bytes:
        """A message as written with "\\n", turned into the bytes this target
        puts on standard error."""
        if self.is_windows:
            return text.replace("\n", "\r\n").encode("cp932")
        return text.encode("utf-8")


@pytest.fixture
def kx(build, tmp_path) -> Kadex:
    return Kadex(build, tmp_path)


# ---- shared expectations ----

USAGE = ("kadex Ver.0.8 Unicode\n使い方:kadex [-f] 入力ファイル [出力wavファイル] \n\n"
         "\t-f:float出力を要求\n"
         "\t出力wavファイルに-を指定するとstdoutに出力\n")
LISTING_HEADER = "プラグイン>対応拡張子\n"
NO_PLUGINS_INSTALLED = "\n[エラー]：対応するプラグインが見つかりません。\n"
NO_MATCHING_PLUGIN = "適合プラグインがありません。"
TRAILER = "\nエラー終了です。\n"
CANNOT_CREATE_OUTPUT = "出力ファイル生成エラー\n"
OPEN_FAILED = "プラグインオープンエラー\n"
WRITE_FAILED = "\n出力ファイル書き込みエラー\n"
PLUGIN_FAULT = "\nプラグインデコードエラー\n"
SAME_FILE = "入力ファイルと出力ファイルが同じです\n"
NOT_A_WAV = "出力ファイルがwavファイルではないため上書きしません\n"
INVALID_UTF8 = "引数が正しいUTF-8ではありません\n"
DONE = "\nおわり\n"


def listing(*entries):
    """The usage text and the plugin listing for (file name, extensions)
    pairs in the order listed."""
    if not entries:
        return USAGE + NO_PLUGINS_INSTALLED
    return USAGE + LISTING_HEADER + "".join(
        f"[{i}]{name}>{ext}\n" for i, (name, ext) in enumerate(entries, 1))


def prologue(plugin, summary, rate, channels, bits, source, target):
    """What a conversion prints before its first block."""
    return (f"適合プラグイン>{plugin}\n概要>{summary}\n"
            f"出力フォーマット={rate}hz, {channels}ch, {bits} bit\n\n"
            f"デコード {source}>{target}\n")


def progress(*totals):
    return "".join(f"デコード>{t} bytes\r" for t in totals)


def conversion(plugin, source, target, block_sizes, summary="fixture plugin",
               rate=44100, channels=2, bits=16):
    """Everything a successful conversion prints, for blocks of these sizes."""
    totals = []
    total = 0
    for size in block_sizes:
        total += size
        totals.append(total)
    return prologue(plugin, summary, rate, channels, bits, source, target) + progress(*totals) + DONE


def decode_buffers(log_lines, plugin):
    """The buffer= value of each Decode that `plugin` logged."""
    prefix = f"{plugin} decode buffer="
    return [line[len(prefix):] for line in log_lines if line.startswith(prefix)]


def events(log_lines, plugin):
    """The events one plugin logged, without its name ("load", "open ...")."""
    prefix = plugin + " "
    return [line[len(prefix):] for line in log_lines if line.startswith(prefix)]


def assert_one_library_at_a_time(log_lines, leave_loaded=False):
    """Checks that no library was loaded while another one was, and that
    every library loaded was unloaded again."""
    loaded = None
    for line in log_lines:
        name, _, event = line.partition(" ")
        if event == "load":
            assert loaded is None, f"{name} loaded while {loaded} still was: {log_lines}"
            loaded = name
        elif event == "unload":
            assert loaded == name, f"{name} unloaded but {loaded} was loaded: {log_lines}"
            loaded = None
        else:
            assert loaded == name, f"{name} called while not loaded: {log_lines}"
    if not leave_loaded:
        assert loaded is None, f"{loaded} left loaded: {log_lines}"
