"""The bundled plugins as kadex itself uses them: the built program with the
built plugin folder beside it. Which plugin serves which file, and that its
WAV is exactly what the plugin delivered; a path longer than libsndfile
takes, and outputs that kadex refuses to write over."""
import os
import re

import pytest

from audio import encode, read_wav, synth
from harness import NOT_A_WAV, TRAILER, chosen, run_tool
from wav_header import read, stream_header


def kadex(build, *args, **kwargs):
    """The built kadex: its status, its standard output, and its standard
    error as text."""
    r = build.run(build.executable, *args, **kwargs)
    return r.status, r.stdout, build.target.text(r.stderr)


def expected_listing(build):
    s = build.library_suffix
    listing = [f"[1]05-mpg123{s}>*.mp3;*.mp2;*.mp1", f"[2]06-flac{s}>*.flac", f"[3]07-ogg{s}>*.ogg;*.oga;*.opus",
               f"[4]08-wavpack{s}>*.wv"]
    if build.windows:
        return listing + ["[5]20-vorbis.dll>*.ogg;*.oga", "[6]25-openmpt.dll>*.mptm;*.mod;", "[7]30-ffmpeg.dll>*.m4a;"]
    return listing + ["[5]09-gme.so>*.ay;", "[6]10-sndfile.so>*.paf;", "[7]20-vorbis.so>*.ogg;*.oga",
                      "[8]25-openmpt.so>*.mptm;*.mod;", "[9]26-fluidsynth.so>*.mid;*.midi;*.kar",
                      "[10]30-ffmpeg.so>*.m4a;"]


def test_usage_lists_the_bundled_plugins_in_folder_order(build):
    status, _, err = kadex(build)
    assert status == 1
    lines = [l for l in err.splitlines() if l.startswith("[")]
    expected = expected_listing(build)
    assert len(lines) == len(expected), err
    for line, start in zip(lines, expected):
        assert line.startswith(start), err


def serving_plugin(build):
    """Who serves .ogg on both targets: the plugin on libvorbisfile and
    opusfile, named to come first (it decodes like oggdec, decodes chained
    files whole, and takes an .ogg that holds Opus)."""
    return build.bundled("07-ogg")


def test_windows_plugins_import_kernel32_and_msvcrt_alone_and_carry_no_debug_sections(build):
    """Under Wine every other DLL a plugin imports is loaded and started with
    it (shlwapi.dll brings ten more), and a PE file's debug sections are part
    of the image Wine reads in whole when it loads the file."""
    if not build.windows:
        pytest.skip("PE files only")
    found = {}
    for name in build.plugins():
        dump = run_tool(build.target.cross_tool("objdump"), "-p", "-h", build.plugin_dir / name).stdout.decode()
        imports = {l.split(":", 1)[1].strip().lower() for l in dump.splitlines() if "DLL Name:" in l}
        found[name] = imports, re.findall(r"^\s*\d+\s+(\.debug\S*)", dump, re.M)
    assert len(found) == len(expected_listing(build)), found
    assert all(imports == {"kernel32.dll", "msvcrt.dll"} and not debug for imports, debug in found.values()), found


@pytest.mark.parametrize("want_float", [False, True], ids=["int", "float"])
def test_sample_converts_to_exactly_what_the_plugin_delivers(build, tmp_path, want_float):
    sample = build.target.source_dir / "samples" / "arpeggio.ogg"
    out = tmp_path / "arpeggio.wav"
    args = (["-f"] if want_float else []) + [build.path(sample), build.path(out)]
    status, _, err = kadex(build, *args)
    assert status == 0, err
    plugin = serving_plugin(build)
    assert chosen(plugin.name) in err, err

    direct = tmp_path / "direct.wav"
    wav = build.decode(plugin, sample, direct, want_float=want_float)
    assert out.read_bytes() == direct.read_bytes()
    assert (wav.channels, wav.rate, wav.bits) == (2, 44100, 32 if want_float else 16)
    assert wav.frames == 154350  # three and a half seconds


def test_wav_on_standard_output(build, tmp_path):
    sample = build.target.source_dir / "samples" / "arpeggio.ogg"
    status, out, err = kadex(build, build.path(sample), "-", stdout_pipe=True)
    assert status == 0, err
    wav = tmp_path / "direct.wav"
    build.decode(serving_plugin(build), sample, wav)
    fmt, samples = read(wav.read_bytes())
    # A pipe: the header says "to the end of the stream"; the samples are the same.
    assert out == stream_header(fmt) + samples


def test_opus_in_an_ogg_file(build, tmp_path):
    """An .ogg file may hold Opus rather than Vorbis; the first plugin for
    .ogg tells them apart by the stream, on both targets."""
    src = synth(tmp_path / "src.wav", rate=48000)
    ogg = tmp_path / "opus.ogg"
    run_tool("opusenc", "--quiet", src, ogg)
    out = tmp_path / "opus.ogg.wav"
    status, _, err = kadex(build, build.path(ogg))
    assert status == 0, err
    assert chosen("07-ogg" + build.library_suffix) in err
    assert read_wav(out).frames == read_wav(src).frames


# MPEG audio, FLAC and Ogg go to the plugins on their reference libraries,
# named to come first, on both targets; the PCM containers to the FFmpeg
# plugin on both; the few formats only libsndfile reads to it, natively.
@pytest.mark.parametrize("ext,make,plugin", [
    (".flac", lambda src, out: run_tool("flac", "-s", "-f", "-o", out, src), "06-flac"),
    (".mp3", lambda src, out: run_tool("lame", "--quiet", src, out), "05-mpg123"),
    (".mp2", lambda src, out: run_tool("ffmpeg", "-v", "error", "-i", src, "-c:a", "mp2", "-f", "mp2", out),
     "05-mpg123"),
    (".opus", lambda src, out: run_tool("opusenc", "--quiet", src, out), "07-ogg"),
    (".aiff", lambda src, out: run_tool("sox", src, out), "30-ffmpeg"),
    (".wav", lambda src, out: run_tool("sox", src, out), "30-ffmpeg"),
    (".paf", lambda src, out: run_tool("sox", src, "-t", "paf", out), "10-sndfile"),
], ids=["flac", "mp3", "mp2", "opus", "aiff", "wav", "paf"])
def test_other_formats_go_to_their_plugins(build, tmp_path, ext, make, plugin):
    if build.windows and plugin == "10-sndfile":
        pytest.skip("no bundled plugin of this target reads the format")
    src = synth(tmp_path / "src.wav", rate=48000 if ext == ".opus" else 44100)
    encoded = tmp_path / f"in{ext.upper()}"  # the extension matches in any case
    make(src, encoded)
    status, _, err = kadex(build, build.path(encoded), build.path(tmp_path / "out.wav"))
    assert status == 0, err
    assert chosen(plugin + build.library_suffix) in err
    # The MP2 encoder writes no length, so its delay and padding stay.
    if ext == ".mp2":
        assert read_wav(tmp_path / "out.wav").frames > read_wav(src).frames
    else:
        assert read_wav(tmp_path / "out.wav").frames == read_wav(src).frames


# ---- the paths and outputs kadex is given ----

@pytest.fixture(scope="module")
def source(tmp_path_factory):
    return synth(tmp_path_factory.mktemp("paths") / "src.wav", seconds=3)


def test_input_path_of_more_than_1024_bytes(build, tmp_path, source):
    if build.windows:
        pytest.skip("the Windows plugins go through the system's path limit")
    folder = tmp_path
    while len(str(folder)) < 1100:
        folder = folder / ("long-folder-name-" + "x" * 40)
    folder.mkdir(parents=True)
    for fmt in ("flac", "wav", "aiff", "paf", "ogg", "opus", "mp3"):
        short = tmp_path / f"short.{fmt}"
        encode(source, short)
        long_input = folder / f"in.{fmt}"
        long_input.write_bytes(short.read_bytes())
        assert len(os.fsencode(long_input)) >= 1024
        status, err = build.run_kadex(short, tmp_path / f"short.{fmt}.wav")
        assert status == 0, err
        status, err = build.run_kadex(long_input, tmp_path / f"long.{fmt}.wav")
        assert status == 0, (fmt, err)
        assert (tmp_path / f"long.{fmt}.wav").read_bytes() == (tmp_path / f"short.{fmt}.wav").read_bytes(), fmt


def test_batch_typed_by_mistake_leaves_both_files(build, tmp_path, source):
    """kadex *.flac over a folder of two files: the second is an input,
    not an output, and stays as it was."""
    fmt = "ogg" if build.windows else "flac"
    for name in ("a", "b"):
        encode(source, tmp_path / f"{name}.{fmt}")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    status, err = build.run_kadex(f"a.{fmt}", f"b.{fmt}", cwd=tmp_path)
    assert (status, err) == (2, NOT_A_WAV + TRAILER)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


def test_output_option_of_another_program_leaves_both_files(build, tmp_path, source):
    """kadex -o song.flac.wav song.flac: "-o" is an option kadex ignores,
    so the WAV of an earlier run would be decoded into song.flac: the
    output is refused."""
    fmt = "flac"
    encode(source, tmp_path / f"song.{fmt}")
    status, err = build.run_kadex(f"song.{fmt}", cwd=tmp_path)
    assert status == 0, err
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    status, err = build.run_kadex("-o", f"song.{fmt}.wav", f"song.{fmt}", cwd=tmp_path)
    assert (status, err) == (2, NOT_A_WAV + TRAILER)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before
