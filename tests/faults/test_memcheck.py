"""Representative native runs under valgrind's memcheck: no invalid access,
no use of uninitialised memory, and nothing lost (definitely, indirectly or
possibly). What stays reachable at exit is allowed: kadex holds one locale
object for the life of the process."""

import os
import shutil
import stat
import subprocess

import pytest

from harness import fill_script

MEMCHECK = ["valgrind", "--error-exitcode=99", "--leak-check=full",
            "--errors-for-leak-kinds=definite,indirect,possible", "--track-origins=yes", "--quiet"]


@pytest.fixture
def memcheck(kx):
    if kx.windows:
        pytest.skip("memcheck runs over the native executable")
    if kx.build.sanitized:
        pytest.skip("this build checks memory with AddressSanitizer; valgrind can't run over it")
    if shutil.which("valgrind") is None:
        pytest.fail("valgrind is missing (Debian package valgrind)")

    def run(*args, expect, stdout=subprocess.PIPE):
        done = subprocess.run(MEMCHECK + kx.command(*args), cwd=kx.root, env=kx.environment(),
                              stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE, timeout=300)
        text = done.stderr.decode("utf-8", "replace")
        # Quiet, valgrind writes only what it found, on lines "==PID== ...".
        report = [line for line in text.splitlines() if line.startswith("==")]
        assert done.returncode != 99 and not report, "\n".join(report)
        assert done.returncode == expect, text
        return done
    return run


def _tone(kx, *encoder):
    """A fifth of a second of stereo tone, through `encoder` (whose last
    argument is the WAV to read)."""
    wav = kx.root / "tone.wav"
    subprocess.run(["sox", "-R", "-n", "-r", "8000", "-c", "2", "-b", "16", str(wav), "synth", "0.2", "sine", "440"],
                   check=True)
    subprocess.run([*encoder, str(wav)], check=True)


def _host_buffer(kx):
    kx.add_plugin("a")
    kx.script("in.fix", fill_script([4000, 4000, 10]))


def _float_blocks_to_stdout(kx):
    kx.add_plugin("a")
    kx.script("in.fix", "buffer 0\nformat 2 ask 44100\nblock f32 1.5 -2 0.5 inf nan\nblock hex 0102\n")


def _open_fails(kx):
    kx.add_plugin("a")
    kx.script("in.fix", "fail\n")


def _plugin_fault(kx):
    kx.add_plugin("a")
    kx.script("in.fix", "buffer 8\nblock hex 0102\nblock count 9\n")


def _write_fails(kx):
    _host_buffer(kx)
    os.mknod(kx.root / "full", 0o666 | stat.S_IFCHR, os.makedev(1, 7))


def _listing(kx):
    kx.add_plugin("a", extensions="*.fix;*.FIX")
    kx.add_plugin("b")
    (kx.plugin_dir / "b.ini").write_text("entry=0\n")
    (kx.plugin_dir / "c.so").write_bytes(b"not a library")
    (kx.plugin_dir / "d.so").mkdir()


def _no_plugin(kx):
    kx.script("in.xyz", "")


def _vorbis(kx):
    shutil.copy2(kx.built("plugin", next(n for n in kx.decoder_names() if "vorbis" in n)), kx.plugin_dir)
    _tone(kx, "oggenc", "-Q", "-o", str(kx.root / "tone.ogg"))


def _sndfile(kx):
    shutil.copy2(kx.built("plugin", next(n for n in kx.decoder_names() if "sndfile" in n)), kx.plugin_dir)
    _tone(kx, "true")
    subprocess.run(["sox", str(kx.root / "tone.wav"), "-b", "24", str(kx.root / "tone.paf")], check=True)


def _mpg123(kx):
    shutil.copy2(kx.built("plugin", next(n for n in kx.decoder_names() if "mpg123" in n)), kx.plugin_dir)
    _tone(kx, "lame", "--silent")  # writes tone.mp3 beside tone.wav


def _decoder(kx, part):
    shutil.copy2(kx.built("plugin", next(n for n in kx.decoder_names() if part in n)), kx.plugin_dir)


def _flac(kx):
    _decoder(kx, "flac")
    _tone(kx, "flac", "-s", "-o", str(kx.root / "tone.flac"))


def _flac_cut(kx):
    _flac(kx)
    data = (kx.root / "tone.flac").read_bytes()
    (kx.root / "tone.flac").write_bytes(data[:len(data) * 2 // 3])


def _long_flac(kx, damaged=False):
    """A minute at 8 kHz, ten runs of frames: 06-flac decodes it on several
    threads; damaged in its middle, they hand it over to one thread."""
    _decoder(kx, "flac")
    wav = kx.root / "long.wav"
    subprocess.run(["sox", "-R", "-n", "-r", "8000", "-c", "2", "-b", "16", str(wav), "synth", "60", "sine", "440",
                    "synth", "60", "brownnoise", "mix", "gain", "-6"], check=True)
    subprocess.run(["flac", "-s", "-o", str(kx.root / "long.flac"), str(wav)], check=True)
    if damaged:
        data = bytearray((kx.root / "long.flac").read_bytes())
        data[len(data) // 2] ^= 0x55
        (kx.root / "long.flac").write_bytes(data)


def _ogg_vorbis(kx):
    _decoder(kx, "ogg")
    _tone(kx, "oggenc", "-Q", "-o", str(kx.root / "tone.ogg"))


def _ogg_opus_chained(kx):
    _decoder(kx, "ogg")
    _tone(kx, "true")
    for serial, name in ((1, "a.opus"), (2, "b.opus")):
        subprocess.run(["opusenc", "--quiet", "--serial", str(serial), str(kx.root / "tone.wav"), str(kx.root / name)],
                       check=True)
    (kx.root / "tone.opus").write_bytes((kx.root / "a.opus").read_bytes() + (kx.root / "b.opus").read_bytes())


def _ogg_flac(kx):
    _decoder(kx, "ogg")
    _tone(kx, "flac", "-s", "--ogg", "-o", str(kx.root / "tone.oga"))


def _ogg_speex(kx):
    _decoder(kx, "ogg")
    _tone(kx, "true")
    subprocess.run(["speexenc", "--quiet", "--stereo", str(kx.root / "tone.wav"), str(kx.root / "tone.spx")],
                   check=True)


def _ogg_opus_family_255(kx):
    _decoder(kx, "ogg")
    _tone(kx, "true")
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", str(kx.root / "tone.wav"), "-c:a", "libopus",
                    "-mapping_family", "255", str(kx.root / "tone.opus")], check=True)


def _ogg_vorbis_twice(kx):
    _ogg_vorbis(kx)
    (kx.root / "tone.ogg").write_bytes((kx.root / "tone.ogg").read_bytes() * 2)


def _ogg_hole(kx):
    _ogg_vorbis(kx)
    data = bytearray((kx.root / "tone.ogg").read_bytes())
    for k in range(len(data) // 2, len(data) // 2 + 100):
        data[k] ^= 0x55
    (kx.root / "tone.ogg").write_bytes(bytes(data))

def _ffmpeg(kx, cut=False):
    shutil.copy2(kx.built("plugin", next(n for n in kx.decoder_names() if "ffmpeg" in n)), kx.plugin_dir)
    wav = kx.root / "tone.wav"
    subprocess.run(["sox", "-R", "-n", "-r", "8000", "-c", "2", "-b", "16", str(wav), "synth", "1", "sine", "440"],
                   check=True)
    m4a = kx.root / "tone.m4a"
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", str(wav), "-c:a", "aac", "-movflags", "+faststart",
                    str(m4a)], check=True)
    if cut:
        m4a.write_bytes(m4a.read_bytes()[:m4a.stat().st_size * 2 // 3])


def _ffmpeg_voc(kx):
    """sox's VOC file, whose block size the plugin mends as it reads."""
    _decoder(kx, "ffmpeg")
    _tone(kx, "true")
    subprocess.run(["sox", str(kx.root / "tone.wav"), str(kx.root / "tone.voc")], check=True)


def _same_file(kx):
    _host_buffer(kx)
    os.link(kx.root / "in.fix", kx.root / "link.fix")


# (name, setup, arguments, exit status)
RUNS = [
    ("conversion through the host buffer", _host_buffer, ["in.fix", "out.wav"], 0),
    ("float blocks to standard output", _float_blocks_to_stdout, ["-f", "in.fix", "-"], 0),
    ("Open fails", _open_fails, ["in.fix", "out.wav"], 2),
    ("plugin breaks its length", _plugin_fault, ["in.fix", "out.wav"], 2),
    ("write fails", _write_fails, ["in.fix", "full"], 2),
    ("listing past unusable entries", _listing, [], 1),
    ("no plugin for the input", _no_plugin, ["in.xyz"], 2),
    ("output is the input", _same_file, ["in.fix", "link.fix"], 2),
    ("argument that is not UTF-8", _host_buffer, [b"\xff.fix"], 1),
    ("Ogg Vorbis through its decoder, floats", _vorbis, ["-f", "tone.ogg"], 0),
    ("24-bit PAF through libsndfile", _sndfile, ["tone.paf"], 0),
    ("MP3 through libmpg123, floats", _mpg123, ["-f", "tone.mp3"], 0),
    ("FLAC through libFLAC", _flac, ["tone.flac"], 0),
    ("FLAC cut short: the plugin's fault", _flac_cut, ["tone.flac"], 2),
    ("long FLAC on several threads, floats", _long_flac, ["-f", "long.flac"], 0),
    ("long FLAC damaged: the threads hand over, the plugin's fault", lambda kx: _long_flac(kx, damaged=True),
     ["long.flac"], 2),
    ("Vorbis through libvorbisfile, floats", _ogg_vorbis, ["-f", "tone.ogg"], 0),
    ("chained Opus through opusfile", _ogg_opus_chained, ["tone.opus"], 0),
    ("Vorbis with a hole: the plugin's fault", _ogg_hole, ["tone.ogg"], 2),
    ("the same Vorbis file twice", _ogg_vorbis_twice, ["tone.ogg"], 0),
    ("FLAC in Ogg through libFLAC", _ogg_flac, ["tone.oga"], 0),
    ("Speex through libspeex, floats", _ogg_speex, ["-f", "tone.spx"], 0),
    ("Opus in mapping 255 through libopus", _ogg_opus_family_255, ["tone.opus"], 0),
    ("AAC in MP4 through FFmpeg's libraries", _ffmpeg, ["tone.m4a"], 0),
    ("a cut MP4 file through FFmpeg's libraries, a fault", lambda kx: _ffmpeg(kx, cut=True), ["-f", "tone.m4a"], 2),
    ("sox's VOC through FFmpeg's libraries, its block size mended", _ffmpeg_voc, ["tone.voc"], 0),
]


@pytest.mark.parametrize("setup, args, status", [r[1:] for r in RUNS], ids=[r[0] for r in RUNS])
def test_memcheck(kx, memcheck, setup, args, status):
    setup(kx)
    memcheck(*args, expect=status)
