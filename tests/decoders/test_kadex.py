"""The bundled plugins as kadex itself uses them: the built program with the
built plugin folder beside it. Which plugin serves which file, and that its
WAV is exactly what the plugin delivered."""
import struct

import pytest

from conftest import read_wav, run_tool, synth


def kadex(target, *args, cwd=None):
    # Japanese messages: UTF-8 natively, code page 932 under Wine.
    env = {"LC_ALL": "ja_JP.UTF-8"} if target.windows else {"LC_ALL": "C.UTF-8"}
    r = target.run(target.kadex, *args, cwd=cwd, env=env)
    return r.returncode, r.stdout, r.stderr.decode("cp932" if target.windows else "utf-8", "replace")


def expected_listing(target):
    if target.windows:
        return ["[1]20-vorbis.dll>*.ogg;*.oga", "[2]30-ffmpeg.dll>*.m4a;"]
    return ["[1]05-mpg123.so>*.mp3;*.mp2;*.mp1", "[2]10-sndfile.so>*.wav;", "[3]20-vorbis.so>*.ogg;*.oga",
            "[4]30-ffmpeg.so>*.m4a;"]


def test_usage_lists_the_bundled_plugins_in_folder_order(target):
    status, _, err = kadex(target)
    assert status == 1
    lines = [l for l in err.splitlines() if l.startswith("[")]
    expected = expected_listing(target)
    assert len(lines) == len(expected), err
    for line, start in zip(lines, expected):
        assert line.startswith(start), err


def serving_plugin(target):
    """Who serves .ogg: natively the libsndfile plugin, named to come first
    (libvorbis decodes like oggdec, and an .ogg may hold Opus); on Windows
    the stb_vorbis plugin, the only one."""
    return target.bundled("20-vorbis" if target.windows else "10-sndfile")


@pytest.mark.parametrize("want_float", [False, True], ids=["int", "float"])
def test_sample_converts_to_exactly_what_the_plugin_delivers(target, tmp_path, want_float):
    sample = target.source_dir / "samples" / "arpeggio.ogg"
    out = tmp_path / "arpeggio.wav"
    args = (["-f"] if want_float else []) + [target.path(sample), target.path(out)]
    status, _, err = kadex(target, *args)
    assert status == 0, err
    plugin = serving_plugin(target)
    assert f"適合プラグイン>{plugin.name}" in err, err

    direct = tmp_path / "direct.wav"
    wav = target.decode(plugin, sample, direct, want_float=want_float)
    assert out.read_bytes() == direct.read_bytes()
    assert (wav.channels, wav.rate, wav.bits) == (2, 44100, 32 if want_float else 16)
    assert wav.frames == 154350  # three and a half seconds


def test_wav_on_standard_output(target, tmp_path):
    sample = target.source_dir / "samples" / "arpeggio.ogg"
    status, out, err = kadex(target, target.path(sample), "-")
    assert status == 0, err
    wav = tmp_path / "direct.wav"
    target.decode(serving_plugin(target), sample, wav)
    direct = wav.read_bytes()
    # The stream's header keeps its provisional sizes; the samples are the same.
    assert struct.unpack("<I", out[4:8])[0] == 36 and struct.unpack("<I", out[40:44])[0] == 0
    assert out[44:] == direct[44:] and out[8:40] == direct[8:40]


def test_opus_in_an_ogg_file(target, tmp_path):
    """An .ogg file may hold Opus rather than Vorbis. The native folder order
    gives it to libsndfile, which decodes it; the stb_vorbis plugin can only
    refuse it, and then kadex reports that the plugin could not open it."""
    src = synth(tmp_path / "src.wav", rate=48000)
    ogg = tmp_path / "opus.ogg"
    run_tool("opusenc", "--quiet", src, ogg)
    out = tmp_path / "opus.ogg.wav"
    status, _, err = kadex(target, target.path(ogg))
    if target.windows:
        assert status == 2, err
        assert "プラグインオープンエラー" in err
        assert not out.exists()
    else:
        assert status == 0, err
        assert read_wav(out).frames == read_wav(src).frames


# MPEG audio goes to libmpg123 itself, named to come before libsndfile,
# which claims .mp3 and .mp2 too; everything else native goes to libsndfile.
# On Windows, where neither is bundled, the FFmpeg plugin serves them all.
@pytest.mark.parametrize("ext,make,native_plugin", [
    (".flac", lambda src, out: run_tool("flac", "-s", "-f", "-o", out, src), "10-sndfile"),
    (".mp3", lambda src, out: run_tool("lame", "--quiet", src, out), "05-mpg123"),
    (".mp2", lambda src, out: run_tool("ffmpeg", "-v", "error", "-i", src, "-c:a", "mp2", "-f", "mp2", out),
     "05-mpg123"),
    (".aiff", lambda src, out: run_tool("sox", src, out), "10-sndfile"),
], ids=["flac", "mp3", "mp2", "aiff"])
def test_other_formats_go_to_their_native_plugins(target, tmp_path, ext, make, native_plugin):
    src = synth(tmp_path / "src.wav")
    encoded = tmp_path / f"in{ext.upper()}"  # the extension matches in any case
    make(src, encoded)
    status, _, err = kadex(target, target.path(encoded), target.path(tmp_path / "out.wav"))
    assert status == 0, err
    plugin = "30-ffmpeg" if target.windows else native_plugin
    assert f"適合プラグイン>{plugin}{target.library_suffix}" in err
    # The MP2 encoder writes no length, so its delay and padding stay.
    if ext == ".mp2":
        assert read_wav(tmp_path / "out.wav").frames > read_wav(src).frames
    else:
        assert read_wav(tmp_path / "out.wav").frames == read_wav(src).frames
