"""The plugin on FFmpeg's libraries (30-ffmpeg, both targets).

Lossless files come out byte for byte as the PCM they were made from, at
their own depth; lossy ones as Debian's ffmpeg command decodes the same
file to 16-bit (or 32-bit float) WAV, which uses the same version of the
same libraries. The native plugin matches it exactly; the Windows build
runs the libraries' 32-bit code, and its largest difference is named per
format (and so is its difference from the native plugin, which is none
from the reference). Damaged, cut and format-changing files end with one
message and status 2, leaving nothing behind."""
import array
import math
import random
import struct

import pytest

from audio import max_error, read_wav, synth
from harness import DONE, OPEN_FAILED, PLUGIN_FAULT, TRAILER, WRITE_FAILED, chosen, run_tool
from wav_header import PCM16_STEREO, header

PLUGIN = "30-ffmpeg"


@pytest.fixture
def alone(build, kx):
    """kadex with this plugin alone in its folder, so that each file comes to
    it whatever its extension."""
    kx.add_decoder(PLUGIN)
    return lambda *args: build.run_kadex(*args, program=kx.exe)


def ffmpeg(*args):
    run_tool("ffmpeg", "-v", "error", "-nostdin", "-y", *args)


def encoder(*codec):
    """An ffmpeg encoding of the source with the codec options given."""
    def encode(src, out):
        ffmpeg("-i", src, *codec, out)
    return encode


def wavpack(*options):
    def encode(src, out):
        run_tool("wavpack", "-q", "-y", *options, src, "-o", out)
    return encode


def lame(src, out):
    run_tool("lame", "--quiet", src, out)


def mpcenc(src, out):
    run_tool("mpcenc", "--silent", "--overwrite", src, out)


def sox_to(sox_type, *args):
    """sox's writing of the source as the given file type."""
    def encode(src, out):
        run_tool("sox", "-R", src, *args, "-t", sox_type, out)
    return encode


def with_pictures(*codec):
    """ffmpeg's encoding of the source beside a small MPEG-2 test picture,
    in the container the output's extension (or the options) name."""
    def encode(src, out):
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1.5", "-i", src,
               "-map", "0:v", "-map", "1:a", "-c:v", "mpeg2video", *codec, out)
    return encode


def source(path, rate, channels, bits, seconds=1.5, encoding="signed-integer"):
    """A signal with something different on each channel, so that a swap or
    a reordering shows."""
    effects = ["synth", seconds, "sine", "220-3520"]
    for k in range(1, channels):
        effects += ["sine", 330 * k + 110]
    effects += ["synth", seconds, "brownnoise", "mix", "gain", "-6"] if channels == 2 else ["gain", "-9"]
    return synth(path, rate=rate, channels=channels, bits=bits, encoding=encoding, effects=effects)


# id: (source (rate, channels, bits, sox encoding), extension, encoder,
#      Bits the plugin answers)
LOSSLESS = {
    "alac-16": ((44100, 2, 16, "signed-integer"), ".m4a", encoder("-c:a", "alac"), 16),
    "alac-24": ((48000, 2, 24, "signed-integer"), ".m4a", encoder("-c:a", "alac"), 24),
    "alac-5.1": ((48000, 6, 16, "signed-integer"), ".m4a", encoder("-c:a", "alac"), 16),
    "wavpack-16": ((44100, 2, 16, "signed-integer"), ".wv", wavpack(), 16),
    "wavpack-24": ((96000, 2, 24, "signed-integer"), ".wv", wavpack("-h"), 24),
    "wavpack-5.1": ((48000, 6, 24, "signed-integer"), ".wv", wavpack(), 24),
    "wavpack-ffmpeg": ((44100, 1, 16, "signed-integer"), ".wv", encoder("-c:a", "wavpack"), 16),
    "tta-16": ((44100, 2, 16, "signed-integer"), ".tta", encoder("-c:a", "tta"), 16),
    "tta-24": ((48000, 2, 24, "signed-integer"), ".tta", encoder("-c:a", "tta"), 24),
    "flac-24": ((48000, 2, 24, "signed-integer"), ".flac", encoder("-c:a", "flac"), 24),
    "flac-24-in-matroska": ((48000, 2, 24, "signed-integer"), ".mka", encoder("-c:a", "flac"), 24),
    "flac-16-5.1-in-mp4": ((48000, 6, 16, "signed-integer"), ".mp4", encoder("-c:a", "flac", "-strict", "-2"), 16),
    "truehd-24": ((48000, 2, 24, "signed-integer"), ".thd", encoder("-c:a", "truehd", "-strict", "-2"), 24),
    "pcm-24-caf": ((44100, 2, 24, "signed-integer"), ".caf", encoder("-c:a", "pcm_s24le"), 24),
    "pcm-24-au": ((44100, 2, 24, "signed-integer"), ".au", encoder("-c:a", "pcm_s24be"), 24),
    "pcm-32-w64": ((44100, 2, 32, "signed-integer"), ".w64", encoder("-c:a", "pcm_s32le"), 32),
    "pcm-8-wav": ((22050, 1, 8, "unsigned-integer"), ".wav", encoder("-c:a", "pcm_u8"), 8),
    "float-caf": ((44100, 2, 32, "floating-point"), ".caf", encoder("-c:a", "pcm_f32le"), -32),
    # ALAC's packets in CAF carry no durations; the packet table counts the
    # last one's padding.
    "alac-caf": ((44100, 2, 16, "signed-integer"), ".caf", encoder("-c:a", "alac"), 16),
    "alac-24-caf": ((48000, 2, 24, "signed-integer"), ".caf", encoder("-c:a", "alac"), 24),
    # The PCM files of sox and of ffmpeg's writers, every extension claimed.
    "wav-16": ((44100, 2, 16, "signed-integer"), ".wav", sox_to("wav"), 16),
    "wav-24": ((48000, 2, 24, "signed-integer"), ".wav", sox_to("wav"), 24),
    "wav-32": ((48000, 2, 32, "signed-integer"), ".wav", sox_to("wav"), 32),
    "wav-float": ((48000, 2, 32, "floating-point"), ".wav", sox_to("wav"), -32),
    "wave-16": ((44100, 1, 16, "signed-integer"), ".wave", sox_to("wav"), 16),
    "rf64-16": ((44100, 2, 16, "signed-integer"), ".rf64", encoder("-c:a", "pcm_s16le", "-rf64", "always", "-f", "wav"), 16),
    "w64-24": ((44100, 2, 24, "signed-integer"), ".w64", sox_to("w64"), 24),
    "aif-16": ((44100, 2, 16, "signed-integer"), ".aif", sox_to("aiff"), 16),
    "aiff-24": ((96000, 2, 24, "signed-integer"), ".aiff", sox_to("aiff"), 24),
    "aiff-32": ((44100, 1, 32, "signed-integer"), ".aiff", sox_to("aiff"), 32),
    "aifc-16": ((44100, 2, 16, "signed-integer"), ".aifc", sox_to("aifc"), 16),
    "au-16": ((44100, 2, 16, "signed-integer"), ".au", sox_to("au"), 16),
    "snd-16": ((8000, 1, 16, "signed-integer"), ".snd", sox_to("au"), 16),
    "caf-16": ((44100, 2, 16, "signed-integer"), ".caf", encoder("-c:a", "pcm_s16be", "-f", "caf"), 16),
    # sox states its block of 16-bit samples 8 bytes short of them.
    "voc-16-sox": ((44100, 2, 16, "signed-integer"), ".voc", sox_to("voc"), 16),
    "voc-16-mono-sox": ((22050, 1, 16, "signed-integer"), ".voc", sox_to("voc"), 16),
    "voc-8-sox": ((8000, 1, 8, "unsigned-integer"), ".voc", sox_to("voc"), 8),
    "voc-16-ffmpeg": ((44100, 2, 16, "signed-integer"), ".voc", encoder("-c:a", "pcm_s16le"), 16),
    "8svx-8": ((22050, 1, 8, "unsigned-integer"), ".8svx", sox_to("8svx"), 8),
    "iff-8": ((22050, 1, 8, "unsigned-integer"), ".iff", sox_to("8svx"), 8),
    "sph-16": ((16000, 2, 16, "signed-integer"), ".sph", sox_to("sph"), 16),
    "nist-16": ((16000, 1, 16, "signed-integer"), ".nist", sox_to("sph"), 16),
    "avr-16": ((44100, 2, 16, "signed-integer"), ".avr", sox_to("avr"), 16),
    "pvf-16": ((8000, 1, 16, "signed-integer"), ".pvf", sox_to("pvf"), 16),
    "pvf-8": ((8000, 1, 8, "unsigned-integer"), ".pvf", sox_to("pvf"), 8),
    "ircam-16": ((44100, 2, 16, "signed-integer"), ".ircam", sox_to("ircam"), 16),
}


# Companded files: 16 bits, as sox decodes them. (ADPCM is in LOSSY below:
# libavcodec's IMA and Microsoft ADPCM decoders compute each step in one
# multiplication, the reference decoders bit by bit, and the two drift
# apart by tens of 16-bit steps.)
#   id: (extension, (rate, channels), sox's writing of the file)
COMPANDED = {
    "wve-alaw": (".wve", (8000, 1), sox_to("wve")),
    "wav-ulaw": (".wav", (8000, 2), sox_to("wav", "-e", "u-law")),
    "au-alaw": (".au", (8000, 1), sox_to("au", "-e", "a-law")),
}


@pytest.mark.parametrize("row", COMPANDED)
def test_companded_files_decode_as_sox_decodes_them(build, tmp_path, row):
    ext, (rate, channels), encode = COMPANDED[row]
    src = source(tmp_path / "src.wav", rate, channels, 16)
    encode(src, tmp_path / f"in{ext}")
    run_tool("sox", tmp_path / f"in{ext}", "-b", "16", "-e", "signed-integer", tmp_path / "ref.wav")
    ref = read_wav(tmp_path / "ref.wav")
    got = build.decode(build.bundled(PLUGIN), tmp_path / f"in{ext}", tmp_path / "got.wav")
    assert (got.format_tag, got.bits, got.channels, got.rate) == (1, 16, channels, rate)
    assert got.frames == ref.frames
    assert got.data == ref.data


def make(tmp_path, row, table):
    (rate, channels, bits, encoding), ext, encode, _ = table[row]
    src = source(tmp_path / "src.wav", rate, channels, bits, encoding=encoding)
    encoded = tmp_path / f"in{ext}"
    encode(src, encoded)
    return read_wav(src), encoded


@pytest.mark.parametrize("row", LOSSLESS)
def test_lossless_files_give_back_their_source(build, tmp_path, row):
    src, encoded = make(tmp_path, row, LOSSLESS)
    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "got.wav")
    assert (got.channels, got.rate) == (src.channels, src.rate)
    assert got.bits == abs(LOSSLESS[row][3]) and got.format_tag == (3 if LOSSLESS[row][3] < 0 else 1)
    assert got.frames == src.frames
    assert got.data == src.data


@pytest.mark.parametrize("row", ["alac-16", "wavpack-24", "pcm-32-w64", "pcm-8-wav"])
def test_float_request_scales_integer_sources_by_their_full_scale(build, tmp_path, row):
    src, encoded = make(tmp_path, row, LOSSLESS)
    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "got.wav", want_float=True)
    assert (got.format_tag, got.bits) == (3, 32)
    full_scale = 2.0 ** (src.bits - 1)
    expected = array.array("f", [v / full_scale for v in src.samples()]).tolist()  # rounded to float as stored
    assert got.samples() == expected


# id: (source (rate, channels, bits, sox encoding), extension, encoder,
#      largest difference from the reference on Windows, 16-bit and float).
# The 32-bit libraries take other SIMD paths in a few decoders: AAC and WMA
# floats differ by 2^-24 at most, Opus by one 16-bit step and 2^-23 as
# floats. The reference picks its SIMD paths by the machine's CPU, so the
# figures hold for SSE2 to AVX-512 machines alike (2^-23 showed on the last).
LOSSY = {
    "aac-m4a": ((44100, 2, 16, "signed-integer"), ".m4a", encoder("-c:a", "aac", "-b:a", "128k"), (0, 2 ** -25)),
    "aac-adts": ((48000, 1, 16, "signed-integer"), ".aac", encoder("-c:a", "aac", "-b:a", "64k"), (0, 2 ** -25)),
    "aac-5.1": ((48000, 6, 16, "signed-integer"), ".m4a", encoder("-c:a", "aac"), (0, 2 ** -25)),
    "wma-v2": ((44100, 2, 16, "signed-integer"), ".wma", encoder("-c:a", "wmav2"), (0, 2 ** -24)),
    "wma-v1": ((22050, 1, 16, "signed-integer"), ".wma", encoder("-c:a", "wmav1"), (0, 2 ** -25)),
    "ac3": ((48000, 2, 16, "signed-integer"), ".ac3", encoder("-c:a", "ac3"), (0, 0.0)),
    "ac3-5.1": ((48000, 6, 16, "signed-integer"), ".ac3", encoder("-c:a", "ac3"), (0, 0.0)),
    "eac3": ((48000, 2, 16, "signed-integer"), ".eac3", encoder("-c:a", "eac3"), (0, 0.0)),
    "mp2": ((44100, 2, 16, "signed-integer"), ".mp2", encoder("-c:a", "mp2", "-f", "mp2"), (0, 0.0)),
    "mp3": ((44100, 2, 16, "signed-integer"), ".mp3", lame, (0, 0.0)),
    "opus-in-matroska": ((48000, 2, 16, "signed-integer"), ".mka", encoder("-c:a", "libopus"), (1, 2 ** -23)),
    "vorbis-in-webm": ((44100, 2, 16, "signed-integer"), ".webm", encoder("-c:a", "libvorbis"), (0, 0.0)),
    "musepack": ((44100, 2, 16, "signed-integer"), ".mpc", mpcenc, (0, 0.0)),
    "dts": ((48000, 2, 16, "signed-integer"), ".dts", encoder("-c:a", "dca", "-strict", "-2"), (0, 0.0)),
    # WAV holding codecs other than PCM.
    "mp3-in-wav": ((44100, 2, 16, "signed-integer"), ".wav", encoder("-c:a", "libmp3lame"), (0, 0.0)),
    "ac3-in-wav": ((48000, 2, 16, "signed-integer"), ".wav", encoder("-c:a", "ac3"), (0, 0.0)),
    "g726-in-wav": ((8000, 1, 16, "signed-integer"), ".wav", encoder("-c:a", "adpcm_g726"), (0, 0.0)),
    "yamaha-adpcm-in-wav": ((22050, 2, 16, "signed-integer"), ".wav", encoder("-c:a", "adpcm_yamaha"), (0, 0.0)),
    "ima-adpcm-in-wav": ((8000, 1, 16, "signed-integer"), ".wav", sox_to("wav", "-e", "ima-adpcm"), (0, 0.0)),
    "ms-adpcm-in-wav": ((22050, 2, 16, "signed-integer"), ".wav", sox_to("wav", "-e", "ms-adpcm"), (0, 0.0)),
    # MPEG program streams, with a picture and without.
    "mp2-mpeg-ps-video": ((48000, 2, 16, "signed-integer"), ".mpg", with_pictures("-c:a", "mp2"), (0, 0.0)),
    "ac3-vob-video": ((48000, 2, 16, "signed-integer"), ".vob", with_pictures("-c:a", "ac3", "-f", "vob"), (0, 0.0)),
    "mp2-mpeg-ps": ((48000, 2, 16, "signed-integer"), ".mpg", encoder("-c:a", "mp2", "-f", "mpeg"), (0, 0.0)),
}


def reference(encoded, out, want_float):
    """Debian's ffmpeg command on the same file: its own libraries, its own
    conversion to the output format."""
    ffmpeg("-i", encoded, "-f", "wav", "-c:a", "pcm_f32le" if want_float else "pcm_s16le", out)
    return read_wav(out)


def clamped(samples):
    return [min(1.0, max(-1.0, v)) for v in samples]


@pytest.mark.parametrize("row", LOSSY)
@pytest.mark.parametrize("want_float", [False, True], ids=["int", "float"])
def test_lossy_files_decode_as_ffmpeg_decodes_them(build, tmp_path, row, want_float):
    src, encoded = make(tmp_path, row, LOSSY)
    ref = reference(encoded, tmp_path / "ref.wav", want_float)
    got = build.decode(build.bundled(PLUGIN), encoded, tmp_path / "got.wav", want_float=want_float)
    assert (got.channels, got.rate) == (src.channels, src.rate)
    assert (got.format_tag, got.bits) == ((3, 32) if want_float else (1, 16))
    assert got.frames == ref.frames
    expected = clamped(ref.samples()) if want_float else ref.samples()
    worst = max_error(got.samples(), expected)
    # Natively the same code as the reference's; the figure names Windows'.
    allowed = LOSSY[row][3][1 if want_float else 0] if build.windows else 0
    assert worst <= allowed, f"{row}: largest difference {worst}"


def test_mp3_within_one_step_of_mpg123(build, tmp_path):
    """Against MP3's reference decoder, whose synthesis is another: the same
    frames (both trim the encoder's delay and padding), one 16-bit step
    apart at most."""
    src = source(tmp_path / "src.wav", 44100, 2, 16)
    lame(src, tmp_path / "in.mp3")
    run_tool("mpg123", "-q", "-w", tmp_path / "ref.wav", tmp_path / "in.mp3")
    ref = read_wav(tmp_path / "ref.wav")
    got = build.decode(build.bundled(PLUGIN), tmp_path / "in.mp3", tmp_path / "got.wav")
    assert got.frames == ref.frames == read_wav(src).frames
    assert max_error(got.samples(), ref.samples()) <= 1


def test_soundtrack_of_a_video_file(build, tmp_path):
    """A video stream first, then the audio: the video is passed over unread."""
    src = source(tmp_path / "src.wav", 44100, 2, 16)
    movie = tmp_path / "movie.mp4"
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1.5", "-i", src,
           "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a", "aac", movie)
    ref = reference(movie, tmp_path / "ref.wav", False)
    got = build.decode(build.bundled(PLUGIN), movie, tmp_path / "got.wav")
    assert (got.channels, got.rate, got.bits) == (2, 44100, 16)
    worst = max_error(got.samples(), ref.samples())
    assert worst <= (LOSSY["aac-m4a"][3][0] if build.windows else 0), worst


def test_first_audio_stream_of_several(build, tmp_path):
    """Two soundtracks: the first comes out, whole, not the one with more
    channels."""
    first = source(tmp_path / "first.wav", 48000, 2, 24)
    second = source(tmp_path / "second.wav", 44100, 6, 16)
    both = tmp_path / "both.mka"
    ffmpeg("-i", first, "-i", second, "-map", "0:a", "-map", "1:a", "-c:a", "flac", both)
    got = build.decode(build.bundled(PLUGIN), both, tmp_path / "got.wav")
    assert (got.channels, got.rate, got.bits) == (2, 48000, 24)
    assert got.data == read_wav(first).data


def dsf_file(path, seconds=0.2, rate=2822400):
    """A stereo DSF file: a first-order sigma-delta modulation of a 1 kHz
    sine on the left and a 500 Hz one on the right (ffmpeg writes no DSD)."""
    bits = int(rate * seconds)
    bits -= bits % 8
    block = 4096
    channels = []
    for freq in (1000.0, 500.0):
        acc = 0.0
        out = bytearray()
        byte = 0
        for n in range(bits):
            x = 0.5 * math.sin(2 * math.pi * freq * n / rate)
            bit = 1 if acc + x >= 0 else 0
            acc += x - (1.0 if bit else -1.0)
            byte |= bit << (n % 8)  # least significant bit first
            if n % 8 == 7:
                out.append(byte)
                byte = 0
        out += bytes(-len(out) % block)  # the last block is padded with zeros
        channels.append(bytes(out))
    data = b"".join(channels[c][i:i + block] for i in range(0, len(channels[0]), block) for c in range(2))
    fmt = struct.pack("<4sQIIIIIIQI4x", b"fmt ", 52, 1, 0, 2, 2, rate, 1, bits, block)
    data_chunk = struct.pack("<4sQ", b"data", 12 + len(data)) + data
    total = 28 + len(fmt) + len(data_chunk)
    path.write_bytes(struct.pack("<4sQQQ", b"DSD ", 28, total, 0) + fmt + data_chunk)
    return path


@pytest.mark.parametrize("want_float", [False, True], ids=["int", "float"])
def test_dsd_becomes_pcm_at_an_eighth_of_its_rate(build, tmp_path, want_float):
    dsf = dsf_file(tmp_path / "tone.dsf")
    ref = reference(dsf, tmp_path / "ref.wav", want_float)
    got = build.decode(build.bundled(PLUGIN), dsf, tmp_path / "got.wav", want_float=want_float)
    assert (got.channels, got.rate, got.bits) == (2, 2822400 // 8, 32 if want_float else 16)
    expected = clamped(ref.samples()) if want_float else ref.samples()
    assert max_error(got.samples(), expected) == 0
    # The 1 kHz tone on the left, the 500 Hz one on the right, each far above
    # the other channel's tone in it.
    samples = got.samples()

    def level(channel, freq):
        x = samples[channel::2]
        w = 2 * math.pi * freq / got.rate
        return math.hypot(sum(v * math.cos(w * n) for n, v in enumerate(x)),
                          sum(v * math.sin(w * n) for n, v in enumerate(x)))
    assert level(0, 1000) > 20 * level(0, 500)
    assert level(1, 500) > 20 * level(1, 1000)


def test_non_ascii_file_name(build, tmp_path):
    src = source(tmp_path / "src.wav", 44100, 2, 16)
    named = tmp_path / "Grüße-テスト-\U0001F3B5.m4a"
    ffmpeg("-i", src, "-c:a", "alac", named)
    out = tmp_path / "出力.wav"
    status, err = build.run_kadex(named, out)
    assert status == 0, err
    assert chosen(PLUGIN + build.library_suffix) in err
    assert read_wav(out).data == read_wav(src).data


def test_file_name_that_reads_like_a_protocol(build, tmp_path):
    """A colon can't stand in a Windows file name; on Linux "a:b.m4a" is a
    plain file, not a protocol named "a"."""
    if build.windows:
        pytest.skip("no colon in a Windows file name")
    src = source(tmp_path / "src.wav", 44100, 2, 16)
    (tmp_path / "pipe").mkdir()
    named = tmp_path / "pipe" / "pipe:0.m4a"
    ffmpeg("-i", src, "-c:a", "alac", named)
    got = build.decode(build.bundled(PLUGIN), named, tmp_path / "got.wav")
    assert got.data == read_wav(src).data


# ---- which plugin serves what ----

# (extension, lossless encoder): the extensions 30-ffmpeg serves in the full
# folder of either target, ahead of 10-sndfile natively, though libsndfile
# reads most of these too. FLAC goes to its reference library.
SERVING = [
    (".flac", encoder("-c:a", "flac"), "06-flac"),
    (".wav", encoder("-c:a", "pcm_s16le"), PLUGIN),
    (".wave", encoder("-c:a", "pcm_s16le", "-f", "wav"), PLUGIN),
    (".rf64", encoder("-c:a", "pcm_s16le", "-rf64", "always", "-f", "wav"), PLUGIN),
    (".caf", encoder("-c:a", "pcm_s16le"), PLUGIN),
    (".aiff", encoder("-c:a", "pcm_s16be"), PLUGIN),
    (".w64", encoder("-c:a", "pcm_s16le"), PLUGIN),
    (".au", encoder("-c:a", "pcm_s16be"), PLUGIN),
    (".voc", encoder("-c:a", "pcm_s16le"), PLUGIN),
    (".pvf", sox_to("pvf"), PLUGIN),
    (".m4a", encoder("-c:a", "alac"), PLUGIN),
    # ".wv" is a substring of Psion's ".wve", which 10-sndfile therefore
    # never listed; the WavPack plugin comes first.
    (".wv", wavpack(), "08-wavpack"),
    (".tta", encoder("-c:a", "tta"), PLUGIN),
    (".mka", encoder("-c:a", "flac"), PLUGIN),
    # Names of the containers it reads that people use too.
    (".m4v", encoder("-c:a", "alac", "-f", "mp4"), PLUGIN),
    (".m4r", encoder("-c:a", "alac", "-f", "ipod"), PLUGIN),
    (".ogv", encoder("-c:a", "flac", "-f", "ogg"), PLUGIN),
]


@pytest.mark.parametrize("ext, encode, plugin", SERVING, ids=[row[0][1:] for row in SERVING])
def test_which_plugin_serves_each_extension(build, tmp_path, ext, encode, plugin):
    src = source(tmp_path / "src.wav", 44100, 2, 16)
    encoded = tmp_path / f"in{ext.upper()}"  # any case
    encode(src, encoded)
    status, err = build.run_kadex(encoded, tmp_path / "out.wav")
    assert status == 0, err
    assert chosen(plugin + build.library_suffix) in err, err
    assert read_wav(tmp_path / "out.wav").data == read_wav(src).data


# The same for containers that hold lossy codecs only: (extension, encoder,
# the LOSSY row whose Windows allowance holds for the codec).
SERVING_LOSSY = [
    (".f4v", encoder("-c:a", "aac", "-f", "f4v"), "aac-m4a"),
    (".weba", encoder("-c:a", "libopus", "-f", "webm"), "opus-in-matroska"),
    (".mpa", encoder("-c:a", "mp2", "-f", "mp2"), "mp2"),
]


@pytest.mark.parametrize("ext, encode, row", SERVING_LOSSY, ids=[row[0][1:] for row in SERVING_LOSSY])
def test_which_plugin_serves_each_lossy_extension(build, tmp_path, ext, encode, row):
    src = source(tmp_path / "src.wav", 48000, 2, 16)
    encoded = tmp_path / f"in{ext}"
    encode(src, encoded)
    status, err = build.run_kadex(encoded, tmp_path / "out.wav")
    assert status == 0, err
    assert chosen(PLUGIN + build.library_suffix) in err, err
    got, ref = read_wav(tmp_path / "out.wav"), reference(encoded, tmp_path / "ref.wav", False)
    assert got.frames == ref.frames
    assert max_error(got.samples(), ref.samples()) <= (LOSSY[row][3][0] if build.windows else 0)


def test_loads_only_system_libraries(build):
    """Natively: the C library and libm alone, and one exported symbol.
    On Windows: system DLLs alone."""
    plugin = build.bundled(PLUGIN)
    if build.windows:
        dump = run_tool(build.target.cross_tool("objdump"), "-p", plugin).stdout.decode()
        imports = {l.split(":", 1)[1].strip().lower() for l in dump.splitlines() if "DLL Name:" in l}
        system = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "bcrypt.dll", "ole32.dll",
                  "shell32.dll", "ws2_32.dll", "psapi.dll"}
        assert imports and imports <= system, imports
        return
    def needed(binary):
        dynamic = run_tool("readelf", "-d", "-W", binary).stdout.decode()
        return {l.split("[", 1)[1].rstrip("]") for l in dynamic.splitlines() if "(NEEDED)" in l}
    # The sanitizer build's runtimes, which its kadex needs too.
    sanitizers = {n for n in needed(build.executable) if n.startswith(("libasan.", "libubsan."))}
    assert needed(plugin) <= {"libc.so.6", "libm.so.6"} | sanitizers, needed(plugin)
    symbols = run_tool("readelf", "--dyn-syms", "-W", plugin).stdout.decode().splitlines()
    defined = {l.split()[7] for l in symbols if len(l.split()) >= 8 and l.split()[6] != "UND" and l.split()[3] != "SECTION"
               and l.split()[7] != "Name"}
    assert defined == {"ZorvikModules"}, defined


# ---- what must not become a WAV ----

def cat_files(out, *parts):
    out.write_bytes(b"".join(p.read_bytes() for p in parts))
    return out


def assert_failed_cleanly(run, path, out, message):
    status, err = run(path, out)
    assert status == 2, err
    assert err.endswith(message + TRAILER), err[-200:]
    others = [m for m in (OPEN_FAILED, PLUGIN_FAULT, WRITE_FAILED.strip()) if m != message and m in err]
    assert not others, err[-200:]
    assert not out.exists()


def oggenc(src, out):
    run_tool("oggenc", "-Q", "-o", out, src)


# (extension, encoder, the second part's rate and channels; the first is
# 44.1 kHz stereo)
CHANGES = {
    "aac-rate": (".aac", encoder("-c:a", "aac"), (22050, 2)),
    "aac-channels": (".aac", encoder("-c:a", "aac"), (44100, 1)),
    "mp3-rate": (".mp3", lame, (32000, 2)),
    "vorbis-chain-channels": (".ogg", oggenc, (44100, 1)),
}


@pytest.mark.parametrize("row", CHANGES)
def test_stream_that_changes_format_is_a_fault(alone, tmp_path, row):
    """Two files of different formats one after the other, as a chained or
    spliced stream has them: kadex stops with the plugin fault and keeps no
    WAV that would lie about the second part."""
    ext, encode, (rate, channels) = CHANGES[row]
    parts = []
    for name, (r, c) in (("a", (44100, 2)), ("b", (rate, channels))):
        encode(source(tmp_path / f"{name}.wav", r, c, 16, seconds=1), tmp_path / f"{name}{ext}")
        parts.append(tmp_path / f"{name}{ext}")
    joined = cat_files(tmp_path / f"joined{ext}", *parts)
    assert_failed_cleanly(alone, joined, tmp_path / "out.wav", PLUGIN_FAULT)
    # Each part alone converts.
    for part in parts:
        status, err = alone(part, tmp_path / "part.wav")
        assert status == 0, err


# Formats whose container states the stream's length (the MP4 index ahead
# of the samples, where a streaming tool puts it).
FASTSTART = ("-movflags", "+faststart")
DAMAGEABLE = {
    "alac-m4a": ((44100, 2, 16, "signed-integer"), ".m4a", encoder("-c:a", "alac", *FASTSTART)),
    "aac-m4a": ((44100, 2, 16, "signed-integer"), ".m4a", encoder("-c:a", "aac", *FASTSTART)),
    "flac-in-mp4": ((44100, 2, 16, "signed-integer"), ".mp4", encoder("-c:a", "flac", "-strict", "-2", *FASTSTART)),
    "wavpack": ((44100, 2, 16, "signed-integer"), ".wv", wavpack()),
    "tta": ((44100, 2, 24, "signed-integer"), ".tta", encoder("-c:a", "tta")),
    "wma": ((44100, 2, 16, "signed-integer"), ".wma", encoder("-c:a", "wmav2")),
    "ac3-in-caf": ((48000, 2, 16, "signed-integer"), ".caf", encoder("-c:a", "ac3")),
    "pcm-caf": ((44100, 2, 24, "signed-integer"), ".caf", encoder("-c:a", "pcm_s24le")),
    "pcm-aiff": ((44100, 2, 16, "signed-integer"), ".aiff", encoder("-c:a", "pcm_s16be")),
    "pcm-wav": ((44100, 2, 16, "signed-integer"), ".wav", encoder("-c:a", "pcm_s16le")),
    "pcm-24-wav": ((48000, 2, 24, "signed-integer"), ".wav", encoder("-c:a", "pcm_s24le")),
}
# Where the file's index comes after the samples (ffmpeg's default for MP4,
# and the packet table of a CAF file), a cut file has none: nothing opens.
NO_INDEX_WHEN_CUT = {
    "alac-m4a": ((44100, 2, 16, "signed-integer"), ".m4a", encoder("-c:a", "alac")),
    "ac3-in-caf": ((48000, 2, 16, "signed-integer"), ".caf", encoder("-c:a", "ac3")),
    "alac-in-caf": ((44100, 2, 16, "signed-integer"), ".caf", encoder("-c:a", "alac")),
}


def whole_and_cut(tmp_path, table, row, cut, seconds=4):
    """An encoded file of a few seconds (TTA's frames last a second), and
    the same cut at the fraction `cut` of its bytes."""
    (rate, channels, bits, encoding), ext, encode = table[row]
    src = source(tmp_path / "src.wav", rate, channels, bits, seconds=seconds, encoding=encoding)
    whole = tmp_path / f"whole{ext}"
    encode(src, whole)
    data = whole.read_bytes()
    cut_file = tmp_path / f"cut{ext}"
    cut_file.write_bytes(data[:int(len(data) * cut)])
    return whole, cut_file


@pytest.mark.parametrize("cut", [0.5, 0.95])
@pytest.mark.parametrize("row", [r for r in DAMAGEABLE if r != "ac3-in-caf"])
def test_cut_file_is_a_fault(alone, tmp_path, row, cut):
    whole, cut_file = whole_and_cut(tmp_path, DAMAGEABLE, row, cut)
    status, err = alone(whole, tmp_path / "converted.wav")
    assert status == 0, err
    assert_failed_cleanly(alone, cut_file, tmp_path / "out.wav", PLUGIN_FAULT)


@pytest.mark.parametrize("sizes", [0, 0xFFFFFFFF], ids=["zero", "all-ones"])
def test_wav_without_its_sizes_converts_whole(alone, tmp_path, sizes):
    """A WAV written to a pipe states no length: it ends where the file
    does, even at a partial read, and that is no fault."""
    src = source(tmp_path / "src.wav", 44100, 2, 16, seconds=2.3)
    data = read_wav(src).data
    (tmp_path / "streamed.wav").write_bytes(header(PCM16_STEREO, sizes, riff_size=sizes) + data)
    status, err = alone(tmp_path / "streamed.wav", tmp_path / "out.wav")
    assert status == 0, err
    assert read_wav(tmp_path / "out.wav").data == data


@pytest.mark.parametrize("row", NO_INDEX_WHEN_CUT)
def test_cut_file_without_its_index_is_refused(alone, tmp_path, row):
    _, cut_file = whole_and_cut(tmp_path, NO_INDEX_WHEN_CUT, row, 0.9)
    assert_failed_cleanly(alone, cut_file, tmp_path / "out.wav", OPEN_FAILED)


# Formats with a checksum on every frame: damage in the middle is found.
CHECKSUMMED = {
    "wavpack": ((44100, 2, 16, "signed-integer"), ".wv", wavpack()),
    "tta": ((44100, 2, 16, "signed-integer"), ".tta", encoder("-c:a", "tta")),
    "ac3": ((48000, 2, 16, "signed-integer"), ".ac3", encoder("-c:a", "ac3")),
    "flac-in-matroska": ((44100, 2, 16, "signed-integer"), ".mka", encoder("-c:a", "flac")),
}


# A stream of a minute or more decodes on several threads where the codec
# allows it: the same samples as on one thread, and a fault still ends the
# run in mid-stream. (id: source, extension, encoder, whether its frames
# carry a checksum, so that damage shows)
THREADED = {
    "flac": ((44100, 2, 16, "signed-integer"), ".flac", encoder("-c:a", "flac"), True),
    "alac-m4a": ((44100, 2, 16, "signed-integer"), ".m4a", encoder("-c:a", "alac", *FASTSTART), False),
    "wavpack": ((44100, 2, 16, "signed-integer"), ".wv", wavpack(), True),
}


@pytest.mark.parametrize("row", THREADED)
def test_long_stream_decodes_on_threads_as_on_one(build, alone, tmp_path, row):
    (rate, channels, bits, encoding), ext, encode, checksummed = THREADED[row]
    src = source(tmp_path / "src.wav", rate, channels, bits, seconds=61, encoding=encoding)
    whole = tmp_path / f"whole{ext}"
    encode(src, whole)
    got = build.decode(build.bundled(PLUGIN), whole, tmp_path / "got.wav")
    assert got.frames == read_wav(src).frames
    assert got.data == read_wav(src).data
    data = whole.read_bytes()
    cut = tmp_path / f"cut{ext}"
    cut.write_bytes(data[:len(data) // 2])
    assert_failed_cleanly(alone, cut, tmp_path / "out.wav", PLUGIN_FAULT)
    if checksummed:
        damaged = bytearray(data)
        rng = random.Random(5)
        for k in range(len(data) // 2, len(data) // 2 + 200):
            damaged[k] = rng.randrange(256)
        path = tmp_path / f"damaged{ext}"
        path.write_bytes(bytes(damaged))
        assert_failed_cleanly(alone, path, tmp_path / "out.wav", PLUGIN_FAULT)


@pytest.mark.parametrize("row", CHECKSUMMED)
def test_damage_in_the_middle_is_a_fault(alone, tmp_path, row):
    (rate, channels, bits, encoding), ext, encode = CHECKSUMMED[row]
    src = source(tmp_path / "src.wav", rate, channels, bits, seconds=4, encoding=encoding)
    whole = tmp_path / f"whole{ext}"
    encode(src, whole)
    damaged = bytearray(whole.read_bytes())
    rng = random.Random(3)
    middle = len(damaged) // 2
    for k in range(middle, middle + 200):
        damaged[k] = rng.randrange(256)
    path = tmp_path / f"damaged{ext}"
    path.write_bytes(bytes(damaged))
    assert_failed_cleanly(alone, path, tmp_path / "out.wav", PLUGIN_FAULT)


def test_files_it_cannot_read_are_refused(build, alone, tmp_path):
    src = source(tmp_path / "src.wav", 44100, 2, 16)
    ffmpeg("-i", src, "-c:a", "alac", tmp_path / "good.m4a")
    good = (tmp_path / "good.m4a").read_bytes()
    rng = random.Random(7)
    inputs = {
        "empty.m4a": b"",
        "text.wv": b"not audio at all\n" * 200,
        "zeros.ape": bytes(8192),
        "random.tta": bytes(rng.randrange(256) for _ in range(8192)),
        "header-only.m4a": good[:64],
        "video-only.mp4": None,
    }
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v", "mpeg4", tmp_path / "video-only.mp4")
    for name, content in inputs.items():
        if content is not None:
            (tmp_path / name).write_bytes(content)
        c = build.check(build.bundled(PLUGIN), tmp_path / name)
        assert c.status == 3, f"{name}: exit {c.status}\n{c.out}{c.err}"
        assert_failed_cleanly(alone, tmp_path / name, tmp_path / "out.wav", OPEN_FAILED)


@pytest.mark.parametrize("row", ["aac-m4a", "wma", "ac3-in-caf", "alac-m4a"])
def test_damaged_files_never_break_the_protocol(build, alone, tmp_path, row):
    """Damage a codec has no checksum for may decode to noise: then the run
    converts whole or fails once, and the plugin keeps to the interface
    either way (the checker also catches anything printed)."""
    (rate, channels, bits, encoding), ext, encode = DAMAGEABLE[row]
    src = source(tmp_path / "src.wav", rate, channels, bits, encoding=encoding)
    whole = tmp_path / f"whole{ext}"
    encode(src, whole)
    data = whole.read_bytes()
    rng = random.Random(11)
    for i, at in enumerate((len(data) // 4, len(data) // 2, 40)):
        damaged = bytearray(data)
        for k in range(at, min(at + 300, len(data))):
            damaged[k] = rng.randrange(256)
        path = tmp_path / f"damaged-{i}{ext}"
        path.write_bytes(bytes(damaged))
        c = build.check(build.bundled(PLUGIN), path)
        # The checker exits 4 on a fault the plugin reports.
        assert c.status in (0, 3, 4) and not c.breaches(), c.out
        out = tmp_path / f"damaged-{i}.wav"
        status, err = alone(path, out)
        if status == 0:
            assert err.endswith(DONE), err[-200:]
            assert read_wav(out).channels == channels
        else:
            assert status == 2 and err.endswith(TRAILER), err[-200:]
            assert sum(m in err for m in (OPEN_FAILED, PLUGIN_FAULT)) == 1, err[-200:]
            assert not out.exists()


# ---- what the libraries may hold ----

def bounds(build, *args):
    r = build.run(build.built("tests", "decoders", "ffmpeg_bounds" + build.target.executable_suffix), *args)
    assert r.status == 0, r.stderr
    return [int(v) for v in r.stdout.split()]


# A block's header is at most 64 bytes: these sizes fit the same count
# whatever it is.
@pytest.mark.parametrize("bound, size", [(8 << 20, 1 << 20), (64 << 20, 3 << 20), (1 << 20, 1 << 20)])
def test_what_all_blocks_hold_is_bounded(build, bound, size):
    fitted, refilled, grew_past, kept, regrown, failures = bounds(build, "held", bound, size)
    assert fitted == bound // (size + 64)
    if fitted:
        # Room given back is room again; a block may not grow past the
        # bound, and keeps its bytes when refused. Each refusal is counted.
        assert (refilled, grew_past, kept, regrown, failures) == (1, 0, 1, 1, 2)
    else:
        assert failures == 1


@pytest.mark.parametrize("count", [1000, 1024, 1025, 50000])
def test_a_dictionary_keeps_at_most_1024_entries(build, count):
    kept, removed, set_again = bounds(build, "dict", count)
    assert kept == min(count, 1024)
    assert removed and set_again


def atom(kind, *parts):
    body = b"".join(parts)
    return struct.pack(">I4s", 8 + len(body), kind) + body


def full_atom(kind, *parts):
    return atom(kind, bytes(4), *parts)


def pcm_tracks_mov(path, counts):
    """A QuickTime file of 16-bit mono PCM tracks, each declaring the count
    of samples given, all in one chunk over the same 64 bytes of data:
    opening it indexes every sample, 24 bytes each."""
    ftyp = atom(b"ftyp", b"qt  ", bytes(4), b"qt  ")
    mdat = atom(b"mdat", bytes(64))
    matrix = struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)
    traks = []
    for t, samples in enumerate(counts):
        sound = struct.pack(">6xH", 1) + struct.pack(">8xHHHHI", 1, 16, 0, 0, 44100 << 16)
        stbl = atom(b"stbl",
                    full_atom(b"stsd", struct.pack(">I", 1), atom(b"sowt", sound)),
                    # Two ticks a sample: each gets an index entry of its own.
                    full_atom(b"stts", struct.pack(">III", 1, samples, 2)),
                    full_atom(b"stsc", struct.pack(">IIII", 1, 1, samples, 1)),
                    full_atom(b"stsz", struct.pack(">II", 2, samples)),
                    full_atom(b"stco", struct.pack(">II", 1, len(ftyp) + 8)))
        dinf = atom(b"dinf", full_atom(b"dref", struct.pack(">I", 1), atom(b"alis", struct.pack(">I", 1))))
        minf = atom(b"minf", full_atom(b"smhd", bytes(4)), dinf, stbl)
        hdlr = full_atom(b"hdlr", b"mhlr", b"soun", bytes(13))
        mdhd = full_atom(b"mdhd", struct.pack(">IIIIHH", 0, 0, 88200, samples * 2, 0, 0))
        tkhd = atom(b"tkhd", struct.pack(">I", 0xF), struct.pack(">IIIII", 0, 0, t + 1, 0, samples * 2), bytes(8),
                    struct.pack(">HHHH", 0, 0, 0x100, 0), matrix, bytes(8))
        traks.append(atom(b"trak", tkhd, atom(b"mdia", mdhd, hdlr, minf)))
    longest = max(counts) * 2
    mvhd = full_atom(b"mvhd", struct.pack(">IIII", 0, 0, 88200, longest), struct.pack(">IH", 0x10000, 0x100),
                     bytes(10), matrix, bytes(24), struct.pack(">I", len(counts) + 1))
    path.write_bytes(ftyp + mdat + atom(b"moov", mvhd, *traks))
    return path


HUGE = 11_000_000  # 264 MB of index a track
# (case, samples of each track, whether it converts): the first track is
# the one converted; 32 samples are the 64 bytes of data there are.
INDEXES = [
    ("one small track", [32], True),
    ("a small track and one huge", [32, HUGE], True),
    ("a small track and 15 huge", [32] + [HUGE] * 15, False),
    ("16 huge tracks", [HUGE] * 16, False),
]


@pytest.mark.parametrize("counts, converts", [c[1:] for c in INDEXES], ids=[c[0] for c in INDEXES])
def test_what_the_indexes_may_hold(alone, tmp_path, counts, converts):
    """Under 512 MiB in all the tracks' indexes are built; past it the file
    is refused at Open, whatever the first track holds: a few kilobytes that
    would need 4 GB."""
    path = pcm_tracks_mov(tmp_path / "tracks.mov", counts)
    assert path.stat().st_size < 12_000
    out = tmp_path / "out.wav"
    if converts:
        status, err = alone(path, out)
        assert status == 0 and err.endswith(DONE), err[-200:]
        wav = read_wav(out)
        assert (wav.channels, wav.bits, wav.data) == (1, 16, bytes(64))
    else:
        assert_failed_cleanly(alone, path, out, OPEN_FAILED)


def ebml(element, body):
    # Every size in 8 bytes: 0x01 and 56 bits.
    return element + (len(body) | 1 << 56).to_bytes(8, "big") + body


def ebml_uint(element, value):
    return ebml(element, value.to_bytes(8, "big"))


def with_flac_comments(src, out, count):
    """src encoded as FLAC with a comment block of `count` distinct keys."""
    flac = out.with_suffix(".flac")
    run_tool("flac", "-s", "-f", "-o", flac, src)
    data = flac.read_bytes()
    # The block goes right after STREAMINFO (34 bytes), and is the last one
    # when STREAMINFO was.
    assert data[:4] == b"fLaC" and data[4] & 0x7F == 0
    comments = struct.pack("<I", 4) + b"test" + struct.pack("<I", count)
    comments += b"".join(struct.pack("<I", 10) + b"K%07d=v" % k for k in range(count))
    out.write_bytes(b"fLaC" + b"\0" + data[5:42] + bytes([4 | data[4] & 0x80]) + len(comments).to_bytes(3, "big") +
                    comments + data[42:])


def with_matroska_tags(src, out, count):
    """src's 16-bit PCM in Matroska with `count` distinct tags."""
    wav = read_wav(src)
    rate, channels, pcm = wav.rate, wav.channels, wav.data
    head = ebml(b"\x1a\x45\xdf\xa3", ebml(b"\x42\x82", b"matroska") + ebml_uint(b"\x42\x87", 4) +
                ebml_uint(b"\x42\x85", 2))
    info = ebml(b"\x15\x49\xa9\x66", ebml_uint(b"\x2a\xd7\xb1", 1_000_000))
    audio = ebml(b"\xe1", ebml(b"\xb5", struct.pack(">d", rate)) + ebml_uint(b"\x9f", channels) +
                 ebml_uint(b"\x62\x64", 16))
    track = ebml(b"\xae", ebml_uint(b"\xd7", 1) + ebml_uint(b"\x73\xc5", 1) + ebml_uint(b"\x83", 2) +
                 ebml(b"\x86", b"A_PCM/INT/LIT") + audio)
    simple = b"".join(ebml(b"\x67\xc8", ebml(b"\x45\xa3", b"K%07d" % k) + ebml(b"\x44\x87", b"v"))
                      for k in range(count))
    tags = ebml(b"\x12\x54\xc3\x67", ebml(b"\x73\x73", ebml(b"\x63\xc0", b"") + simple))
    frame, per_block = 2 * channels, 4096
    blocks = b"".join(ebml(b"\xa3", b"\x81" + struct.pack(">hB", at // frame * 1000 // rate, 0x80) +
                           pcm[at:at + per_block * frame])
                      for at in range(0, len(pcm), per_block * frame))
    cluster = ebml(b"\x1f\x43\xb6\x75", ebml_uint(b"\xe7", 0) + blocks)
    out.write_bytes(head + ebml(b"\x18\x53\x80\x67", info + ebml(b"\x16\x54\xae\x6b", track) + tags + cluster))


@pytest.mark.parametrize("make, ext", [(with_flac_comments, ".m4a"), (with_matroska_tags, ".mka")],
                         ids=["flac-comments", "matroska-tags"])
@pytest.mark.parametrize("count", [1025, 30000])
def test_file_with_many_tags_converts_whole(alone, tmp_path, make, ext, count):
    """Tags past the dictionary's bound are dropped unread; the samples are
    all there. (The FLAC file is named .m4a: FFmpeg's libraries tell it by
    its content.)"""
    src = source(tmp_path / "src.wav", 44100, 2, 16, seconds=1)
    path = tmp_path / f"tagged{ext}"
    make(src, path, count)
    out = tmp_path / "out.wav"
    status, err = alone(path, out)
    assert status == 0 and err.endswith(DONE), err[-200:]
    assert read_wav(out).data == read_wav(src).data
