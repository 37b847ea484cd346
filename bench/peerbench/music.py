"""The music that the rendering plugins play (a tracker module, a VGM and
its gzip'd .vgz, a standard MIDI file), made at the given length by the
tests' own writers of those formats, and the settings the tests hold each
plugin to its peer with."""
import gzip
import hashlib
import math
import pathlib
import sys

TESTS = pathlib.Path(__file__).resolve().parent.parent.parent / "tests"
for _folder in (TESTS, TESTS / "decoders"):
    if str(_folder) not in sys.path:
        sys.path.insert(0, str(_folder))

import chip_music  # noqa: E402
import midi_files  # noqa: E402
import modules  # noqa: E402
from test_midi import BANK, RATE as MIDI_RATE  # noqa: E402
from test_openmpt import OPENMPT123  # noqa: E402

# The writers of tests/ that make the files: the inputs are made again when
# one of them changes.
WRITERS = [TESTS / "modules.py", TESTS / "chip_music.py", TESTS / "midi_files.py"]

# A ProTracker module's order list holds at most 128 patterns, each 64 rows
# of `speed` ticks of 20 ms.
_MOST_ORDERS = 128
_PATTERN_TICKS = 64 * 0.02


def module_bytes(seconds, path):
    """The tests' module, its two patterns in turn, as many as make about
    `seconds`: at the tests' speed (3 ticks a row) while the order list
    holds enough, slower rows past that. Written to path."""
    speed = max(3, math.ceil(seconds / (_MOST_ORDERS * _PATTERN_TICKS)))
    count = max(1, min(_MOST_ORDERS, round(seconds / (_PATTERN_TICKS * speed))))
    return modules.make_mod(path, orders=[i % 2 for i in range(count)], speed=speed)


def vgm_bytes(seconds):
    """The tests' PSG tune, played once and ended by its own data (so the
    library ends the track, and every tool renders the same length): its
    intro drawn out to `seconds` less one turn of the loop."""
    loop_ms = min(30000, seconds * 250)
    return chip_music.vgm(intro_ms=seconds * 1000 - loop_ms, loop_ms=loop_ms, looped=False)


# The tests' "long" song is a phrase of 3840 ticks: 4 seconds at its tempo.
_PHRASE_SECONDS = 4


def midi_bytes(seconds):
    """The tests' "long" song (melody, bass and drums) with its phrase played
    over and over for about `seconds`."""
    turns = max(1, round(seconds / _PHRASE_SECONDS))
    s, d = midi_files.SCALE, midi_files.DRUMS
    melody = midi_files.notes(0, (s + s[::-1]) * 4 * turns, 60, program=0)
    bass = midi_files.notes(1, [36, 43, 41, 38] * 4 * turns, 240, program=33)
    beat = midi_files.notes(d, midi_files.BEAT * 16 * turns, 60)
    tracks = [midi_files.track([(0, midi_files.tempo(500000))]), midi_files.track(melody),
              midi_files.track(bass), midi_files.track(beat)]
    return midi_files.smf(tracks)


def write(key, seconds, path):
    """Writes the music of format key, about `seconds` long, to path."""
    if key == "mod":
        module_bytes(seconds, path)
    elif key == "vgm":
        path.write_bytes(vgm_bytes(seconds))
    elif key == "vgz":
        path.write_bytes(gzip.compress(vgm_bytes(seconds), mtime=0))
    elif key == "mid":
        path.write_bytes(midi_bytes(seconds))
    else:
        raise ValueError(key)


KEYS = ["mod", "vgm", "vgz", "mid"]


def writers_digest():
    return hashlib.sha256(b"".join(p.read_bytes() for p in WRITERS)).hexdigest()


def openmpt123_argv(source, output):
    """openmpt123 rendering the module once into output, 16-bit, at the
    settings the plugin renders with (the tests' comparison)."""
    return ["openmpt123", "--batch", "--quiet", "--force", "--no-float", *map(str, OPENMPT123), "-o", output, "--",
            source]


def fluidsynth_argv(source, output):
    """The library's own renderer at the plugin's rate, on the same bank."""
    return ["fluidsynth", "-ni", "-q", "-F", output, "-r", str(MIDI_RATE), BANK, source]
