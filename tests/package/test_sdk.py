"""The plugin SDK as a plugin author uses it: the kit's example, copied out
of an installed kadex, builds against that installation alone, with CMake's
find_package and with pkg-config, and the plugin it makes converts the
example's sample through the installed kadex; the kit's checker builds from
its source on the same SDK."""
import json
import os
import re
import shutil
from pathlib import Path

import pytest

from harness import SOURCE_DIR, chosen, compose, run_tool, tool
from wav_header import PCM16_STEREO, read

# The shipped sample: 1.5 s of a 44100 Hz stereo tone.
SAMPLE_FRAMES = 66150


def build_with_cmake(build, example, prefix):
    out = example / "build"
    args = [tool("cmake"), "-S", example, "-B", out, "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"]
    if build.windows:
        # The toolchain confines packages to the mingw root: the package's
        # folder is named instead of a prefix to search.
        args += [f"-DCMAKE_TOOLCHAIN_FILE={build.target.toolchain_file}",
                 f"-DKadexPlugin_DIR={prefix / 'share/cmake/KadexPlugin'}"]
    else:
        args.append(f"-DCMAKE_PREFIX_PATH={prefix}")
    run_tool(*args)
    run_tool(tool("cmake"), "--build", out, "--verbose")
    (compile_command,) = json.loads((out / "compile_commands.json").read_text())
    # The include flags may sit in a response file (@file) beside the command.
    line = re.sub(r"@(\S+\.rsp)", lambda m: (Path(compile_command["directory"]) / m.group(1)).read_text().strip(),
                  compile_command["command"])
    return out / ("tone" + build.library_suffix), line


def build_with_pkg_config(build, example, prefix):
    env = {**os.environ, "PKG_CONFIG_LIBDIR": str(prefix / "share/pkgconfig")}
    env.pop("PKG_CONFIG_PATH", None)
    args = [tool("make"), "-C", example]
    if build.windows:
        args.append(f"CC={build.target.cross_tool('gcc')}")
    made = run_tool(*args, env=env)
    return example / ("tone" + build.library_suffix), made.stdout.decode()


@pytest.mark.parametrize("way", [build_with_cmake, build_with_pkg_config], ids=["cmake", "pkg-config"])
def test_example_builds_against_the_installed_sdk_and_converts(build, tmp_path, way):
    prefix = build.install(tmp_path / "kadex")
    kit = prefix / ("kit" if build.windows else "share/doc/kadex/kit")
    example = shutil.copytree(kit / "example", tmp_path / "tone")

    plugin, compile_line = way(build, example, prefix)
    # The header came from the installed SDK, not from kadex's sources.
    include = str(prefix / "include/kadex")
    line = compile_line.replace("share/pkgconfig/../../", "").replace('"', "")
    assert f"-I{include} " in line or f"-isystem {include} " in line, line
    assert str(SOURCE_DIR) not in compile_line

    shutil.copy(plugin, prefix / build.installed_plugin_dir)
    work = tmp_path / "work"
    work.mkdir()
    shutil.copy(example / "sample.ktone", work)
    exe = prefix / build.bin_dir / build.exe_name
    report = build.report(exe, "sample.ktone", cwd=work)
    assert report.status == 0, report.text
    assert report.text.startswith(chosen("tone" + build.library_suffix))
    assert compose("OutputFormat", 44100, 2, 16) in report.text
    fmt, samples = read((work / "sample.ktone.wav").read_bytes())
    assert fmt == PCM16_STEREO and len(samples) == SAMPLE_FRAMES * 4


def build_kit_checker(build, check, prefix):
    """Builds kadex-plugin-check in `check`, a copy of the kit's check folder,
    with the command its source gives."""
    include = f"-I{prefix / 'include/kadex'}"
    sources = ["plugin_check.cpp", "convert/wav_header.cpp"]
    if build.windows:
        run_tool(build.target.cross_tool("g++"), "-std=c++17", "-municode", "-static", "-I.", include, *sources,
            "-o", "kadex-plugin-check.exe", cwd=check)
        return check / "kadex-plugin-check.exe"
    run_tool(tool("c++"), "-std=c++17", "-I.", include, *sources, "-ldl", "-o", "kadex-plugin-check", cwd=check)
    return check / "kadex-plugin-check"


def test_kit_checker_builds_on_the_installed_sdk_and_writes_what_kadex_writes(build, tmp_path):
    prefix = build.install(tmp_path / "kadex")
    kit = prefix / ("kit" if build.windows else "share/doc/kadex/kit")
    example = shutil.copytree(kit / "example", tmp_path / "tone")
    plugin, _ = build_with_pkg_config(build, example, prefix)
    checker = build_kit_checker(build, shutil.copytree(kit / "check", tmp_path / "check"), prefix)

    work = tmp_path / "work"
    work.mkdir()
    shutil.copy(example / "sample.ktone", work)
    shutil.copy(plugin, work)
    status, out = build.run_checker(checker, "--wav", "copy.wav", plugin.name, "sample.ktone", cwd=work)
    assert status == 0 and out.rstrip().endswith("No breach found."), out
    # kadex through the same plugin: the checker's copy is the same file.
    shutil.copy(plugin, prefix / build.installed_plugin_dir)
    report = build.report(prefix / build.bin_dir / build.exe_name, "sample.ktone", cwd=work)
    assert report.status == 0, report.text
    assert (work / "copy.wav").read_bytes() == (work / "sample.ktone.wav").read_bytes()
