#!/usr/bin/python3
"""Where the Windows build's start-up goes under Wine.

    /usr/bin/python3 bench/wine_startup.py [--build DIR] [--old DIR] [--native DIR] [--runs N]

DIR (default build/windows) is a Windows build folder: kadex.exe, plugin/*.dll
and the wine-run wrapper with its prefix. --old names another folder holding
a kadex.exe and its plugin folder (a copy of an older build) to run beside
it, alternating; --native the native build (default build/native) whose
times, with Wine's own start, are what the Windows build can't go below.

Every command is started by bench/spawn.c (as bench/peers.py starts them),
under one Wine server kept running for the whole run, alternating run by run
with the order rotating; each figure is a median of N runs (default 21):

  - Wine's own start: a trivial program (`int main(void) { return 0; }`,
    linked statically as kadex.exe is);
  - kadex.exe's own start: the listing with an empty plugin folder;
  - each plugin DLL: the listing with that DLL alone in the folder, less the
    empty folder's. Of that: the system DLLs it pulls in (a program that
    loads just those, less the trivial one), and, when the DLL carries debug
    sections, what they cost (the same listing with a copy stripped of them);
    the rest is mapping the DLL, relocating it when Wine can't put it at its
    base, running its start-up code, GetExtensions and unloading;
  - the listing with every DLL, and with an empty DLL (one whose entry
    point fills nothing in) in the place of each: Wine's least for loading
    and unloading that many; a 1-second FLAC, Vorbis, MP3 and AAC
    (.m4a) conversion: with every DLL, and with the DLL that serves it alone
    (less that DLL's listing: opening, decoding and writing).

Beside the times, from the files: each DLL's size, image size, debug and
relocation bytes, preferred base and whether Wine loaded it there, its
imports and every DLL its load adds (WINEDEBUG=+loaddll). The inputs are
bench/peers.py's 1-second encodings under build/bench-inputs (made when
missing). Conversions of the two builds must write the same bytes.
"""
import argparse
import filecmp
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from peerbench.common import BENCH, BUILD_NATIVE, INPUTS, ROOT, check_call  # noqa: E402
from peerbench.inputs import SHORT_LABEL, input_name, make_inputs  # noqa: E402
from peerbench.measure import alternate, measure  # noqa: E402

WORK = ROOT / "build" / "bench-wine"
# The conversions timed, by the key of their input.
FORMATS = {"flac": "FLAC", "ogg": "Vorbis", "mp3": "MP3", "aac": "AAC (.m4a)"}
TRIVIAL = "int main(void) { return 0; }\n"
EMPTY_PLUGIN = "__declspec(dllexport) int __stdcall ZorvikModules(void *module) { (void)module; return 0; }\n"
# Loads each library its arguments name, as a plugin's imports would be.
LOADER = r"""#include <windows.h>
int wmain(int argc, wchar_t **argv) {
  for (int i = 1; i < argc; ++i)
    if (!LoadLibraryW(argv[i])) return 1;
  return 0;
}
"""


def native_tools():
    """bench/spawn.c and the signal generator, where bench/peers.py keeps them."""
    tools = BUILD_NATIVE / "bench"
    tools.mkdir(parents=True, exist_ok=True)
    if not (tools / "spawn").exists():
        check_call(["cc", "-O2", "-Wall", "-Wextra", "-static", "-o", str(tools / "spawn"), str(BENCH / "spawn.c")])
    if not (tools / "make_signal").exists():
        check_call(["cc", "-O2", "-Wall", "-Wextra", "-o", str(tools / "make_signal"), str(BENCH / "make_signal.c"),
                    "-lm"])


def objdump(path, *flags):
    return subprocess.run(["objdump", *flags, str(path)], capture_output=True, text=True, check=True).stdout


def machine_of(exe):
    return "x86_64" if "pei-x86-64" in objdump(exe, "-f") else "i686"


def pe_facts(path):
    """Size, image size, debug and relocation bytes, preferred base, imports."""
    headers = objdump(path, "-p")
    sections = re.findall(r"^\s*\d+\s+(\S+)\s+([0-9a-f]+)\s", objdump(path, "-h"), re.M)
    return {"size": path.stat().st_size,
            "image": int(re.search(r"SizeOfImage\s+([0-9a-f]+)", headers).group(1), 16),
            "base": int(re.search(r"ImageBase\s+([0-9a-f]+)", headers).group(1), 16),
            "debug": sum(int(size, 16) for name, size in sections if name.startswith(".debug")),
            "reloc": sum(int(size, 16) for name, size in sections if name == ".reloc"),
            "imports": re.findall(r"DLL Name: (\S+)", headers)}


class Wine:
    """The build's wrapper and prefix, with one server kept for the run."""

    def __init__(self, build):
        self.run = build / "wine-run"
        # The wrapper's settings, for the runs that watch Wine's own trace,
        # which the wrapper turns off.
        exported = dict(re.findall(r'^export (\w+)="?([^"\n]*)"?$', self.run.read_text(), re.M))
        self.env = dict(os.environ, **exported, LANG="C.UTF-8")

    def __enter__(self):
        pathlib.Path(self.env["WINEPREFIX"]).mkdir(parents=True, exist_ok=True)
        subprocess.run(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        return self

    def __exit__(self, *exc):
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)

    def argv(self, program, *args):
        return [str(self.run), str(program), *map(str, args)]

    def loaded(self, program, *args):
        """The modules a run loads, as (path, address)."""
        # To a file: the helpers Wine leaves running would hold a pipe open.
        with tempfile.TemporaryFile() as log:
            subprocess.run(["wine", str(program), *map(str, args)], cwd=program.parent,
                           env=dict(self.env, WINEDEBUG="+loaddll"),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
            log.seek(0)
            text = log.read().decode("utf-8", "replace")
        return [(p.replace("\\\\", "\\"), int(a, 16)) for p, a in re.findall(r'Loaded L"([^"]+)" at ([0-9A-F]+)', text)]


def build_programs(machine, work):
    """The trivial program and the loader, linked as the least Windows
    program is; and a plugin that is no plugin (its entry point fills
    nothing in), laid out as cmake/KadexWindowsImage.cmake lays out the
    bundled ones: Wine's least for loading and unloading a DLL."""
    compiler = f"{machine}-w64-mingw32-gcc-posix"
    for name, text, extra in (("trivial.exe", TRIVIAL, []), ("loader.exe", LOADER, ["-municode"])):
        check_call([compiler, "-O2", "-static", *extra, "-x", "c", "-o", str(work / name), "-"], input=text.encode())
    (work / "empty.c").write_text(EMPTY_PLUGIN)
    layout = ["-Wl,--file-alignment,0x1000"]
    if machine == "i686":
        layout += [str(ROOT / "platform" / "libgcc_lookup_win32.c"), "-Wl,--wrap=_imp__GetModuleHandleA@4"]
    check_call([compiler, "-O2", "-static", "-shared", "-static-libgcc", "-Wl,--kill-at", "-o", str(work / "empty.dll"),
                str(work / "empty.c"), *layout])


def lay_out_empty(work, source, dlls):
    """floor/: kadex.exe with the empty DLL in the place of each plugin."""
    folder = work / "floor"
    (folder / "plugin").mkdir(parents=True)
    shutil.copy(source / "kadex.exe", folder / "kadex.exe")
    for d in dlls:
        shutil.copy(work / "empty.dll", folder / "plugin" / d)


def lay_out(work, name, source, strip):
    """NAME/none, NAME/all and NAME/only-P (with NAME/stripped-P for each
    DLL with debug sections, and NAME/stripped-kadex.exe, an empty folder,
    when kadex.exe has them), each a kadex.exe and its plugin folder."""
    dlls = sorted(p.name for p in (source / "plugin").glob("*.dll"))
    folders = {"none": [], "all": dlls, **{f"only-{d}": [d] for d in dlls}}
    for key, chosen in folders.items():
        folder = work / name / key
        (folder / "plugin").mkdir(parents=True)
        shutil.copy(source / "kadex.exe", folder / "kadex.exe")
        for d in chosen:
            shutil.copy(source / "plugin" / d, folder / "plugin" / d)
    if pe_facts(source / "kadex.exe")["debug"]:
        folder = work / name / "stripped-kadex.exe"
        (folder / "plugin").mkdir(parents=True)
        check_call([strip, "--strip-debug", "-o", str(folder / "kadex.exe"), str(source / "kadex.exe")])
    for d in dlls:
        if pe_facts(source / "plugin" / d)["debug"]:
            folder = work / name / f"stripped-{d}"
            (folder / "plugin").mkdir(parents=True)
            shutil.copy(source / "kadex.exe", folder / "kadex.exe")
            check_call([strip, "--strip-debug", "-o", str(folder / "plugin" / d), str(source / "plugin" / d)])
    return dlls


def relative(path, folder):
    """Under Windows an argument that starts with "/" is an option."""
    return os.path.relpath(path, folder)


def serving_dll(wine, folder, source):
    """The DLL that serves source: the last one a conversion loads."""
    dlls = [pathlib.PureWindowsPath(p).name for p, _ in wine.loaded(folder / "kadex.exe", relative(source, folder),
                                                                     "out.wav")
            if "\\plugin\\" in p]
    (folder / "out.wav").unlink(missing_ok=True)
    return dlls[-1] if dlls else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "windows")
    parser.add_argument("--old", type=pathlib.Path)
    parser.add_argument("--native", type=pathlib.Path, default=ROOT / "build" / "native")
    parser.add_argument("--runs", type=int, default=21)
    args = parser.parse_args()
    build, native = args.build.resolve(), args.native.resolve()
    native_tools()
    make_inputs([SHORT_LABEL])
    if WORK.exists():
        shutil.rmtree(WORK)
    WORK.mkdir(parents=True)
    machine = machine_of(build / "kadex.exe")
    build_programs(machine, WORK)
    strip = f"{machine}-w64-mingw32-strip"
    sources = {"new": build, **({"old": args.old.resolve()} if args.old else {})}
    dlls = {name: lay_out(WORK, name, source, strip) for name, source in sources.items()}
    inputs = {key: INPUTS / input_name(SHORT_LABEL, key) for key in FORMATS}
    lay_out_empty(WORK, build, dlls["new"])

    with Wine(build) as wine:
        wine.loaded(WORK / "trivial.exe")  # the prefix, made on first use, and the services started
        base_modules = {pathlib.PureWindowsPath(p).name.lower() for p, _ in wine.loaded(WORK / "new" / "none" /
                                                                                        "kadex.exe")}
        # What each DLL's load adds, and whether it went to its base.
        facts = {}
        for name, source in sources.items():
            for d in dlls[name]:
                f = pe_facts(source / "plugin" / d)
                loaded = wine.loaded(WORK / name / f"only-{d}" / "kadex.exe")
                f["added"] = [pathlib.PureWindowsPath(p).name for p, _ in loaded
                              if pathlib.PureWindowsPath(p).name.lower() not in base_modules and "\\plugin\\" not in p]
                f["at"] = next((a for p, a in loaded if p.endswith("\\" + d)), None)
                facts[(name, d)] = f
        serving = {key: serving_dll(wine, WORK / "new" / "all", inputs[key]) for key in FORMATS}

        cases = {"trivial": (wine.argv(WORK / "trivial.exe"), WORK, 0, None),
                 "floor listing": (wine.argv(WORK / "floor" / "kadex.exe"), WORK / "floor", 1, None)}
        for name in sources:
            for key in ["none", "all", "stripped-kadex.exe", *[f"only-{d}" for d in dlls[name]],
                        *[f"stripped-{d}" for d in dlls[name] if (WORK / name / f"stripped-{d}").exists()]]:
                folder = WORK / name / key
                if not folder.exists():
                    continue
                cases[f"{name} {key} listing"] = (wine.argv(folder / "kadex.exe"), folder, 1, None)
            for d in dlls[name]:
                added = facts[(name, d)]["added"]
                if added:
                    cases[f"{name} imports-{d}"] = (wine.argv(WORK / "loader.exe", *added), WORK, 0, None)
            for key, source in inputs.items():
                for where in ("all", f"only-{serving[key]}"):
                    folder = WORK / name / where
                    if (folder / "plugin" / str(serving[key])).exists():
                        cases[f"{name} {where} {key}"] = (wine.argv(folder / "kadex.exe", relative(source, folder),
                                                                    "out.wav"), folder, 0, folder / "out.wav")
        cases["native listing"] = ([str(native / "kadex")], native, 1, None)
        for key, source in inputs.items():
            cases[f"native {key}"] = ([str(native / "kadex"), str(source), str(WORK / "native.wav")], native, 0,
                                      WORK / "native.wav")

        def run(case):
            argv, cwd, status, _ = cases[case]
            return measure(argv, cwd=cwd, env=wine.env, expect=status)

        # Each conversion once first, its output kept to compare.
        same = {}
        for key in inputs:
            outputs = []
            for name in sources:
                c = f"{name} all {key}"
                run(c)
                kept = WORK / f"{name}-{key}.wav"
                shutil.move(cases[c][3], kept)
                outputs.append(kept)
            same[key] = all(filecmp.cmp(outputs[0], o, shallow=False) for o in outputs[1:])
        stats = alternate({c: (lambda c=c: run(c)) for c in cases}, args.runs,
                          after_each=lambda c: cases[c][3] and cases[c][3].unlink())

    report(sources, dlls, facts, stats, serving, same, args.runs)
    sys.exit(0 if all(same.values()) else 1)


def report(sources, dlls, facts, stats, serving, same, runs):
    def ms(case):
        return stats[case].wall * 1000 if case in stats else None

    def cell(value, signed=False):
        return "-" if value is None else (f"{value:+.1f}" if signed else f"{value:.1f}")

    names = list(sources)
    trivial = ms("trivial")
    print(f"Medians of {runs} runs, wall ms. Wine's own start (trivial program): {trivial:.1f}")
    for name in names:
        print(f"\n== {name}: {sources[name]}")
        none = ms(f"{name} none listing")
        exe = pe_facts(sources[name] / "kadex.exe")
        stripped = ms(f"{name} stripped-kadex.exe listing")
        print(f"kadex.exe's own start (empty plugin folder): {none:.1f}, {none - trivial:+.1f} beyond the trivial "
              f"program; {exe['image'] / 2**20:.1f} MB image, {exe['debug'] / 2**20:.1f} MB of it debug sections"
              + (f", which cost {none - stripped:+.1f}" if stripped is not None else ""))
        print(f"{'plugin DLL':16} {'load':>7} {'imports':>8} {'debug':>7} {'rest':>7}  {'file MB':>7} {'image MB':>8} "
              f"{'debug MB':>8} {'reloc KB':>8}  base      loaded at  added DLLs")
        total = 0.0
        for d in dlls[name]:
            f = facts[(name, d)]
            load = ms(f"{name} only-{d} listing") - none
            total += load
            imports = ms(f"{name} imports-{d}")
            imports = imports - trivial if imports is not None else 0.0
            stripped = ms(f"{name} stripped-{d} listing")
            debug = ms(f"{name} only-{d} listing") - stripped if stripped is not None else 0.0
            at = "-" if f["at"] is None else ("base" if f["at"] == f["base"] else f"{f['at']:08X}")
            print(f"{d:16} {load:7.1f} {imports:8.1f} {debug:7.1f} {load - imports - debug:7.1f}  "
                  f"{f['size'] / 2**20:7.1f} {f['image'] / 2**20:8.1f} {f['debug'] / 2**20:8.1f} "
                  f"{f['reloc'] / 1024:8.1f}  {f['base']:08X}  {at:9}  {' '.join(f['added']) or '-'}")
        listing = ms(f"{name} all listing")
        print(f"listing, every DLL: {listing:.1f}; the parts above add up to {none + total:.1f}")
        if name == "new":
            floor = ms("floor listing")
            print(f"the same with an empty DLL in each one's place (Wine's least for loading them): {floor:.1f}, "
                  f"{(floor - none) / len(dlls[name]):+.1f} a DLL; CPU {stats['floor listing'].cpu * 1000:.1f} "
                  f"against {stats[f'{name} all listing'].cpu * 1000:.1f}")
        print(f"{'case':22} {'Wine':>7} {'native':>7} {'goal':>7} {'ratio':>6}  {'serving DLL alone: open+decode':>32}")
        rows = [("listing", f"{name} all listing", "native listing", None)]
        rows += [(f"1 s {label}", f"{name} all {key}", f"native {key}", key) for key, label in FORMATS.items()]
        for label, wine_case, native_case, key in rows:
            wine, nat = ms(wine_case), ms(native_case)
            if wine is None:
                continue
            decode = ""
            if key:
                alone = ms(f"{name} only-{serving[key]} {key}")
                decode = f"{serving[key]}: {alone - ms(f'{name} only-{serving[key]} listing'):+.1f}"
            print(f"{label:22} {wine:7.1f} {nat:7.1f} {trivial + nat:7.1f} {wine / (trivial + nat):6.2f}  {decode:>32}")
    if len(names) == 2:
        print("\n== new against old (wall ms, then CPU ms of the Wine client)")
        print(f"{'case':36} {'old':>7} {'new':>7} {'new/old':>7}  {'old':>7} {'new':>7} {'new/old':>7}")
        common = sorted(c[len("new "):] for c in stats if c.startswith("new ") and f"old {c[4:]}" in stats)
        for c in common:
            o, n = stats[f"old {c}"], stats[f"new {c}"]
            print(f"{c:36} {o.wall * 1000:7.1f} {n.wall * 1000:7.1f} {n.wall / o.wall:7.3f}  {o.cpu * 1000:7.1f} "
                  f"{n.cpu * 1000:7.1f} {n.cpu / o.cpu:7.3f}")
    if len(names) == 2:
        print("\noutput of the two builds: " + ", ".join(f"{k} {'identical' if v else 'DIFFERENT'}"
                                                         for k, v in same.items()))


if __name__ == "__main__":
    main()
