"""The harness every test suite runs on: a build folder and what it holds,
the target it was built for (its target.json), Wine for a Windows target,
kadex run with the locale its messages need, and the messages themselves,
read from text/messages.h.

A suite's conftest takes the option and the fixtures from here:

    from harness import build, kx, pytest_addoption, target, unicode_arguments  # noqa: F401

and every suite then runs on one option, the build folder:

    /usr/bin/python3 -m pytest tests/decoders/test_flac.py --build-dir build/native -k name
"""
import hashlib
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import NamedTuple

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[1]
RUN_TIMEOUT = 120
TOOL_TIMEOUT = 300


# ---- the messages -----------------------------------------------------------

_ESCAPES = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\", '"': '"'}
_LITERAL = r'u"((?:[^"\\]|\\.)*)"'


def _unescape(literal):
    return re.sub(r"\\(.)", lambda m: _ESCAPES[m.group(1)], literal)


def _read_messages(path):
    """(constants, templates) of messages.h: each named constant's text, and
    each function that composes a message as the pieces it appends, a piece
    being a text or the name of the argument it stands for."""
    source = path.read_text(encoding="utf-8")
    constants = {name: _unescape(text) for name, text in
                 re.findall(r"constexpr std::u16string_view (k\w+) = " + _LITERAL + ";", source)}
    templates = {}
    for name, params, body in re.findall(r"^inline \w+(?:::\w+)? (\w+)\(([^)]*)\) \{\n(.*?)^\}", source,
                                         re.M | re.S):
        if name.startswith("Append"):
            continue  # the number formatting the others call
        arguments = [p.split()[-1].lstrip("*&") for p in params.split(",") if p.strip()]
        pieces = []
        for statement in filter(None, (s.strip() for s in body.split(";"))):
            if statement in ("return m",):
                continue
            literal = re.fullmatch(r"(?:std::u16string m =|m \+=|out->assign\(|out->append\()\s*" + _LITERAL + r"\)?",
                                   statement)
            named = re.fullmatch(r"m \+= (\w+)|Append(?:Decimal|Unsigned)\(&?\w+, (\w+)\)", statement)
            if literal:
                pieces.append(_unescape(literal.group(1)))
            elif named and (named.group(1) or named.group(2)) in arguments:
                pieces.append(Argument(named.group(1) or named.group(2)))
            elif named and named.group(1) in constants:
                pieces.append(constants[named.group(1)])
            else:
                raise AssertionError(f"{path}: {name}() has a statement the harness can't read: {statement}")
        used = {p for p in pieces if isinstance(p, Argument)}
        templates[name] = ([a for a in arguments if a in used], pieces)
    return constants, templates


class Argument(str):
    """A piece of a message that an argument fills."""


MESSAGES, TEMPLATES = _read_messages(SOURCE_DIR / "text" / "messages.h")


def compose(function, *args):
    """The message messages.h's `function` makes of these arguments, in the
    order the function takes them."""
    names, pieces = TEMPLATES[function]
    assert len(args) == len(names), f"{function} takes {names}"
    values = dict(zip(names, args))
    return "".join(str(values[p]) if isinstance(p, Argument) else p for p in pieces)


DONE = MESSAGES["kDone"]
TRAILER = MESSAGES["kErrorTrailer"]
NO_MATCHING_PLUGIN = MESSAGES["kNoMatchingPlugin"]
SAME_FILE = MESSAGES["kSameFile"]
NOT_A_WAV = MESSAGES["kNotReplacingNonWav"]
CANNOT_CREATE_OUTPUT = MESSAGES["kCannotCreateOutput"]
OPEN_FAILED = MESSAGES["kOpenFailed"]
WRITE_FAILED = MESSAGES["kWriteFailed"]
PLUGIN_FAULT = MESSAGES["kPluginFault"]
INVALID_UTF8 = MESSAGES["kInvalidUtf8Argument"]
LISTING_HEADER = MESSAGES["kListingHeader"]
NO_PLUGINS_INSTALLED = MESSAGES["kNoPluginsInstalled"]
# The usage, in its three messages.
USAGE = compose("Usage") + MESSAGES["kUsageFloat"] + MESSAGES["kUsageStdout"]


def listing(*entries):
    """The usage and the plugin listing for (file name, extensions) pairs in
    the order listed."""
    if not entries:
        return USAGE + NO_PLUGINS_INSTALLED
    return USAGE + LISTING_HEADER + "".join(compose("ListingLine", i, name, extensions)
                                            for i, (name, extensions) in enumerate(entries, 1))


def prologue(plugin, source, target, summary="fixture plugin", rate=44100, channels=2, bits=16):
    """What a conversion prints before its first block."""
    return (compose("PluginChosen", plugin, summary) + compose("OutputFormat", rate, channels, bits) +
            compose("Decoding", source, target))


def progress(sizes):
    """The running total printed after each block of these sizes."""
    out, total = "", 0
    for size in sizes:
        total += size
        out += compose("Progress", total)
    return out


def chosen(plugin, summary=None):
    """The line that names the plugin a conversion chose, and with a summary
    the line after it too."""
    text = compose("PluginChosen", plugin, "" if summary is None else summary)
    return text if summary is not None else text[:text.index("\n") + 1]


def conversion(plugin, source, target, sizes, summary="fixture plugin", rate=44100, channels=2, bits=16):
    """Everything a successful conversion prints, for blocks of these sizes."""
    return prologue(plugin, source, target, summary, rate, channels, bits) + progress(sizes) + DONE


# The reports a failed conversion ends with, one of them each time.
FAILURES = (OPEN_FAILED, PLUGIN_FAULT, WRITE_FAILED, CANNOT_CREATE_OUTPUT)


# ---- tools ------------------------------------------------------------------

def tool(name):
    """The path of a tool the tests need; fails the test when it is missing."""
    path = shutil.which(str(name))
    if path is None:
        pytest.fail(f"{name} is not installed; the tests need it (tests/run.sh installs it)")
    return path


def run_tool(name, *args, timeout=TOOL_TIMEOUT, **kwargs):
    """Runs a tool that must succeed; its output is the failure's text. The
    encoders' and reference decoders' runs are made once for all the
    presets of a test run (see ToolOutputs)."""
    cmd = [tool(name), *map(str, args)]
    kept = None if kwargs else ToolOutputs.lookup(cmd, args)
    if kept is not None and kept.replay():
        return subprocess.CompletedProcess(cmd, 0, kept.stdout, kept.stderr)
    result = subprocess.run(cmd, capture_output=True, timeout=timeout, **kwargs)
    if result.returncode != 0:
        pytest.fail(f"{' '.join(cmd)} failed ({result.returncode}):\n"
                    f"{result.stdout.decode(errors='replace')}{result.stderr.decode(errors='replace')}")
    if kept is not None:
        kept.store(result.stdout, result.stderr)
    return result


class ToolOutputs:
    """What a run of an encoder or a reference decoder wrote, kept under
    build/tool-outputs, so that the suites of every preset, which make the
    same inputs and references again, find them there: the files it wrote,
    its standard output and its standard error.

    A run is named by the tool (its path, size and time), each argument that
    is not a path, and for each path its file name and, for a file that
    exists, its bytes' digest; the folder a path lies in doesn't count. A
    file among the arguments that the run created or changed is one of its
    outputs. A run is kept only when it wrote nothing else beside its paths'
    files, and runs with an argument that isn't a plain option or a path,
    or with anything more than a timeout given, are never kept."""

    FOLDER = SOURCE_DIR / "build" / "tool-outputs"
    TOOLS = {"sox", "ffmpeg", "flac", "lame", "mpg123", "oggenc", "oggdec", "opusenc", "opusdec",
             "speexenc", "speexdec", "wavpack", "wvunpack", "mpcenc", "openmpt123", "fluidsynth"}

    def __init__(self, entry, paths, before, folders):
        self.entry = entry
        self.paths = paths        # argument index -> Path
        self.before = before      # argument index -> the file's digest, or None where none was
        self.folders = folders    # folder -> what it held before the run
        self.stdout = self.stderr = b""

    @classmethod
    def lookup(cls, cmd, args):
        if Path(cmd[0]).name not in cls.TOOLS:
            return None
        stat = os.stat(cmd[0])
        name = [cmd[0], str(stat.st_size), str(stat.st_mtime_ns)]
        paths, before = {}, {}
        for i, arg in enumerate(args):
            text = str(arg)
            if not isinstance(arg, Path) and "/" not in text:
                if os.path.exists(text):
                    return None  # a file named relative to the working folder
                name.append("arg " + text)
                continue
            path = Path(text)
            if path.is_file():
                before[i] = digest(path)
            elif path.exists() or not path.parent.is_dir():
                return None
            else:
                before[i] = None
            paths[i] = path
            name.append(f"path {path.name} {before[i]}")
        key = hashlib.sha256("\0".join(name).encode()).hexdigest()
        folders = {path.parent.resolve(): cls._listing(path.parent) for path in paths.values()}
        return cls(cls.FOLDER / key, paths, before, folders)

    @staticmethod
    def _listing(folder):
        return {entry.name: (entry.stat().st_size, entry.stat().st_mtime_ns)
                for entry in os.scandir(folder) if entry.is_file()}

    def replay(self):
        """Writes the kept run's outputs where this run would; False when none
        is kept."""
        try:
            made = json.loads((self.entry / "made.json").read_text())
            for i in made:
                shutil.copyfile(self.entry / str(i), self.paths[int(i)])
            self.stdout = (self.entry / "stdout").read_bytes()
            self.stderr = (self.entry / "stderr").read_bytes()
        except FileNotFoundError:
            return False
        return True

    def store(self, stdout, stderr):
        made = [i for i, path in self.paths.items() if path.is_file() and digest(path) != self.before[i]]
        written = {(folder / name).resolve() for folder in self.folders for name, state in self._listing(folder).items()
                   if self.folders[folder].get(name) != state}
        if written - {self.paths[i].resolve() for i in made}:
            return  # it wrote a file the arguments don't name
        self.FOLDER.mkdir(parents=True, exist_ok=True)
        staging = Path(tempfile.mkdtemp(dir=self.FOLDER))
        for i in made:
            shutil.copyfile(self.paths[i], staging / str(i))
        (staging / "stdout").write_bytes(stdout)
        (staging / "stderr").write_bytes(stderr)
        (staging / "made.json").write_text(json.dumps(made))
        try:
            staging.rename(self.entry)
        except OSError:
            shutil.rmtree(staging)  # another process kept the same run first


def digest(path: Path) -> str:
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


# ---- the target -------------------------------------------------------------

@dataclass(frozen=True)
class Target:
    """What the build folder's target.json says of the target."""
    name: str               # native, windows, windows64
    triplet: str            # the compiler's target triplet
    system: str
    windows: bool
    executable_suffix: str
    library_suffix: str
    runner: tuple           # what runs one of its programs here: () or (wine-run,)
    wine_arch: str
    wine_prefix: str
    pointer_bytes: int
    sanitized: bool
    source_dir: Path
    toolchain_file: str     # the CMake toolchain file of a cross build, or ""
    native_build: str       # the native build a Windows build's output is compared with

    @classmethod
    def read(cls, build_dir: Path) -> "Target":
        fields = json.loads((Path(build_dir) / "target.json").read_text())
        fields["runner"] = tuple(fields["runner"])
        fields["source_dir"] = Path(fields["source_dir"])
        return cls(**fields)

    def cross_tool(self, name):
        """A tool of the target's toolchain (objdump, gcc, ...)."""
        return f"{self.triplet}-{name}" if self.windows else name

    def path(self, p) -> str:
        """A path as the program under test takes it. Under Wine the Unix
        root is drive Z:, and a leading "/" would read as an option."""
        p = str(Path(p).absolute())
        return "Z:" + p.replace("/", "\\") if self.windows else p

    def command(self, program, *args):
        return [*self.runner, str(program), *(a if isinstance(a, bytes) else os.fsencode(str(a)) for a in args)]

    def environment(self, extra=None):
        """This process's environment with the locale kadex's messages need:
        ja_JP.UTF-8 under Wine (code page 932, and Wine reads the argument
        bytes as UTF-8), the plain C.UTF-8 natively."""
        env = {k: v for k, v in os.environ.items() if not (k.startswith("LC_") or k in ("LANG", "LANGUAGE"))}
        if self.windows:
            env["LC_ALL"] = "ja_JP.UTF-8"
            if self.wine_prefix:
                env["WINEPREFIX"] = self.wine_prefix
        else:
            env["LC_ALL"] = "C.UTF-8"
        if self.sanitized:
            # A sanitizer build reports leaks at exit; those of the decoding
            # libraries that fuzzing found (and that kadex can't mend) are
            # listed there, anything else still fails the run.
            env["LSAN_OPTIONS"] = f"suppressions={SOURCE_DIR / 'fuzz' / 'lsan.supp'}:print_suppressions=0"
        env.update(extra or {})
        return env

    def expected(self, text: str) -> bytes:
        """A message as written with "\\n", as this target puts it on
        standard error: code page 932 with CR LF under Wine, UTF-8 natively."""
        if self.windows:
            return text.replace("\n", "\r\n").encode("cp932")
        return text.encode("utf-8")

    def text(self, stderr: bytes) -> str:
        """Standard error as text, with plain line feeds."""
        if self.windows:
            return stderr.decode("cp932", "replace").replace("\r\n", "\n")
        return stderr.decode("utf-8", "replace")


# ---- Wine -------------------------------------------------------------------

class Wine:
    """The build's own Wine prefix, made once (wine-run makes it on first use,
    one run at a time), and a wineserver that stays up until 30 seconds after
    its last program, so that each run doesn't pay for a cold start."""

    def __init__(self, target: Target):
        self.target = target

    def start(self):
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = self.target.environment()
        # The prefix exists once any program has run in it.
        subprocess.run([*self.target.runner, "cmd.exe", "/c", "exit"], env=env, timeout=300, **quiet)
        # Debian's wineserver script passes -p0 first; a later -p30 wins. If a
        # server is already running for the prefix, this one just exits.
        subprocess.Popen(["wineserver", "-p30"], env=env, start_new_session=True, **quiet).wait(timeout=60)
        subprocess.run([*self.target.runner, "cmd.exe", "/c", "exit"], env=env, timeout=300, **quiet)

    @staticmethod
    def passes_unicode_arguments():
        """Wine reads the Unix argument bytes in the charset of LC_ALL, which it
        can only do when glibc has that locale (ja_JP.UTF-8)."""
        try:
            names = subprocess.run(["locale", "-a"], capture_output=True, text=True, timeout=30).stdout.split()
        except OSError:
            return False
        return any(n.lower().replace("-", "") == "ja_jp.utf8" for n in names)


# ---- the build --------------------------------------------------------------

class Result(NamedTuple):
    status: int
    stderr: bytes
    stdout: bytes


@dataclass
class Check:
    """What kadex-plugin-check said of one plugin on one input."""
    status: int
    out: str
    err: str

    def breaches(self):
        return [line for line in self.out.splitlines() if line.startswith("BREACH: ")]


def run_captured(command, cwd=None, env=None, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE, timeout=RUN_TIMEOUT, stdout_pipe=False, **popen) -> Result:
    """Runs a command, its output captured through files rather than pipes: a
    helper process that Wine starts may inherit them and outlive the run, and
    reading a pipe would wait for it. With stdout_pipe, standard output is a
    pipe all the same, for a run that must see one (a WAV stream then keeps
    the header it started with)."""
    with tempfile.TemporaryFile() as err, tempfile.TemporaryFile() as out:
        if stdout is subprocess.PIPE and not stdout_pipe:
            stdout = out
        done = subprocess.run(command, cwd=cwd, env=env, stdin=stdin, stdout=stdout,
                              stderr=err if stderr is subprocess.PIPE else stderr, timeout=timeout, **popen)
        err.seek(0)
        out.seek(0)
        return Result(done.returncode, err.read(), done.stdout if stdout_pipe else out.read())


def run_program(target, command, **kwargs) -> Result:
    """run_captured for one of the target's programs. Under Wine, two ends
    of a run are Wine's own failure, not the program's: a status of 1 with
    nothing at all on either stream (Wine failing to start the program:
    neither kadex nor the checker ends so without a word; 64-bit Wine did so
    twice in about ten full runs of the suites on a busy machine), and a
    run whose standard error holds Wine's "wine client error:" (its
    connection to its server lost, once in a cold run of the 32-bit suites).
    Such a run, when it read no input and its output was captured here, is
    tried once more, and said so."""
    result = run_captured(command, **kwargs)
    wine_failed = result == Result(1, b"", b"") or b"wine client error:" in result.stderr
    retry = (target.runner and wine_failed
             and kwargs.get("stdout", subprocess.PIPE) is subprocess.PIPE
             and kwargs.get("stdin", subprocess.DEVNULL) is subprocess.DEVNULL)
    if retry:
        print(f"Wine ended {command[len(target.runner)]} with status {result.status} "
              f"and {result.stderr[:200]!r} on standard error; running it again", file=sys.stderr)
        result = run_captured(command, **kwargs)
    return result


def on_one_core():
    """In a child process before it starts: it may run on one core alone,
    the first of those this process may use. Wine passes the affinity on to
    the Windows program (GetProcessAffinityMask)."""
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


class Build:
    """A build folder and the programs in it, all found from the folder and
    its target.json."""

    def __init__(self, root):
        self.root = Path(root).resolve()
        if not (self.root / "target.json").is_file():
            raise pytest.UsageError(f"{self.root} is no build folder (no target.json)")
        self.target = Target.read(self.root)
        exe, lib = self.target.executable_suffix, self.target.library_suffix
        self.executable = self.root / f"kadex{exe}"
        self.checker = self.root / "kit" / f"kadex-plugin-check{exe}"
        self.plugin_dir = self.root / "plugin"          # the bundled decoders
        self.fixtures_dir = self.root / "fixtures"      # the scriptable fixture plugin
        self.kit_fixtures_dir = self.root / "tests" / "kit" / "fixtures"  # the checker's broken plugins
        self.faults_dir = self.root / "faults"          # hostile and crashing plugins
        self.tone_plugin = self.root / "kit" / "example" / f"tone{lib}"  # the kit's example
        self.sdk = self.root / "sdk"                    # the plugin SDK as it is installed
        if not self.executable.is_file():
            raise pytest.UsageError(f"no {self.executable.name} in {self.root}")

    # ---- what the target says ----

    @property
    def windows(self):
        return self.target.windows

    @property
    def library_suffix(self):
        return self.target.library_suffix

    @property
    def sanitized(self):
        return self.target.sanitized

    def path(self, p):
        return self.target.path(p)

    # ---- what the build made ----

    def built(self, *parts) -> Path:
        path = self.root.joinpath(*parts)
        if not path.exists():
            pytest.fail(f"not built: {path}")
        return path

    def bundled(self, name) -> Path:
        """The bundled decoder `name` (05-mpg123, ...)."""
        return self.plugin_dir / (name + self.library_suffix)

    def plugins(self):
        """The bundled decoders' file names, as the build placed them."""
        return sorted(p.name for p in self.plugin_dir.iterdir() if p.name.endswith(self.library_suffix))

    def fixture(self, name) -> Path:
        """One of the broken plugins the checker's tests use."""
        return self.kit_fixtures_dir / (name + self.library_suffix)

    @property
    def fixture_library(self) -> Path:
        return self.built("fixtures", "fixture" + self.library_suffix)

    def native(self) -> "Build":
        """The native build a Windows build is compared with."""
        folder = Path(self.target.native_build) if self.target.native_build else None
        if folder is None or not (folder / "target.json").exists() or not (folder / "kit" / "kadex-plugin-check").exists():
            pytest.fail(f"the native build is needed beside the Windows one ({folder}); "
                        "build the native preset first (tests/run.sh does)")
        return Build(folder)

    # ---- running its programs ----

    def run(self, program, *args, cwd=None, env=None, **kwargs) -> Result:
        """Runs one of the target's programs with the locale kadex's messages
        need; `env` adds to that environment."""
        return run_program(self.target, self.target.command(program, *args), cwd=cwd,
                           env=self.target.environment(env), **kwargs)

    def run_kadex(self, *args, cwd=None, program=None, **kwargs):
        """Runs the built kadex (with every bundled plugin in its folder) or
        the kadex at `program`; a path given as a Path is passed as the
        program takes it. Returns its status and its standard error as
        text."""
        args = [self.path(a) if isinstance(a, os.PathLike) else a for a in args]
        r = self.run(program or self.executable, *args, cwd=cwd, **kwargs)
        return r.status, self.target.text(r.stderr)

    def check(self, plugin, input_path, want_float=False, wav=None, one_core=False) -> Check:
        """kadex-plugin-check on one plugin and one input; with one_core, on
        one core alone, where a plugin that counts the cores it may use
        decodes on one thread."""
        args = []
        if want_float:
            args.append("--float")
        if wav is not None:
            args += ["--wav", self.path(wav)]
        args += [self.path(plugin), self.path(input_path)]
        r = self.run(self.checker, *args, timeout=TOOL_TIMEOUT, **({"preexec_fn": on_one_core} if one_core else {}))
        return Check(r.status, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace"))

    def decode(self, plugin, input_path, out_wav, want_float=False, one_core=False):
        """Decodes through the checker, which must find no breach; the WAV
        file it wrote."""
        from audio import read_wav
        c = self.check(plugin, input_path, want_float=want_float, wav=out_wav, one_core=one_core)
        assert c.status == 0, f"checker exit {c.status} on {input_path}:\n{c.out}{c.err}"
        assert not c.breaches()
        return read_wav(out_wav)


# ---- one test's kadex -------------------------------------------------------

def fill_script(sizes):
    """A fixture plugin script delivering blocks of these sizes in a host
    buffer that holds the largest, block i filled with byte i + 1."""
    return f"buffer {max(sizes + [1])}\n" + "".join(f"block fill {n} {i + 1}\n" for i, n in enumerate(sizes))


def fill_data(sizes):
    """The samples fill_script(sizes) delivers."""
    return b"".join(bytes([i + 1]) * n for i, n in enumerate(sizes))


class Kadex:
    """One test's installation of kadex: the built executable copied into
    bin/ of a fresh folder, with bin/plugin/ beside it, and what the test does
    with it: plugins to add, inputs to write, runs, and the fixture plugins'
    log."""

    def __init__(self, build: Build, root: Path, unicode_arguments=True):
        self.build = build
        self.target = build.target
        self.windows = build.windows
        # Whether arguments beyond ASCII reach the program intact.
        self.unicode_arguments = unicode_arguments
        self.root = Path(root)
        self.bin = self.root / "bin"
        self.plugin_dir = self.bin / "plugin"
        self.plugin_dir.mkdir(parents=True)
        self.exe = self.bin / build.executable.name
        # A copy, not a link: the program finds its plugin folder from its
        # own real path.
        shutil.copy2(build.executable, self.exe)

    # ---- the plugin folder ----

    def lib(self, name: str) -> str:
        """The file name a library called `name` gets on this target."""
        return name + self.build.library_suffix

    def built(self, *parts) -> Path:
        return self.build.built(*parts)

    @property
    def fixture_library(self) -> Path:
        return self.build.fixture_library

    @property
    def noexport_library(self) -> Path:
        return self.built("fixtures", "noexport" + self.build.library_suffix)

    def add_plugin(self, name="a", extensions=None, entry=None, summary=None) -> Path:
        """Copies the fixture plugin in as name.so / name.dll, configured by
        name.ini beside it (only the keys given; the rest keep the fixture's
        defaults: "*.fix", "fixture plugin", 1)."""
        path = self.plugin_dir / self.lib(name)
        shutil.copy2(self.fixture_library, path)
        lines = [f"{key}={value}" for key, value in
                 (("extensions", extensions), ("summary", summary), ("entry", entry)) if value is not None]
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

    def decoder_names(self):
        """The file names of this build's bundled decoders."""
        return sorted(p.name for p in self.built("plugin").glob("*" + self.build.library_suffix))

    def add_decoders(self):
        """Every bundled decoder of this build."""
        for name in self.decoder_names():
            shutil.copy2(self.build.plugin_dir / name, self.plugin_dir / name)

    def add_decoder(self, decoder):
        """The bundled decoder whose file name holds `decoder`, alone; skips
        when this build has none."""
        for name in self.decoder_names():
            if decoder in name:
                shutil.copy2(self.build.plugin_dir / name, self.plugin_dir / name)
                return name
        pytest.skip(f"this build has no {decoder} decoder")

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

    def snapshot(self, folder=None):
        """Every file under `folder` (default: the test folder outside bin/)
        with its digest. A file that goes while it is being read is not
        there: under Wine, a killed program's marked file is deleted by
        Wine's server a moment after the program has gone."""
        folder = Path(folder) if folder is not None else self.root
        found = {}
        for p in folder.rglob("*"):
            if p.is_relative_to(self.bin):
                continue
            try:
                found[str(p.relative_to(folder))] = digest(p) if p.is_file() else "dir"
            except FileNotFoundError:
                pass
        return found

    def log(self):
        """The fixture plugins' log lines, in order ("a.so load", ...)."""
        path = self.plugin_dir / "fixture.log"
        return path.read_bytes().decode("utf-8").splitlines() if path.exists() else []

    def clear_log(self):
        (self.plugin_dir / "fixture.log").unlink(missing_ok=True)

    # ---- running ----

    def command(self, *args):
        return self.target.command(self.exe, *args)

    def environment(self):
        return self.target.environment()

    def run(self, *args, cwd=None, timeout=RUN_TIMEOUT, file_size_limit=None, **kwargs) -> Result:
        """Runs kadex with these arguments (str, or bytes passed as they
        are) from `cwd` (default: the test folder). With file_size_limit,
        no file the run writes may grow beyond that many bytes (a write
        past it fails instead of raising a signal)."""
        if file_size_limit is not None:
            def limit():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
            kwargs["preexec_fn"] = limit
            if self.windows:
                # A wineserver started under the limit would fail: make sure
                # the one shared by the runs is up.
                Wine(self.target).start()
        return run_program(self.target, self.command(*args), cwd=cwd if cwd is not None else self.root,
                           env=self.environment(), timeout=timeout, **kwargs)

    def expected(self, text: str) -> bytes:
        return self.target.expected(text)


# ---- expectations of a run --------------------------------------------------

def assert_failed_cleanly(kx, result, message, before, status=2, folder=None):
    """A failed run: the exit status, exactly one report (`message`, the
    whole of standard error or its end after the progress), and the folder
    just as it was before (no output left, the input untouched)."""
    assert result.status == status, (result.status, result.stderr)
    expected = kx.expected(message)
    assert result.stderr.endswith(expected), result.stderr
    for text in FAILURES + (DONE,):
        assert result.stderr.count(kx.expected(text)) == expected.count(kx.expected(text)), result.stderr
    assert kx.snapshot(folder) == before


def assert_converted_or_failed_cleanly(kx, result, name, before):
    """Either a WAV that agrees with itself, or a clean failure: status 2,
    the trailer, one report, and the folder as it was."""
    from wav_header import read
    output = kx.root / (name + ".wav")
    if result.status == 0:
        assert result.stderr.endswith(kx.expected(DONE)), result.stderr[-300:]
        read(output.read_bytes())
        return
    assert result.status == 2, (result.status, result.stderr[-300:])
    assert result.stderr.endswith(kx.expected(TRAILER)), result.stderr[-300:]
    reports = [m for m in FAILURES if kx.expected(m) in result.stderr]
    assert len(reports) == 1, result.stderr[-300:]
    assert kx.snapshot() == before


def known_fault(request, applies, reason, always=True):
    """Marks a case that shows a fault kadex still has: the case runs and
    must fail; once the fault is fixed it passes, which fails the suite
    until the mark goes. A fault that shows only sometimes (it depends on
    what uninitialised memory holds) is `always=False`: then a pass is
    allowed too."""
    if applies:
        request.applymarker(pytest.mark.xfail(strict=always, reason=reason))


# ---- the pytest side --------------------------------------------------------

def pytest_addoption(parser):
    try:
        parser.addoption("--build-dir", action="store", default=None,
                         help="the build folder (build/native, build/windows, ...); everything else is read "
                              "from it and its target.json")
    except ValueError:
        pass  # added by another suite's conftest in the same session


def open_build(config, kind=Build):
    """The build the option names (as a Build, or a subclass a suite adds
    to), with Wine started for it where its programs need Wine."""
    option = config.getoption("--build-dir")
    if not option:
        raise pytest.UsageError("give the build folder with --build-dir")
    built = kind(option)
    if built.target.runner:
        Wine(built.target).start()
    return built


@pytest.fixture(scope="session")
def build(request) -> Build:
    return open_build(request.config)


@pytest.fixture(scope="session")
def target(build) -> Target:
    return build.target


@pytest.fixture(scope="session")
def unicode_arguments(build):
    return not build.windows or Wine.passes_unicode_arguments()


@pytest.fixture
def kx(build, unicode_arguments, tmp_path) -> Kadex:
    return Kadex(build, tmp_path, unicode_arguments)
