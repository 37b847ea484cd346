"""Harness for the packaging tests: what `cmake --install`, the Debian
package, the tarball and the Windows zip lay out, and that the programs
work from there.

    /usr/bin/python3 -m pytest tests/package --build-dir=build/native
    /usr/bin/python3 -m pytest tests/package --build-dir=build/windows

The build folder holds kadex (or kadex.exe and the wine-run wrapper),
plugin/ (the bundled plugins), notices.txt (the notice file of every
bundled library, one path a line) and CPackConfig.cmake.
"""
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

import wav_header

SOURCE_DIR = Path(__file__).resolve().parents[2]
RUN_TIMEOUT = 300

# The installed tree, relative to the install prefix (or the top folder of
# an archive). Plugins and notices are added from what the build made.
LINUX_LAYOUT = [
    "bin/kadex",                      # a link to ../lib/kadex/kadex
    "bin/kadex-plugin-check",
    "lib/kadex/kadex",
    "include/kadex/kadex_plugin.h",
    "share/pkgconfig/kadex-plugin.pc",
    "share/cmake/KadexPlugin/KadexPluginConfig.cmake",
    "share/cmake/KadexPlugin/KadexPluginConfigVersion.cmake",
    "share/man/man1/kadex.1.gz",
    "share/doc/kadex/README.md",
    "share/doc/kadex/LICENSE",
    "share/doc/kadex/copyright",
    "share/doc/kadex/kit/example/tone.c",
    "share/doc/kadex/kit/example/CMakeLists.txt",
    "share/doc/kadex/kit/example/Makefile",
    "share/doc/kadex/kit/example/sample.ktone",
    "share/doc/kadex/kit/check/plugin_check.cpp",
    "share/doc/kadex/kit/check/convert/wav_header.h",
    "share/doc/kadex/kit/check/convert/wav_header.cpp",
]
WINDOWS_LAYOUT = [
    "kadex.exe",
    "kadex-plugin-check.exe",
    "include/kadex/kadex_plugin.h",
    "share/pkgconfig/kadex-plugin.pc",
    "share/cmake/KadexPlugin/KadexPluginConfig.cmake",
    "share/cmake/KadexPlugin/KadexPluginConfigVersion.cmake",
    "README.txt",
    "LICENSE.txt",
    "kit/example/tone.c",
    "kit/example/CMakeLists.txt",
    "kit/example/Makefile",
    "kit/example/sample.ktone",
    "kit/check/plugin_check.cpp",
    "kit/check/convert/wav_header.h",
    "kit/check/convert/wav_header.cpp",
]


def pytest_addoption(parser):
    parser.addoption("--build-dir", required=True, help="the build folder")


def tool(name):
    """The path of a tool the tests need; fails the test when it is missing."""
    path = shutil.which(name)
    if path is None:
        pytest.fail(f"{name} is not installed; the packaging tests need it (tests/run.sh installs it)")
    return path


def run(*cmd, **kwargs):
    """Runs a command that must succeed; its output is the failure's text."""
    result = subprocess.run([str(c) for c in cmd], capture_output=True, timeout=RUN_TIMEOUT, **kwargs)
    if result.returncode != 0:
        pytest.fail(f"{' '.join(map(str, cmd))} failed ({result.returncode}):\n"
                    f"{result.stdout.decode(errors='replace')}{result.stderr.decode(errors='replace')}")
    return result


@dataclass
class Plugin:
    name: str        # the file name in the plugin folder
    extensions: str  # its extension list, as it gives it


@dataclass
class Report:
    status: int
    text: str        # standard error, decoded, with "\n" line ends


class Build:
    def __init__(self, root: Path):
        self.root = root
        self.windows = (root / "kadex.exe").exists()
        self.suffix = ".dll" if self.windows else ".so"
        self.exe_name = "kadex.exe" if self.windows else "kadex"
        self.checker_name = "kadex-plugin-check" + (".exe" if self.windows else "")
        self.wine_run = root / "wine-run"
        self.sanitized = "KADEX_SANITIZE:BOOL=ON" in (root / "CMakeCache.txt").read_text()
        self.layout = WINDOWS_LAYOUT if self.windows else LINUX_LAYOUT
        self.plugin_dir = "plugin" if self.windows else "lib/kadex/plugin"
        self.notices_dir = "notices" if self.windows else "share/doc/kadex/notices"
        self.program_dir = "." if self.windows else "lib/kadex"
        self.bin_dir = "." if self.windows else "bin"

    # ---- what the build made ----

    def plugins(self):
        """The bundled plugins' file names, as the build placed them."""
        return sorted(p.name for p in (self.root / "plugin").iterdir() if p.name.endswith(self.suffix))

    def notices(self):
        """The notice file of every bundled library."""
        lines = (self.root / "notices.txt").read_text().splitlines()
        return [Path(line) for line in lines if line]

    def expected_files(self):
        """Every file the installed tree must hold, relative to its top."""
        files = list(self.layout)
        files += [f"{self.plugin_dir}/{name}" for name in self.plugins()]
        files += [f"{self.notices_dir}/{n.stem}.txt" for n in self.notices()]
        return sorted(files)

    def install(self, prefix: Path):
        """`cmake --install` of this build into prefix."""
        run(tool("cmake"), "--install", self.root, "--prefix", prefix)
        return prefix

    def pack(self, generator: str, folder: Path):
        """Runs cpack with one generator into folder; the package's path."""
        run(tool("cpack"), "-G", generator, "--config", self.root / "CPackConfig.cmake", "-B", folder)
        suffix = {"DEB": ".deb", "TGZ": ".tar.gz", "ZIP": ".zip"}[generator]
        (package,) = [p for p in folder.iterdir() if p.name.endswith(suffix)]
        return package

    # ---- running the programs ----

    def command(self, exe, *args):
        return ([str(self.wine_run)] if self.windows else []) + [str(exe), *map(str, args)]

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k not in ("LANG", "LANGUAGE")}
        env["LC_ALL"] = "ja_JP.UTF-8" if self.windows else "C.UTF-8"
        return env

    def run(self, exe, *args, cwd) -> Report:
        """Runs kadex (or the checker) with these arguments from cwd; what it
        wrote on standard error, decoded for this target. Captured through
        a file: a process that Wine starts may keep a pipe open."""
        with tempfile.TemporaryFile() as err:
            done = subprocess.run(self.command(exe, *args), cwd=cwd, env=self.env(), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=err, timeout=RUN_TIMEOUT)
            err.seek(0)
            raw = err.read()
        text = raw.decode("cp932" if self.windows else "utf-8", errors="replace")
        return Report(done.returncode, text.replace("\r\n", "\n"))

    def run_checker(self, checker, *args, cwd):
        done = subprocess.run(self.command(checker, *args), cwd=cwd, env=self.env(), capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=RUN_TIMEOUT)
        return done.returncode, done.stdout.decode(errors="replace") + done.stderr.decode(errors="replace")

    def listed_plugins(self, exe, cwd):
        """The plugins kadex lists with no arguments, in its order."""
        report = self.run(exe, cwd=cwd)
        assert report.status == 1, report.text
        return [Plugin(m.group(1), m.group(2)) for m in re.finditer(r"^\[\d+\](.*?)>(.*)$", report.text, re.M)]


@pytest.fixture(scope="session")
def build(request):
    root = Path(request.config.getoption("--build-dir")).resolve()
    if not (root / "CMakeCache.txt").exists():
        raise pytest.UsageError(f"{root} is no build folder")
    return Build(root)


def files_under(top: Path):
    """Every file and link under top, relative to it, as text."""
    return sorted(str(p.relative_to(top)) for p in top.rglob("*") if p.is_file() or p.is_symlink())


# ---- inputs for the bundled plugins ----------------------------------------

# How ffmpeg makes a second of a stereo tone in the format an extension
# names: the codec and, where the extension alone doesn't say, the container.
INPUT_MAKERS = {
    ".wav": ["-c:a", "pcm_s16le"],
    ".flac": ["-c:a", "flac"],
    ".ogg": ["-c:a", "libvorbis", "-f", "ogg"],
    ".oga": ["-c:a", "libvorbis", "-f", "ogg"],
    ".opus": ["-c:a", "libopus", "-f", "ogg"],
    ".mp3": ["-c:a", "libmp3lame"],
    ".mp2": ["-c:a", "mp2"],
    ".aif": ["-c:a", "pcm_s16be", "-f", "aiff"],
    ".aiff": ["-c:a", "pcm_s16be", "-f", "aiff"],
    ".au": ["-c:a", "pcm_s16be", "-f", "au"],
    ".caf": ["-c:a", "pcm_s16le", "-f", "caf"],
    ".w64": ["-c:a", "pcm_s16le", "-f", "w64"],
    ".m4a": ["-c:a", "aac", "-f", "ipod"],
    ".wma": ["-c:a", "wmav2", "-f", "asf"],
}
INPUT_SECONDS = 1
INPUT_RATE = 44100


def make_input(path: Path):
    """One second of a stereo tone, in the format of path's extension."""
    codec = INPUT_MAKERS[path.suffix.lower()]
    run(tool("ffmpeg"), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
        "-i", f"sine=frequency=440:duration={INPUT_SECONDS}:sample_rate={INPUT_RATE}", "-ac", "2", *codec, path)
    return path


def extensions_of(plugin: Plugin):
    """The extensions a plugin's list names, lowered, in its order."""
    return [e.lower() for e in re.findall(r"\.[0-9A-Za-z]+", plugin.extensions)]


def route(plugins):
    """For each plugin, the extension by which kadex reaches it, or None when
    every extension it lists goes to a plugin before it (kadex keeps the
    first list that holds the extension, as plain text)."""
    routes = {}
    for plugin in plugins:
        routes[plugin.name] = None
        for ext in extensions_of(plugin):
            first = next(p for p in plugins if ext in p.extensions.lower())
            if first is plugin and ext in INPUT_MAKERS:
                routes[plugin.name] = ext
                break
    return routes


def assert_wav_of_input(path: Path):
    """The WAV file is whole and holds about the second of tone made."""
    fmt, samples = wav_header.read(path.read_bytes())
    # Some codecs (Opus) decode at a rate of their own.
    assert fmt.channels == 2 and fmt.rate > 0
    seconds = len(samples) / fmt.align / fmt.rate
    assert 0.95 * INPUT_SECONDS <= seconds <= 1.1 * INPUT_SECONDS, f"{seconds} s decoded"


def convert_through_each_plugin(build, exe, checker, plugin_dir, cwd):
    """Lists the plugins exe finds, checks they are the bundled ones, and
    converts a file made for each: through kadex by an extension that picks
    that plugin, or, for a plugin that every extension it lists sends to an
    earlier one, through the checker. plugin_dir is the plugin folder as
    the checker takes it, from cwd."""
    plugins = build.listed_plugins(exe, cwd=cwd)
    assert sorted(p.name for p in plugins) == build.plugins(), "every bundled plugin loads"
    routes = route(plugins)
    for plugin in plugins:
        ext = routes[plugin.name]
        if ext is not None:
            source = make_input(cwd / f"in-{plugin.name}{ext}")
            report = build.run(exe, source.name, cwd=cwd)
            assert report.status == 0, report.text
            assert report.text.startswith(f"適合プラグイン>{plugin.name}\n"), report.text
            assert report.text.endswith("\nおわり\n"), report.text
            assert_wav_of_input(source.with_name(source.name + ".wav"))
        else:
            made = [e for e in extensions_of(plugin) if e in INPUT_MAKERS]
            assert made, f"no way to make an input for {plugin.name} ({plugin.extensions}): add one to INPUT_MAKERS"
            source = make_input(cwd / f"in-{plugin.name}{made[0]}")
            separator = "\\" if build.windows else "/"
            status, out = build.run_checker(checker, "--wav", "out.wav", f"{plugin_dir}{separator}{plugin.name}",
                                            source.name, cwd=cwd)
            assert status == 0, out
            assert_wav_of_input(cwd / "out.wav")
