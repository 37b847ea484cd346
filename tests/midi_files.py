"""Standard MIDI files written by the tests themselves (tests/decoders/
test_midi.py, test_damage.py, and the checker's run over every bundled
plugin): events as (delta ticks, bytes), tracks as MTrk chunks, the file as
an MThd chunk and its tracks, and the RIFF wrapper some players save them
in."""
import struct

DRUMS = 9  # the General MIDI percussion channel (channel 10)


def vlq(n):
    """A variable-length quantity: 7 bits a byte, the high bit on all but
    the last."""
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def tempo(us_per_quarter):
    return b"\xff\x51\x03" + us_per_quarter.to_bytes(3, "big")


def meta(kind, data):
    return bytes([0xFF, kind]) + vlq(len(data)) + data


def track(events, running_status=False):
    """An MTrk chunk: each (delta, event bytes), then the end of track.
    running_status: a channel message that repeats the status before it
    leaves its status byte out."""
    body = bytearray()
    last = None
    for delta, event in events:
        status = event[0]
        if running_status and status < 0xF0 and status == last:
            event = event[1:]
        last = status if status < 0xF0 else None
        body += vlq(delta) + event
    body += vlq(0) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(body)) + bytes(body)


def smf(tracks, format=1, division=480):
    """The file: a header chunk and the tracks (already chunks)."""
    return b"MThd" + struct.pack(">IHHH", 6, format, len(tracks), division) + b"".join(tracks)


def rmid(data):
    """A standard MIDI file inside a RIFF RMID file's data chunk."""
    chunk = b"data" + struct.pack("<I", len(data)) + data + b"\0" * (len(data) & 1)
    return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"RMID" + chunk


def notes(channel, pitches, ticks, velocity=100, program=None):
    """Events for one channel: an optional program change, then each pitch
    held for `ticks` and released, one after the other."""
    events = [] if program is None else [(0, bytes([0xC0 | channel, program]))]
    for pitch in pitches:
        events.append((0, bytes([0x90 | channel, pitch, velocity])))
        events.append((ticks, bytes([0x80 | channel, pitch, 0])))
    return events


def merged(*channel_events):
    """Several channels' events (each list with its own deltas) in one
    track's time order."""
    timed = []
    for events in channel_events:
        at = 0
        for delta, event in events:
            at += delta
            timed.append((at, len(timed), event))
    timed.sort()
    out, now = [], 0
    for at, _, event in timed:
        out.append((at - now, event))
        now = at
    return out


SCALE = [60, 62, 64, 65, 67, 69, 71, 72]
BEAT = [36, 42, 38, 42]  # kick, closed hi-hat, snare, closed hi-hat


def song(kind="format 1"):
    """The files of the tests' table, by kind."""
    if kind == "format 0":
        return smf([track([(0, tempo(500000))] + notes(0, SCALE, 240, program=0))], format=0)
    if kind == "format 1":
        return smf([track([(0, tempo(400000))]),
                    track(notes(0, SCALE, 240, program=0)),
                    track(notes(1, [48, 55, 52, 43], 480, program=32))])
    if kind == "tempo changes":
        return smf([track([(0, tempo(600000)), (960, tempo(300000)), (960, tempo(900000))]),
                    track(notes(0, SCALE + SCALE[::-1], 240, program=40))])
    if kind == "drums":
        return smf([track([(0, tempo(500000))]),
                    track(notes(DRUMS, BEAT * 4, 120, velocity=110))])
    if kind == "running status":
        return smf([track([(0, tempo(500000))] + merged(notes(0, SCALE, 240, program=0),
                                                        notes(0, [p - 12 for p in SCALE], 240)),
                          running_status=True)], format=0)
    if kind == "karaoke":
        words = [meta(0x05, w.encode()) for w in ("La", "la", "la", "la")]
        lyrics = [(0, meta(0x01, b"@KMIDI KARAOKE FILE"))] + [(0 if i == 0 else 480, w) for i, w in enumerate(words)]
        return smf([track([(0, tempo(500000))]), track(lyrics), track(notes(0, [60, 64, 67, 72], 480, program=0))])
    if kind == "one second":
        # Eight drum hits an eighth apart at 120 bpm; the drums' voices end
        # within a few milliseconds of the last.
        return smf([track([(0, tempo(500000))] + notes(DRUMS, BEAT * 2, 120))], format=0)
    if kind == "long":
        # Four seconds or so of many short notes on three channels: big
        # enough to be cut in many places.
        melody = notes(0, (SCALE + SCALE[::-1]) * 4, 60, program=0)
        bass = notes(1, [36, 43, 41, 38] * 4, 240, program=33)
        beat = notes(DRUMS, BEAT * 16, 60)
        return smf([track([(0, tempo(500000))]), track(melody), track(bass), track(beat)])
    raise ValueError(kind)
