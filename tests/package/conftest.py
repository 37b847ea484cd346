"""The packaging tests, on the harness (tests/harness.py): what `cmake
--install`, the Debian package, the tarball and the Windows zip lay out, and
that the programs work from there.

    /usr/bin/python3 -m pytest tests/package --build-dir build/native
    /usr/bin/python3 -m pytest tests/package --build-dir build/windows

The build folder holds, besides what every suite finds there, notices.txt
(the notice file of every bundled library, one path a line) and
CPackConfig.cmake.
"""
import re
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import chip_music  # noqa: E402
import midi_files  # noqa: E402
import wav_header  # noqa: E402
from modules import make_mod  # noqa: E402
from harness import (DONE, TOOL_TIMEOUT, Build, chosen, kx, open_build, pytest_addoption, run_tool,  # noqa: E402,F401
                     target, unicode_arguments)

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


@dataclass
class Plugin:
    name: str        # the file name in the plugin folder
    extensions: str  # its extension list, as it gives it


@dataclass
class Report:
    status: int
    text: str        # standard error, decoded, with "\n" line ends


class Installable(Build):
    """A build and the tree it installs: where each part goes, and its
    programs run from there."""

    def __init__(self, root):
        super().__init__(root)
        self.layout = WINDOWS_LAYOUT if self.windows else LINUX_LAYOUT
        self.exe_name = self.executable.name
        self.checker_name = self.checker.name
        # Where the installed tree keeps each part, relative to its top.
        self.installed_plugin_dir = "plugin" if self.windows else "lib/kadex/plugin"
        self.notices_dir = "notices" if self.windows else "share/doc/kadex/notices"
        self.program_dir = "." if self.windows else "lib/kadex"
        self.bin_dir = "." if self.windows else "bin"

    def notices(self):
        """The notice file of every bundled library."""
        lines = (self.root / "notices.txt").read_text().splitlines()
        return [Path(line) for line in lines if line]

    def expected_files(self):
        """Every file the installed tree must hold, relative to its top."""
        files = list(self.layout)
        files += [f"{self.installed_plugin_dir}/{name}" for name in self.plugins()]
        files += [f"{self.notices_dir}/{n.stem}.txt" for n in self.notices()]
        return sorted(files)

    def install(self, prefix: Path):
        """`cmake --install` of this build into prefix."""
        run_tool("cmake", "--install", self.root, "--prefix", prefix)
        return prefix

    def pack(self, generator: str, folder: Path):
        """Runs cpack with one generator into folder; the package's path."""
        run_tool("cpack", "-G", generator, "--config", self.root / "CPackConfig.cmake", "-B", folder)
        suffix = {"DEB": ".deb", "TGZ": ".tar.gz", "ZIP": ".zip"}[generator]
        (package,) = [p for p in folder.iterdir() if p.name.endswith(suffix)]
        return package

    def report(self, exe, *args, cwd) -> Report:
        """Runs an installed kadex with these arguments from cwd; what it
        wrote on standard error, as text."""
        done = self.run(exe, *args, cwd=cwd, timeout=TOOL_TIMEOUT)
        return Report(done.status, self.target.text(done.stderr))

    def run_checker(self, checker, *args, cwd):
        done = self.run(checker, *args, cwd=cwd, timeout=TOOL_TIMEOUT)
        return done.status, done.stdout.decode(errors="replace") + done.stderr.decode(errors="replace")

    def listed_plugins(self, exe, cwd):
        """The plugins kadex lists with no arguments, in its order."""
        report = self.report(exe, cwd=cwd)
        assert report.status == 1, report.text
        return [Plugin(m.group(1), m.group(2)) for m in re.finditer(r"^\[\d+\](.*?)>(.*)$", report.text, re.M)]


@pytest.fixture(scope="session")
def build(request):
    return open_build(request.config, Installable)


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
    ".wv": ["-c:a", "wavpack"],
    # Not ffmpeg's: a tracker module of about a second (tests/modules.py),
    # and a PAF file, which sox writes.
    ".mod": None,
    ".paf": "sox",
}
INPUT_SECONDS = 1
INPUT_RATE = 44100
# Console music is written, not encoded: a VGM of the second's length that
# stops there (the library ends the track a few blocks after).
CHIP_MUSIC_MAKERS = {
    ".vgm": lambda: chip_music.vgm(intro_ms=500 * INPUT_SECONDS, loop_ms=500 * INPUT_SECONDS, looped=False),
}
INPUT_MAKERS.update(dict.fromkeys(CHIP_MUSIC_MAKERS))
# MIDI files too: a second of drums.
MIDI_MAKERS = {".mid": lambda: midi_files.song("one second")}
INPUT_MAKERS.update(dict.fromkeys(MIDI_MAKERS))


def make_input(path: Path):
    """One second of a stereo tone, in the format of path's extension."""
    if path.suffix.lower() in CHIP_MUSIC_MAKERS:
        path.write_bytes(CHIP_MUSIC_MAKERS[path.suffix.lower()]())
        return path
    if path.suffix.lower() in MIDI_MAKERS:
        path.write_bytes(MIDI_MAKERS[path.suffix.lower()]())
        return path
    codec = INPUT_MAKERS[path.suffix.lower()]
    if codec is None:
        # 47 rows of one tick (20 ms), and the player's short fade.
        make_mod(path, orders=(0,), speed=1, break_row=47)
        return path
    if codec == "sox":
        run_tool("sox", "-n", "-r", str(INPUT_RATE), "-c", "2", "-b", "16", path, "synth", str(INPUT_SECONDS),
                 "sine", "440")
        return path
    run_tool("ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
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
            report = build.report(exe, source.name, cwd=cwd)
            assert report.status == 0, report.text
            assert report.text.startswith(chosen(plugin.name)), report.text
            assert report.text.endswith(DONE), report.text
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
