"""Shared set-up for the decoder tests and the kit's (tests/kit/conftest.py
takes this file over whole).

The tests make their audio at test time with Debian's sox and encoders,
decode it through a plugin driven by kadex-plugin-check (which checks the
plugin interface on every run) or by kadex itself, and compare with a
reference decoder. A missing tool fails the test; nothing is skipped.
"""
import array
import copy
import os
import shutil
import struct
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

# tests/wav_header.py, the one statement of the WAV header the suites share.
sys.path.append(str(Path(__file__).resolve().parents[1]))

import wav_header


def pytest_addoption(parser):
    group = parser.getgroup("kadex decoder tests")
    group.addoption("--target", choices=["native", "windows"], required=True)
    group.addoption("--wine-run", default="", help="wrapper that runs a Windows program under Wine")
    group.addoption("--checker", required=True, help="kadex-plugin-check executable")
    group.addoption("--kadex", required=True, help="kadex executable")
    group.addoption("--plugin-dir", required=True, help="folder of the bundled plugins")
    group.addoption("--fixture-dir", default="", help="folder of the broken fixture plugins (the kit's tests)")
    group.addoption("--tone-plugin", default="", help="the kit's example plugin (the kit's tests)")
    group.addoption("--source-dir", required=True, help="kadex source tree")
    group.addoption("--native-build", default="",
                    help="the native build folder, whose plugins the Windows ones are compared with")


# ---- Tools ------------------------------------------------------------------

def tool(name):
    """The path of a tool the tests need; fails the test when it is missing."""
    path = shutil.which(name)
    if path is None:
        pytest.fail(f"{name} is not installed; the decoder tests need it (see the README's install step)")
    return path


def run_tool(*args, **kwargs):
    """Runs a reference tool; its failure is the test's failure."""
    cmd = [tool(args[0]), *map(str, args[1:])]
    result = subprocess.run(cmd, capture_output=True, **kwargs)
    if result.returncode != 0:
        pytest.fail(f"{' '.join(cmd)} failed ({result.returncode}):\n{result.stderr.decode(errors='replace')}")
    return result


def synth(path, rate=44100, channels=2, bits=16, seconds=1.5, encoding="signed-integer", effects=None):
    """A test signal: a sweep on the first channel, a tone on the second
    (so a channel swap shows), with a little noise for the codecs to chew on.
    Made repeatable with sox -R."""
    if effects is None:
        effects = ["synth", seconds, "sine", "220-3520", "sine", "523.25",
                   "synth", seconds, "brownnoise", "mix", "gain", "-6"]
    run_tool("sox", "-R", "-n", "-r", rate, "-c", channels, "-b", bits, "-e", encoding, path, *effects)
    return Path(path)


# ---- WAV files --------------------------------------------------------------

@dataclass
class Wav:
    format_tag: int    # 1 integer PCM, 3 IEEE float (extensible resolved)
    channels: int
    rate: int
    bits: int
    block_align: int
    data: bytes

    @property
    def frames(self):
        return len(self.data) // self.block_align if self.block_align else 0

    def samples(self):
        """The samples as numbers: integers at their own scale, or floats."""
        if self.format_tag == 3:
            return array.array("f", self.data).tolist()
        if self.bits == 8:
            return [b - 128 for b in self.data]
        if self.bits == 16:
            return array.array("h", self.data).tolist()
        if self.bits == 24:
            d = self.data
            return [int.from_bytes(d[i:i + 3], "little", signed=True) for i in range(0, len(d) - 2, 3)]
        if self.bits == 32:
            return array.array("i", self.data).tolist()
        raise AssertionError(f"no sample reader for {self.bits} bits")

    def samples16(self):
        """Integer samples scaled to 16 bits (8-bit ones shifted up)."""
        s = self.samples()
        if self.bits == 8:
            return [v << 8 for v in s]
        assert self.bits == 16, self.bits
        return s


def read_wav(path):
    d = Path(path).read_bytes()
    assert d[:4] == b"RIFF" and d[8:12] == b"WAVE", f"{path} is not a RIFF/WAVE file"
    fmt = None
    data = None
    i = 12
    while i + 8 <= len(d):
        cid = d[i:i + 4]
        size = struct.unpack("<I", d[i + 4:i + 8])[0]
        body = d[i + 8:i + 8 + size]
        if cid == b"fmt ":
            fmt = body
        elif cid == b"data":
            data = body
            break
        i += 8 + size + (size & 1)
    assert fmt is not None and data is not None, f"{path} lacks a fmt or data chunk"
    tag, channels, rate, _, align, bits = struct.unpack("<HHIIHH", fmt[:16])
    if tag == 0xFFFE:  # extensible: the sub-format's first two bytes are the tag
        tag = struct.unpack("<H", fmt[24:26])[0]
    return Wav(tag, channels, rate, bits, align, data)


def write_wav(path, channels, rate, bits, data, format_tag=1):
    """A plain 44-byte-header WAV file around the given sample bytes."""
    align = channels * bits // 8
    fmt = wav_header.Format(format_tag, channels, rate, rate * align, align, bits)
    Path(path).write_bytes(wav_header.header(fmt, len(data)) + data)
    return Path(path)


def max_error(a, b):
    assert len(a) == len(b), f"{len(a)} samples against {len(b)}"
    return max((abs(x - y) for x, y in zip(a, b)), default=0)


# ---- Running plugins --------------------------------------------------------

@dataclass
class Check:
    status: int
    out: str
    err: str

    def breaches(self):
        return [line for line in self.out.splitlines() if line.startswith("BREACH: ")]


class Target:
    """Runs the checker and kadex for the target being tested: natively, or
    the Windows build under Wine."""

    def __init__(self, config):
        opt = config.getoption
        self.kind = opt("--target")
        self.windows = self.kind == "windows"
        self.wine_run = opt("--wine-run")
        self.checker = Path(opt("--checker"))
        self.kadex = Path(opt("--kadex"))
        self.native_build = opt("--native-build")
        self.plugin_dir = Path(opt("--plugin-dir"))
        self.fixture_dir = Path(opt("--fixture-dir")) if opt("--fixture-dir") else None
        self.tone_plugin = Path(opt("--tone-plugin")) if opt("--tone-plugin") else None
        self.source_dir = Path(opt("--source-dir"))
        self.library_suffix = ".dll" if self.windows else ".so"
        if self.windows and not self.wine_run:
            pytest.fail("the Windows target needs --wine-run")

    def path(self, p):
        """A path as the program under test takes it. Under Wine the Unix
        root is drive Z:, and a leading "/" would read as an option."""
        p = str(Path(p).absolute())
        return "Z:" + p.replace("/", "\\") if self.windows else p

    def command(self, exe, *args):
        return ([self.wine_run] if self.windows else []) + [str(exe), *map(str, args)]

    def run(self, exe, *args, cwd=None, env=None):
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        return subprocess.run(self.command(exe, *args), capture_output=True, cwd=cwd, env=full_env)

    def bundled(self, name):
        return self.plugin_dir / (name + self.library_suffix)

    def run_kadex(self, *args, cwd):
        """Runs the built kadex in `cwd` (give it relative paths there);
        returns its status and its standard error as text (under Wine, the
        text mode's CR LF as LF).
        Japanese messages: UTF-8 natively, code page 932 under Wine."""
        env = {"LC_ALL": "ja_JP.UTF-8"} if self.windows else {"LC_ALL": "C.UTF-8"}
        r = self.run(self.kadex, *args, cwd=cwd, env=env)
        if self.windows:
            return r.returncode, r.stderr.decode("cp932", "replace").replace("\r\n", "\n")
        return r.returncode, r.stderr.decode("utf-8", "replace")

    def native(self):
        """The native build's checker and plugin folder, for the Windows
        build to be compared with: (Target for the native build)."""
        folder = Path(self.native_build) if self.native_build else None
        if folder is None or not (folder / "kit" / "kadex-plugin-check").exists():
            pytest.fail(f"the native build is needed beside the Windows one ({folder}); "
                        "build the native preset first (tests/run.sh does)")
        native = copy.copy(self)
        native.kind, native.windows, native.wine_run = "native", False, ""
        native.checker = folder / "kit" / "kadex-plugin-check"
        native.kadex = folder / "kadex"
        native.plugin_dir = folder / "plugin"
        native.library_suffix = ".so"
        return native

    def fixture(self, name):
        if self.fixture_dir is None:
            pytest.fail("the broken fixtures need --fixture-dir")
        return self.fixture_dir / (name + self.library_suffix)

    def check(self, plugin, input_path, want_float=False, wav=None):
        args = []
        if want_float:
            args.append("--float")
        if wav is not None:
            args += ["--wav", self.path(wav)]
        args += [self.path(plugin), self.path(input_path)]
        r = self.run(self.checker, *args)
        return Check(r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace"))

    def decode(self, plugin, input_path, out_wav, want_float=False):
        """Decodes through the checker, which must find no breach."""
        c = self.check(plugin, input_path, want_float=want_float, wav=out_wav)
        assert c.status == 0, f"checker exit {c.status} on {input_path}:\n{c.out}{c.err}"
        assert not c.breaches()
        return read_wav(out_wav)


@pytest.fixture(scope="session")
def target(request):
    return Target(request.config)


@pytest.fixture(scope="session")
def audio(tmp_path_factory):
    """A session-wide folder for the generated audio files."""
    return tmp_path_factory.mktemp("audio")
