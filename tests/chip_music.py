"""Console music files written by the tests themselves (tests/decoders/
test_gme.py, and the checker's run over every bundled plugin): a VGM for
the SN76489 PSG with a loop and a GD3 tag, and an SPC whose saved sound
chip state plays a looped square wave."""
import struct

RATE = 44100  # VGM counts its waits in samples at this rate


def frames(ms):
    return ms * RATE // 1000


def gd3(track, game, system, author):
    """A GD3 tag: eleven UTF-16 strings (English and Japanese names, date,
    ripper, notes)."""
    strings = [track, "", game, "", system, "", author, "", "2026", "kadex tests", ""]
    body = b"".join(s.encode("utf-16-le") + b"\0\0" for s in strings)
    return b"Gd3 " + struct.pack("<II", 0x100, len(body)) + body


def vgm(intro_ms=1000, loop_ms=500, looped=True, total=True):
    """A VGM 1.50 for the SN76489 alone: a tone, a second tone, then (the
    loop) a tone on channel 2 and a noise burst, each half of its part; the
    header's total samples cover the intro and one turn of the loop."""
    def wait(n):
        return b"".join(b"\x61" + struct.pack("<H", min(n - i, 0xFFFF)) for i in range(0, n, 0xFFFF))

    def psg(*values):
        return b"".join(b"\x50" + bytes([v]) for v in values)

    intro_n, loop_n = frames(intro_ms), frames(loop_ms)
    intro = psg(0x8E, 0x0F, 0x90) + wait(intro_n // 2) + psg(0x85, 0x1A) + wait(intro_n - intro_n // 2)
    loop = psg(0xA3, 0x08, 0xB2, 0xE4, 0xF3) + wait(loop_n // 2) + psg(0xBF, 0xFF, 0x90) + wait(loop_n - loop_n // 2)
    data = intro + loop + b"\x66"
    tag = gd3("Test tune", "kadex", "Sega Master System", "tests")
    h = bytearray(0x40)
    h[0:4] = b"Vgm "
    struct.pack_into("<I", h, 0x04, 0x40 + len(data) + len(tag) - 4)  # the end, from 0x04
    struct.pack_into("<I", h, 0x08, 0x150)
    struct.pack_into("<I", h, 0x0C, 3579545)  # the PSG's clock
    struct.pack_into("<I", h, 0x14, 0x40 + len(data) - 0x14)  # the GD3 tag, from 0x14
    struct.pack_into("<I", h, 0x18, intro_n + loop_n if total else 0)
    if looped:
        struct.pack_into("<II", h, 0x1C, 0x40 + len(intro) - 0x1C, loop_n)
    struct.pack_into("<I", h, 0x24, 60)
    struct.pack_into("<HB", h, 0x28, 0x0009, 16)  # the Sega PSG's noise feedback and shift width
    struct.pack_into("<I", h, 0x34, 0x40 - 0x34)  # the data, from 0x34
    return bytes(h) + data + tag


def spc(seconds=3, fade_ms=1000):
    """An SPC whose saved DSP state keys voice 0 on over a looping BRR
    square wave, the CPU spinning on one branch; its ID666 tag gives the
    length in seconds."""
    f = bytearray(0x10200)
    f[0:33] = b"SNES-SPC700 Sound File Data v0.30"
    f[0x21:0x25] = bytes([26, 26, 26, 30])  # with an ID666 tag
    struct.pack_into("<HBBBBB", f, 0x25, 0x0200, 0, 0, 0, 0x02, 0xEF)  # PC, A, X, Y, PSW, SP
    f[0x2E:0x34] = b"Square"
    f[0xA9:0xAC] = b"%03d" % seconds
    f[0xAC:0xB1] = b"%05d" % fade_ms
    ram = 0x100
    f[ram + 0x0200:ram + 0x0202] = b"\x2F\xFE"  # bra to itself
    struct.pack_into("<HH", f, ram + 0x0300, 0x0400, 0x0400)  # source 0: start, loop
    f[ram + 0x0400:ram + 0x0409] = bytes([0xB3]) + b"\x77" * 4 + b"\x99" * 4  # one block, looped
    dsp = 0x10100
    registers = {0x00: 0x7F, 0x01: 0x7F, 0x02: 0x00, 0x03: 0x08, 0x04: 0, 0x05: 0, 0x07: 0x7F,  # voice 0
                 0x0C: 0x7F, 0x1C: 0x7F, 0x4C: 0x01, 0x6C: 0x20, 0x5D: 0x03, 0x6D: 0x80}  # volume, KON, FLG, DIR
    for reg, value in registers.items():
        f[dsp + reg] = value
    return bytes(f)
