"""The MIDI plugin (26-fluidsynth, native): standard MIDI files written here
(tests/midi_files.py), played through the installed FluidSynth with
Debian's General MIDI bank, held to the library's own command-line renderer
(`fluidsynth -F`, same bank, rate and default settings), 16-bit and float.
The renderer's player goes on for two seconds after the last voice has
ended (silence and the reverb's last decay), so the plugin's output is the
renderer's up to its own end, byte for byte, and that end is where the
renderer's last two seconds begin. Files that aren't MIDI, or whose
events the library can't parse, are refused at open; a track that runs
past the end of the file is a fault."""
import array
import subprocess

import pytest

import midi_files
from audio import read_wav
from harness import OPEN_FAILED, PLUGIN_FAULT, TRAILER, run_tool

PLUGIN = "26-fluidsynth"
RATE = 44100
BANK = "/usr/share/sounds/sf2/default-GM.sf2"
BLOCK = 64  # the renderer's period, in frames: where either stops
# What the renderer's player adds after the last voice, in frames.
PLAYER_END = 2 * RATE

KINDS = ["format 0", "format 1", "tempo changes", "drums", "running status", "karaoke", "long"]


def reference(path, out, want_float):
    run_tool("fluidsynth", "-ni", "-q", "-F", out, "-r", str(RATE), *(["-O", "float"] if want_float else []),
             BANK, path)
    return read_wav(out)


def song_path(tmp_path, kind, extension=".mid"):
    path = tmp_path / (kind.replace(" ", "-") + extension)
    path.write_bytes(midi_files.song(kind))
    return path


@pytest.mark.parametrize("want_float", [False, True], ids=["int", "float"])
@pytest.mark.parametrize("kind", KINDS)
def test_agrees_with_the_renderer_up_to_the_last_voice(build, tmp_path, kind, want_float):
    path = song_path(tmp_path, kind, ".kar" if kind == "karaoke" else ".mid")
    got = build.decode(build.bundled(PLUGIN), path, tmp_path / "got.wav", want_float=want_float)
    want = reference(path, tmp_path / "ref.wav", want_float)
    assert (got.format_tag, got.channels, got.rate, got.bits) == ((3, 2, RATE, 32) if want_float else (1, 2, RATE, 16))
    assert (want.channels, want.rate, want.bits) == (got.channels, got.rate, got.bits)
    frame = 2 * got.bits // 8
    got_frames, want_frames = len(got.data) // frame, len(want.data) // frame
    assert got.data == want.data[:len(got.data)]
    # Both stop on the renderer's block; the renderer's player runs two
    # seconds on after the last voice, by its millisecond clock and to a
    # few blocks (it looks at the voices on its own ticks).
    assert got_frames % BLOCK == 0 and want_frames % BLOCK == 0
    assert abs(want_frames - got_frames - PLAYER_END) <= 4 * BLOCK, (got_frames, want_frames)
    assert any(got.samples()), "silence"


@pytest.mark.parametrize("kind", ["format 1", "drums"])
def test_float_and_16_bit_are_one_rendering(build, tmp_path, kind):
    """The 16-bit samples are the floats scaled to 32 bits, rounded, and
    their top half taken (the renderer's sound file library's way)."""
    path = song_path(tmp_path, kind)
    pcm = build.decode(build.bundled(PLUGIN), path, tmp_path / "int.wav")
    flt = build.decode(build.bundled(PLUGIN), path, tmp_path / "float.wav", want_float=True)
    assert len(pcm.data) * 2 == len(flt.data)
    floats = array.array("f", flt.data)
    assert pcm.samples() == [max(-32768, min(32767, round(v * 2 ** 31) >> 16)) for v in floats]


def test_rmid_wrapper_plays_as_the_file_inside(build, tmp_path):
    plain = song_path(tmp_path, "format 1")
    wrapped = tmp_path / "wrapped.mid"
    wrapped.write_bytes(midi_files.rmid(plain.read_bytes()))
    want = build.decode(build.bundled(PLUGIN), plain, tmp_path / "plain.wav")
    got = build.decode(build.bundled(PLUGIN), wrapped, tmp_path / "wrapped.wav")
    assert got.data == want.data and got.data


# name: a track's events past its tempo and program, where the song ends
# half a second in with sound still held
HELD = {
    "notes-never-released": [(0, b"\x90\x3c\x64"), (480, b"\x90\x40\x64")],
    "sustain-pedal-left-down": [(0, b"\xb0\x40\x7f"), (0, b"\x90\x3c\x64"), (240, b"\x80\x3c\x00"),
                                (240, b"\x90\x40\x64"), (0, b"\x80\x40\x00")],
    "sostenuto-pedal-left-down": [(0, b"\x90\x3c\x64"), (0, b"\xb0\x42\x7f"), (240, b"\x80\x3c\x00"),
                                  (240, b"\x90\x40\x64"), (0, b"\x80\x40\x00")],
}


@pytest.mark.parametrize("row", HELD)
def test_sound_held_at_the_end_is_released(build, tmp_path, row):
    """An organ (which sounds while held) that the song leaves sounding:
    the renderer would play it for ever; the plugin lifts the pedals and
    releases the notes at the song's end, and stops when their release has
    died away."""
    path = tmp_path / "held.mid"
    path.write_bytes(midi_files.smf([midi_files.track([(0, midi_files.tempo(500000)), (0, b"\xc0\x13")] + HELD[row])],
                                    format=0))
    got = build.decode(build.bundled(PLUGIN), path, tmp_path / "got.wav")
    frames = len(got.data) // 4
    assert RATE // 2 < frames < 10 * RATE, frames
    assert max(abs(v) for v in got.samples()[-2 * 4410:]) < 64, "the end is the release's, not a cut"


# ---- what must not become a WAV ----

def header(format=1, tracks=1, length=6):
    return b"MThd" + length.to_bytes(4, "big") + format.to_bytes(2, "big") + tracks.to_bytes(2, "big") + b"\x01\xe0"


def chunk(body):
    return b"MTrk" + len(body).to_bytes(4, "big") + body


SONG = midi_files.song("format 1")
# name: (extension, bytes, what kadex must print)
REFUSED = {
    "empty": (".mid", b"", OPEN_FAILED),
    "text": (".mid", b"MIDI, but not really\n" * 8, OPEN_FAILED),
    "header-only-no-tracks": (".mid", header(tracks=0), OPEN_FAILED),
    "format-3": (".mid", header(format=3) + SONG[14:], OPEN_FAILED),
    "header-too-short": (".mid", header(length=4) + SONG[14:], OPEN_FAILED),
    "rmid-without-data": (".mid", b"RIFF\x0c\x00\x00\x00RMIDLIST\x00\x00\x00\x00", OPEN_FAILED),
    "karaoke-text": (".kar", b"@KMIDI KARAOKE FILE\n", OPEN_FAILED),
    # Whole chunks whose events the library can't parse.
    "data-byte-without-a-status": (".mid", header() + chunk(b"\x00\x40\x40\x00\xff\x2f\x00"), OPEN_FAILED),
    "event-cut-at-the-track-end": (".mid", header() + chunk(b"\x00\x90\x40"), OPEN_FAILED),
    "delta-time-of-five-bytes": (".mid", header() + chunk(b"\xff\xff\xff\xff\x7f\x90\x40\x40"), OPEN_FAILED),
    # Cut: the format says where each track ends.
    "cut-in-the-last-track": (".mid", SONG[:-5], PLUGIN_FAULT),
    "cut-in-a-track-header": (".mid", SONG[:SONG.rindex(b"MTrk") + 6], PLUGIN_FAULT),
    "a-track-short": (".mid", SONG[:SONG.rindex(b"MTrk")], PLUGIN_FAULT),
    "cut-in-the-header": (".mid", SONG[:12], OPEN_FAILED),
    "rmid-cut": (".mid", midi_files.rmid(SONG)[:-20], PLUGIN_FAULT),
}


@pytest.mark.parametrize("row", REFUSED)
def test_refused_or_fault(build, kx, tmp_path, row):
    extension, data, message = REFUSED[row]
    kx.add_decoder(PLUGIN)
    path = tmp_path / ("in" + extension)
    path.write_bytes(data)
    out = tmp_path / "out.wav"
    status, err = build.run_kadex(path, out, program=kx.exe)
    assert status == 2, err
    assert err.endswith(message + TRAILER), err[-200:]
    assert not out.exists()
    if message == PLUGIN_FAULT:
        c = build.check(build.bundled(PLUGIN), path)
        assert c.status == 4, c.out + c.err


def test_without_a_bank_every_file_is_an_open_error(build, kx, tmp_path):
    """The banks' folder hidden from one run: an empty folder bound over it
    in a mount namespace of the run's own (root only)."""
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace of its own here (it needs root)")
    kx.add_decoder(PLUGIN)
    (tmp_path / "empty").mkdir()
    path, out = song_path(tmp_path, "format 1"), tmp_path / "out.wav"
    hide = 'mount --bind "$1" /usr/share/sounds && exec "$2" "$3" "$4"'
    r = subprocess.run(["unshare", "--mount", "sh", "-c", hide, "sh", tmp_path / "empty", kx.exe, path, out],
                       capture_output=True, timeout=60)
    err = build.target.text(r.stderr)
    assert (r.returncode, err.endswith(OPEN_FAILED + TRAILER)) == (2, True), err
    assert not out.exists()
    # The same run with the bank in sight converts.
    status, err = build.run_kadex(path, out, program=kx.exe)
    assert status == 0 and out.exists(), err
