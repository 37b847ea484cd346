"""Real readers take kadex's WAV stream from a pipe and read every sample:
sox, ffmpeg, Python's wave module, and aplay writing to an ALSA file
device. The stream's header says "to the end" (0xFFFFFFFF), which each of
them follows to the end of the pipe, and kadex ends in success since the
reader took everything."""
import subprocess
import threading
import wave

import pytest

from audio import read_wav
from harness import DONE, tool

SAMPLE_FRAMES = 154350  # the bundled sample: three and a half seconds


def kadex_into(build, command, tmp_path):
    """Runs kadex on the bundled sample with its WAV stream piped into
    `command`; returns kadex's status and stderr and the reader's result."""
    sample = build.target.source_dir / "samples" / "arpeggio.ogg"
    producer = subprocess.Popen(build.target.command(build.executable, build.path(sample), "-"), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=build.target.environment(),
                                cwd=tmp_path)
    errors = []
    drain = threading.Thread(target=lambda: errors.append(producer.stderr.read()))
    drain.start()
    reader = command(producer.stdout)
    producer.stdout.close()
    status = producer.wait(timeout=120)
    drain.join(timeout=120)
    return status, build.target.text(errors[0]), reader


def run_reader(*args):
    def start(stdin):
        return subprocess.run([tool(args[0]), *map(str, args[1:])], stdin=stdin, capture_output=True, timeout=120)
    return start


def python_wave(stdin):
    with wave.open(stdin, "rb") as w:
        frames = 0
        while chunk := w.readframes(4096):
            frames += len(chunk) // w.getsampwidth() // w.getnchannels()
        return frames, w.getnchannels(), w.getframerate()


@pytest.fixture(scope="module")
def direct(build, tmp_path_factory):
    """The sample as the serving plugin delivers it, through the checker."""
    plugin = build.bundled("07-ogg")
    wav = tmp_path_factory.mktemp("direct") / "direct.wav"
    return build.decode(plugin, build.target.source_dir / "samples" / "arpeggio.ogg", wav)


# (reader, how the test reads what it made)
READERS = {
    "sox": lambda out: run_reader("sox", "-t", "wav", "-", out),
    "ffmpeg": lambda out: run_reader("ffmpeg", "-v", "error", "-y", "-f", "wav", "-i", "pipe:0", "-c:a", "pcm_s16le",
                                     "-f", "wav", out),
}


@pytest.mark.parametrize("reader", READERS)
def test_converter_reads_the_whole_stream(build, tmp_path, direct, reader):
    out = tmp_path / "out.wav"
    status, err, result = kadex_into(build, READERS[reader](out), tmp_path)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    assert status == 0 and err.endswith(DONE), err
    got = read_wav(out)
    assert (got.channels, got.rate, got.frames) == (2, 44100, SAMPLE_FRAMES)
    assert got.data == direct.data


def test_python_wave_reads_the_whole_stream(build, tmp_path, direct):
    status, err, (frames, channels, rate) = kadex_into(build, python_wave, tmp_path)
    assert status == 0 and err.endswith(DONE), err
    assert (frames, channels, rate) == (SAMPLE_FRAMES, 2, 44100)


def test_aplay_plays_the_whole_stream_into_an_alsa_file_device(build, tmp_path, direct):
    # ALSA's "file" plugin writes what it is given to OUT, raw, and plays it
    # nowhere (the null device below it), so no sound card is needed.
    out = tmp_path / "played.raw"
    status, err, result = kadex_into(build, run_reader("aplay", "-q", "-D", f"file:'{out}',raw", "-t", "wav", "-"),
                                     tmp_path)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    assert status == 0 and err.endswith(DONE), err
    played = out.read_bytes()
    # aplay fills its last period up with silence.
    assert played[:len(direct.data)] == direct.data
    assert played[len(direct.data):] == bytes(len(played) - len(direct.data))
