"""Installing what is missing, the release builds, build/bench-run, and
which plugin kadex picks."""
import os
import re
import shutil
import subprocess

import throughput

from .common import BENCH, BUILD_NATIVE, BUILD_WINDOWS, INPUTS, ROOT, RUN, check_call

PACKAGES = [
    "cmake", "make", "g++", "gcc", "pkg-config", "googletest", "libgtest-dev", "libsndfile1-dev", "libmpg123-dev",
    "libstb-dev",
    "g++-mingw-w64-i686", "wine", "wine32:i386",
    "time", "coreutils", "gnuplot-nox", "linux-perf", "valgrind",
    "ffmpeg", "sox", "libsox-fmt-mp3", "flac", "vorbis-tools", "opus-tools", "mpg123", "lame", "wavpack",
    # The music plugins' libraries and bank, their peers, and where their
    # heap goes; the music is made by the tests' writers (python3-pytest).
    "libgme-dev", "libfluidsynth-dev", "timgm6mb-soundfont", "openmpt123", "fluidsynth", "heaptrack",
    "python3-pytest",
    # third_party/build.sh builds the plugins' libraries from Debian's source packages.
    "dpkg-dev", "autoconf", "automake", "libtool", "nasm",
]


def install():
    check_call([str(ROOT / "scripts" / "install-packages.sh"), *PACKAGES])
    check_call([str(ROOT / "third_party" / "deb-src.sh")])


def build(with_windows):
    """Release builds in folders of their own, so the test builds are left
    alone; the driver and the signal generator are compiled here too."""
    # The machine is shared: at most 8 compile jobs.
    jobs = str(min(8, os.cpu_count() or 2))
    # Configured every time, so a build folder from before a target was
    # added knows it. Everything is built, so every bundled plugin is there
    # (and the costless fixture, which is one of the tests' plugins).
    check_call(["cmake", "-S", str(ROOT), "-B", str(BUILD_NATIVE), "-DCMAKE_BUILD_TYPE=Release"],
               stdout=subprocess.DEVNULL)
    check_call(["cmake", "--build", str(BUILD_NATIVE), "-j", jobs], stdout=subprocess.DEVNULL)
    tools = BUILD_NATIVE / "bench"
    tools.mkdir(exist_ok=True)
    check_call(["cc", "-O2", "-Wall", "-Wextra", "-I", str(ROOT / "include" / "kadex"), "-o", str(tools / "decode_only"),
                str(BENCH / "decode_only.c"), "-ldl"])
    check_call(["cc", "-O2", "-Wall", "-Wextra", "-o", str(tools / "make_signal"), str(BENCH / "make_signal.c"),
                "-lm"])
    # Static, so that it keeps less resident than anything it starts (see
    # measure.Spawner).
    check_call(["cc", "-O2", "-Wall", "-Wextra", "-static", "-o", str(tools / "spawn"), str(BENCH / "spawn.c")])
    if with_windows:
        check_call(["cmake", "-S", str(ROOT), "-B", str(BUILD_WINDOWS), "-DCMAKE_BUILD_TYPE=Release",
                    f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'cmake' / 'mingw-i686.cmake'}", "-DKADEX_BUILD_TESTS=OFF"],
                   stdout=subprocess.DEVNULL)
        check_call(["cmake", "--build", str(BUILD_WINDOWS), "-j", jobs], stdout=subprocess.DEVNULL)
        # The least a Windows program costs under Wine: one that starts and
        # ends, linked as kadex.exe is.
        check_call(["i686-w64-mingw32-gcc-posix", "-O2", "-static", "-x", "c", "-o", str(BUILD_WINDOWS / "trivial.exe"),
                    "-"], input=b"int main(void) { return 0; }\n")


def lay_out(with_windows):
    """build/bench-run: each kadex with its own plugin folder, the inputs,
    and the one output folder that every tool writes to."""
    if RUN.exists():
        shutil.rmtree(RUN)
    (RUN / "out").mkdir(parents=True)
    (RUN / "in").mkdir()
    for f in INPUTS.iterdir():
        if f.suffix != ".json":
            (RUN / "in" / f.name).symlink_to(f)
    # As shipped: every bundled plugin, the folder walked in name order, so
    # the number in front of a name decides who serves an extension that two
    # claim. kadex-stb holds one plugin, for the rows
    # that compare; kadex-empty none, for the start-up alone; only/NAME
    # holds plugin NAME alone, for each plugin's memory and load cost.
    plugins = native_plugins()
    folders = {"kadex": plugins, "kadex-stb": ["20-vorbis.so"],
               "kadex-empty": [], **{f"only/{p}": [p] for p in plugins}}
    for name, chosen in folders.items():
        (RUN / name / "plugin").mkdir(parents=True)
        shutil.copy(BUILD_NATIVE / "kadex", RUN / name / "kadex")
        for p in chosen:
            if (BUILD_NATIVE / "plugin" / p).exists():
                shutil.copy(BUILD_NATIVE / "plugin" / p, RUN / name / "plugin" / p)
    throughput.install_costless(RUN / "costless", BUILD_NATIVE / "kadex", BUILD_NATIVE / "fixtures" / "fixture.so")
    shutil.copy(BUILD_NATIVE / "bench" / "decode_only", RUN / "decode_only")
    # An input that no plugin claims: kadex walks the whole folder and stops.
    (RUN / "in" / "nothing.unclaimed").write_bytes(b"")
    if with_windows:
        dlls = windows_plugins()
        for name, chosen in {"kadex-win": dlls, **{f"only-win/{d}": [d] for d in dlls}}.items():
            (RUN / name / "plugin").mkdir(parents=True)
            shutil.copy(BUILD_WINDOWS / "kadex.exe", RUN / name / "kadex.exe")
            for d in chosen:
                shutil.copy(BUILD_WINDOWS / "plugin" / d, RUN / name / "plugin" / d)
        shutil.copy(BUILD_WINDOWS / "trivial.exe", RUN / "trivial.exe")


def native_plugins():
    """The bundled plugins of the native build, in the order kadex walks them."""
    return sorted(p.name for p in (BUILD_NATIVE / "plugin").glob("*.so"))


def windows_plugins():
    return sorted(p.name for p in (BUILD_WINDOWS / "plugin").glob("*.dll"))


def plugin_messages(folder, source):
    """(the plugin that kadex in folder picks for source, the summary that
    plugin gives of itself), from kadex's messages converting source to
    nowhere; (None, None) when the conversion fails."""
    done = subprocess.run([f"{folder}/kadex", source, "/dev/null"], cwd=RUN, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        return None, None
    text = done.stderr.decode("utf-8", "replace")
    found = [re.search(rf"^{tag}>(.*)$", text, re.M) for tag in ("適合プラグイン", "概要")]
    return tuple(m.group(1).strip() if m else None for m in found)


def chosen_plugin(folder, source):
    """The plugin that kadex in folder picks for source; None when the
    conversion fails."""
    return plugin_messages(folder, source)[0]


def remove_outputs():
    for f in (RUN / "out").iterdir():
        f.unlink()
