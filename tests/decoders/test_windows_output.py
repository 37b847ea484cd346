"""The Windows plugins against the native ones on the same files (Windows
build only; the native build must be there too, as tests/run.sh leaves it).
Both compute with SSE2, but the compilers order the floating point of the
lossy decoders differently, so a 16-bit sample may round one step the
other way: FLAC (in Ogg too), Opus, Speex, WavPack and Vorbis (on
libavcodec's decoder, its SSE code on both) come out byte for byte the
same, MP3 within one step (floats within 2e-6). The
files libsndfile used to serve natively go to 30-ffmpeg on both targets,
and come out the same, byte for byte."""
import pytest

from audio import synth
from harness import run_tool


def lame(src, out):
    run_tool("lame", "--quiet", src, out)


def lame_vbr(src, out):
    run_tool("lame", "--quiet", "-V", "2", src, out)


def flac(src, out):
    run_tool("flac", "-s", "-f", "-o", out, src)


def oggenc(src, out):
    run_tool("oggenc", "-Q", "-o", out, src)


def opusenc(src, out):
    run_tool("opusenc", "--quiet", src, out)


def ffmpeg(*codec, pictures=False):
    """ffmpeg's encoding of the source (beside a small MPEG-2 test picture,
    if asked) in the container the output's extension or options name."""
    def make(src, out):
        video = ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1.5"] if pictures else []
        mapping = ["-map", "0:v", "-map", "1:a", "-c:v", "mpeg2video"] if pictures else []
        run_tool("ffmpeg", "-v", "error", "-nostdin", "-y", *video, "-i", src, *mapping, *codec, out)
    return make


def sox(src, out):
    run_tool("sox", src, out)


def wavpack(*options, floats=False):
    """wavpack with these options; floats: the source turned to 32-bit
    floats first."""
    def make(src, out):
        if floats:
            floated = out.with_name("floats.wav")
            run_tool("sox", src, "-e", "floating-point", "-b", "32", floated)
            src = floated
        run_tool("wavpack", "-q", "-y", *options, src, "-o", out)
    return make


def ogg_flac(src, out):
    run_tool("flac", "-s", "-f", "--ogg", "-o", out, src)


def speexenc(src, out):
    run_tool("speexenc", "--quiet", "--stereo", src, out)


def ambisonics(src, out):
    run_tool("ffmpeg", "-v", "error", "-nostdin", "-y", "-i", src, "-c:a", "libopus", "-mapping_family", "2", out)


def six_tones(seconds=1.5):
    tones = []
    for k in range(6):
        tones += ["sine", 200 + 150 * k]
    return ["synth", seconds, *tones, "gain", "-8"]


# id: (plugin, extension, maker, (rate, channels, bits), effects, largest
#      difference allowed for 16 bits and for floats)
ROWS = {
    "mp3-stereo": ("05-mpg123", ".mp3", lame, (44100, 2, 16), None, (1, 2e-6)),
    "mp3-vbr-mono": ("05-mpg123", ".mp3", lame_vbr, (22050, 1, 16), None, (1, 2e-6)),
    "flac-16": ("06-flac", ".flac", flac, (44100, 2, 16), None, (0, 0)),
    "flac-24-5.1": ("06-flac", ".flac", flac, (48000, 6, 24), six_tones(), (0, 0)),
    "vorbis-stereo": ("07-ogg", ".ogg", oggenc, (44100, 2, 16), None, (0, 0)),
    "vorbis-5.1": ("07-ogg", ".ogg", oggenc, (48000, 6, 16), six_tones(), (0, 0)),
    "opus-stereo": ("07-ogg", ".opus", opusenc, (48000, 2, 16), None, (0, 0)),
    "opus-5.1": ("07-ogg", ".opus", opusenc, (48000, 6, 16), six_tones(), (0, 0)),
    "mp3-in-wav": ("30-ffmpeg", ".wav", ffmpeg("-c:a", "libmp3lame"), (44100, 2, 16), None, (0, 0)),
    "ima-adpcm-wav": ("30-ffmpeg", ".wav", ffmpeg("-c:a", "adpcm_ima_wav"), (22050, 2, 16), None, (0, 0)),
    "alac-caf": ("30-ffmpeg", ".caf", ffmpeg("-c:a", "alac"), (44100, 2, 16), None, (0, 0)),
    "voc-sox": ("30-ffmpeg", ".voc", sox, (44100, 2, 16), None, (0, 0)),
    "rf64": ("30-ffmpeg", ".rf64", ffmpeg("-c:a", "pcm_s24le", "-rf64", "always", "-f", "wav"), (48000, 2, 24), None,
             (0, 0)),
    "wave": ("30-ffmpeg", ".wave", ffmpeg("-c:a", "pcm_u8", "-f", "wav"), (22050, 1, 8), None, (0, 0)),
    "pvf": ("30-ffmpeg", ".pvf", sox, (8000, 1, 16), None, (0, 0)),
    "mp2-mpeg-ps-video": ("30-ffmpeg", ".mpg", ffmpeg("-c:a", "mp2", pictures=True), (48000, 2, 16), None, (0, 0)),
    "ac3-vob-video": ("30-ffmpeg", ".vob", ffmpeg("-c:a", "ac3", "-f", "vob", pictures=True), (48000, 2, 16), None,
                      (0, 0)),
    "wavpack-16": ("08-wavpack", ".wv", wavpack(), (44100, 2, 16), None, (0, 0)),
    "wavpack-24-5.1": ("08-wavpack", ".wv", wavpack("-h"), (48000, 6, 24), six_tones(), (0, 0)),
    "wavpack-float": ("08-wavpack", ".wv", wavpack(floats=True), (48000, 2, 16), None, (0, 0)),
    # Lossy alone, and restored by the correction file beside it.
    "wavpack-lossy": ("08-wavpack", ".wv", wavpack("-b3"), (44100, 2, 16), None, (0, 0)),
    "wavpack-hybrid": ("08-wavpack", ".wv", wavpack("-b3", "-c"), (44100, 2, 16), None, (0, 0)),
    "opus-ambisonics": ("07-ogg", ".opus", ambisonics, (48000, 4, 16), None, (0, 0)),
    "ogg-flac-24": ("07-ogg", ".oga", ogg_flac, (48000, 2, 24), None, (0, 0)),
    "speex-stereo": ("07-ogg", ".spx", speexenc, (32000, 2, 16), None, (0, 0)),
}


def largest_difference(a, b):
    assert len(a) == len(b), f"{len(a)} samples against {len(b)}"
    return max((abs(x - y) for x, y in zip(a, b)), default=0)


@pytest.fixture
def native(build):
    if not build.windows:
        pytest.skip("compares the Windows build with the native one")
    return build.native()


@pytest.mark.parametrize("want_float", [False, True], ids=["int", "float"])
@pytest.mark.parametrize("row", ROWS)
def test_windows_output_is_the_native_output(build, native, tmp_path, row, want_float):
    plugin, ext, make, (rate, channels, bits), effects, (int_step, float_step) = ROWS[row]
    src = synth(tmp_path / "src.wav", rate=rate, channels=channels, bits=bits, effects=effects)
    encoded = tmp_path / f"in{ext}"
    make(src, encoded)
    windows = build.decode(build.bundled(plugin), encoded, tmp_path / "windows.wav", want_float=want_float)
    linux = native.decode(native.bundled(plugin), encoded, tmp_path / "native.wav", want_float=want_float)
    assert (windows.format_tag, windows.channels, windows.rate, windows.bits) == \
           (linux.format_tag, linux.channels, linux.rate, linux.bits)
    assert windows.frames == linux.frames > 0
    allowed = float_step if want_float else int_step
    if allowed == 0:
        assert windows.data == linux.data
    else:
        difference = largest_difference(windows.samples(), linux.samples())
        assert difference <= allowed, f"largest difference {difference}"
