"""Tracker modules made at test time: a 4-channel ProTracker module
(.mod, "M.K.") with two patterns and two short synthesized samples, one of
them looped, and a 2-channel Scream Tracker 3 module (.s3m) on the same
samples, its voices panned apart. The notes and effects touch what a
player renders in its own way: a looped and a one-shot sample, arpeggio,
volume slides, portamento, vibrato, a speed change, and an end of song the
order list (or a pattern break) sets."""
import math
import struct

# ProTracker periods of octave 2 (C-2 .. B-2); octave 3 is half of each.
_PERIODS = [428, 404, 381, 360, 339, 320, 302, 285, 269, 254, 240, 226]


def _samples():
    """Two signed 8-bit samples: a looped saw-and-sine tone, and a short
    decaying noise burst (a fixed linear congruential sequence)."""
    tone = bytes((int(60 * math.sin(2 * math.pi * i / 32) + 40 * ((i % 16) / 8 - 1)) & 0xFF) for i in range(2048))
    seed, noise = 12345, bytearray()
    for i in range(1024):
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        noise.append(int(((seed >> 16) % 200 - 100) * (1 - i / 1024)) & 0xFF)
    return tone, bytes(noise)


# (row, channel, note index (0-23) or None, sample (1-based, 0 none), effect,
#  parameter); the speed (effect F) is make_mod's.
_EVENTS = [
    (0, 0, 0, 1, 0xC, 48), (0, 1, 7, 1, 0x0, 0x37), (0, 2, 12, 2, 0xF, None), (0, 3, 4, 1, 0x4, 0x46),
    (8, 2, 12, 2, 0x0, 0), (16, 0, 5, 1, 0xA, 0x02), (16, 2, 12, 2, 0xC, 40), (24, 2, 14, 2, 0x0, 0),
    (32, 0, 9, 1, 0x3, 0x08), (32, 1, 16, 1, 0xC, 32), (40, 3, 2, 1, 0x1, 0x03), (48, 2, 12, 2, 0x0, 0),
    (56, 1, 19, 1, 0xA, 0x20), (60, 0, None, 0, 0xC, 0),
]


def make_mod(path, orders=(0, 1, 0), speed=3, break_row=None):
    """Writes a ProTracker module to `path` and returns its bytes: the
    patterns in `orders`, at `speed` ticks a row (a row lasts 20 ms a tick),
    each pattern ended at `break_row` when given. At the defaults it plays
    for 11.52 s."""
    tone, noise = _samples()
    head = b"kadex test tune".ljust(20, b"\0")
    instruments = [(b"tone", tone, 0, len(tone) // 2, 48), (b"noise", noise, 0, 1, 64)]
    for name, data, loop_start, loop_words, volume in instruments:
        head += struct.pack(">22sHBBHH", name, len(data) // 2, 0, volume, loop_start, loop_words)
    head += bytes(30) * (31 - len(instruments))
    head += struct.pack(">BB", len(orders), 127) + bytes(orders).ljust(128, b"\0") + b"M.K."
    patterns = b""
    for p in range(2):
        cells = [[(None, 0, 0, 0)] * 4 for _ in range(64)]
        events = _EVENTS + ([(break_row, 3, None, 0, 0xD, 0)] if break_row is not None else [])
        for row, channel, note, sample, effect, param in events:
            # The second pattern transposes the first up a fifth.
            cells[row][channel] = (None if note is None else note + 7 * p, sample, effect,
                                   speed if effect == 0xF else param)
        for row in cells:
            for note, sample, effect, param in row:
                period = 0 if note is None else _PERIODS[note % 12] >> (note // 12)
                patterns += struct.pack(">BBBB", (sample & 0xF0) | (period >> 8), period & 0xFF,
                                        ((sample & 0x0F) << 4) | effect, param)
    data = head + patterns + tone + noise
    path.write_bytes(data)
    return data


def make_s3m(path):
    """Writes a 2-channel Scream Tracker 3 module to `path` (one pattern,
    the two samples as unsigned bytes, one voice left and one right) and
    returns its bytes."""
    tone, noise = _samples()
    unsigned = [bytes((b + 128) & 0xFF for b in s) for s in (tone, noise)]

    def paragraphs(data):
        return data + bytes(-len(data) % 16)

    # Rows of (row, channel, note (octave * 16 + semitone), instrument, volume,
    # command letter, parameter).
    events = [(0, 0, 0x40, 1, 48, "A", 4), (0, 1, 0x47, 2, 64, None, 0), (16, 1, 0x47, 2, 40, "D", 0x04),
              (32, 0, 0x45, 1, None, "H", 0x46), (48, 0, 0x43, 1, 32, "G", 0x10), (48, 1, 0x50, 2, 64, None, 0)]
    packed = b""
    for row in range(64):
        for r, channel, note, instrument, volume, command, param in events:
            if r != row:
                continue
            what = channel | 0x20 | (0x40 if volume is not None else 0) | (0x80 if command else 0)
            packed += bytes([what, note, instrument])
            packed += bytes([volume]) if volume is not None else b""
            packed += bytes([ord(command) - ord("A") + 1, param]) if command else b""
        packed += b"\0"
    pattern = paragraphs(struct.pack("<H", len(packed) + 2) + packed)
    orders = bytes([0, 255])
    header_bytes = 0x60 + len(orders) + 2 * 2 + 2
    start = header_bytes + (-header_bytes % 16)
    instrument_at = [start, start + 0x50]
    pattern_at = start + 2 * 0x50
    sample_at = pattern_at + len(pattern)
    instruments = b""
    for i, (name, data) in enumerate(zip((b"tone", b"noise"), unsigned)):
        segment = (sample_at + sum(len(paragraphs(d)) for d in unsigned[:i])) // 16
        loop = i == 0
        instruments += struct.pack("<B12sBHIIIBBBBI12s28s4s", 1, name, segment >> 16, segment & 0xFFFF, len(data),
                                   len(data) // 2 if loop else 0, len(data) if loop else 0, 64, 0, 0,
                                   1 if loop else 0, 8363, bytes(12), name, b"SCRS")
    head = b"kadex test tune".ljust(28, b"\0") + bytes([0x1A, 16, 0, 0])
    head += struct.pack("<HHHHHH", len(orders), 2, 1, 0, 0x1320, 2) + b"SCRM"
    head += bytes([64, 4, 125, 0x80 | 48, 0, 0]) + bytes(10)
    head += bytes([0, 8] + [255] * 30) + orders
    head += struct.pack("<HHH", instrument_at[0] // 16, instrument_at[1] // 16, pattern_at // 16)
    data = head.ljust(start, b"\0") + instruments + pattern + b"".join(paragraphs(d) for d in unsigned)
    path.write_bytes(data)
    return data
