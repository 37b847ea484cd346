"""The bundled plugins as kadex itself uses them: the built program with the
built plugin folder beside it. Which plugin serves which file, and that its
WAV is exactly what the plugin delivered."""
import pytest

from audio import read_wav, synth
from harness import chosen, run_tool
from wav_header import read, stream_header


def kadex(build, *args, **kwargs):
    """The built kadex: its status, its standard output, and its standard
    error as text."""
    r = build.run(build.executable, *args, **kwargs)
    return r.status, r.stdout, build.target.text(r.stderr)


def expected_listing(build):
    s = build.library_suffix
    listing = [f"[1]05-mpg123{s}>*.mp3;*.mp2;*.mp1", f"[2]06-flac{s}>*.flac", f"[3]07-ogg{s}>*.ogg;*.oga;*.opus"]
    if build.windows:
        return listing + ["[4]20-vorbis.dll>*.ogg;*.oga", "[5]30-ffmpeg.dll>*.m4a;"]
    return listing + ["[4]10-sndfile.so>*.wav;", "[5]20-vorbis.so>*.ogg;*.oga", "[6]30-ffmpeg.so>*.m4a;"]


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
# named to come first, on both targets; everything else native goes to
# libsndfile, and on Windows, where it isn't bundled, to the FFmpeg plugin.
@pytest.mark.parametrize("ext,make,plugin", [
    (".flac", lambda src, out: run_tool("flac", "-s", "-f", "-o", out, src), "06-flac"),
    (".mp3", lambda src, out: run_tool("lame", "--quiet", src, out), "05-mpg123"),
    (".mp2", lambda src, out: run_tool("ffmpeg", "-v", "error", "-i", src, "-c:a", "mp2", "-f", "mp2", out),
     "05-mpg123"),
    (".opus", lambda src, out: run_tool("opusenc", "--quiet", src, out), "07-ogg"),
    (".aiff", lambda src, out: run_tool("sox", src, out), "10-sndfile"),
], ids=["flac", "mp3", "mp2", "opus", "aiff"])
def test_other_formats_go_to_their_plugins(build, tmp_path, ext, make, plugin):
    src = synth(tmp_path / "src.wav", rate=48000 if ext == ".opus" else 44100)
    encoded = tmp_path / f"in{ext.upper()}"  # the extension matches in any case
    make(src, encoded)
    status, _, err = kadex(build, build.path(encoded), build.path(tmp_path / "out.wav"))
    assert status == 0, err
    if build.windows and plugin == "10-sndfile":
        plugin = "30-ffmpeg"
    assert chosen(plugin + build.library_suffix) in err
    # The MP2 encoder writes no length, so its delay and padding stay.
    if ext == ".mp2":
        assert read_wav(tmp_path / "out.wav").frames > read_wav(src).frames
    else:
        assert read_wav(tmp_path / "out.wav").frames == read_wav(src).frames

