"""Successful conversions: the WAV header, the sample bytes, the progress
report, the float clamp and what the plugin is handed on each call."""

import struct
import subprocess

import pytest

from conftest import assert_one_library_at_a_time, decode_buffers, events
from harness import DONE, conversion, progress, prologue
from wav_header import HEADER_BYTES, Format, header, pcm16_stereo_header

BUFFER_MODES = {"host buffer": "buffer 4096", "plugin blocks": "buffer 0"}

# (channels, bits, rate) as the plugin reports them; then the header's
# format tag, channel count, byte rate, block alignment and bits per
# sample, and the bits the format message shows.
FORMATS = [
    ("16-bit stereo", (2, 16, 44100), (1, 2, 176400, 4, 16), 16),
    ("24-bit stereo", (2, 24, 48000), (1, 2, 288000, 6, 24), 24),
    ("20-bit stereo", (2, 20, 44100), (1, 2, 220500, 5, 20), 20),
    ("12-bit mono", (1, 12, 8000), (1, 1, 8000, 1, 12), 12),
    ("4-bit mono", (1, 4, 8000), (1, 1, 0, 0, 4), 4),
    ("Bits 0", (2, 0, 44100), (3, 2, 0, 0, 0), 0),
    ("float stereo", (2, -32, 44100), (3, 2, 352800, 8, 32), 32),
]


@pytest.mark.parametrize("mode", BUFFER_MODES)
@pytest.mark.parametrize("plugin_format, fields, shown_bits", [f[1:] for f in FORMATS],
                         ids=[f[0] for f in FORMATS])
def test_header_for_format(kx, mode, plugin_format, fields, shown_bits):
    channels, bits, rate = plugin_format
    # An odd total: the data chunk gets no pad byte. Read as a float, the
    # first four bytes are tiny and positive, so a clamp leaves them alone.
    data = bytes.fromhex("0102030405")
    kx.add_plugin("a")
    kx.script("in.fix", f"format {channels} {bits} {rate}\n{BUFFER_MODES[mode]}\nblock hex {data.hex()}\n")
    result = kx.run("in.fix", "out.wav")
    assert result.stderr == kx.expected(
        conversion(kx.lib("a"), "in.fix", "out.wav", [5], rate=rate, channels=channels, bits=shown_bits))
    assert result.status == 0
    tag, header_channels, byte_rate, align, bits_per_sample = fields
    expected = header(Format(tag, header_channels, rate, byte_rate, align, bits_per_sample), len(data)) + data
    assert (kx.root / "out.wav").read_bytes() == expected


# Sequences of blocks, one per Decode; the last one ends the stream.
BLOCK_SEQUENCES = [
    ("one block", ["0102030405"]),
    ("no block line: one empty Decode", None),
    ("one empty block", [""]),
    ("empty blocks between", ["010203", "", "04050607", ""]),
    ("empty block first", ["", "ff"]),
    ("many blocks", ["%02x%02x" % (i, 255 - i) for i in range(40)]),
]


@pytest.mark.parametrize("mode", BUFFER_MODES)
@pytest.mark.parametrize("blocks", [s[1] for s in BLOCK_SEQUENCES], ids=[s[0] for s in BLOCK_SEQUENCES])
def test_blocks_progress_and_sizes(kx, mode, blocks):
    lines = [BUFFER_MODES[mode]] + [f"block hex {b}" for b in (blocks or [])]
    kx.add_plugin("a")
    kx.script("in.fix", "\n".join(lines) + "\n")
    result = kx.run("in.fix")
    sizes = [len(b) // 2 for b in (blocks or [""])]
    data = bytes.fromhex("".join(blocks or []))
    assert result.stderr == kx.expected(conversion(kx.lib("a"), "in.fix", "in.fix.wav", sizes))
    assert result.status == 0
    assert (kx.root / "in.fix.wav").read_bytes() == pcm16_stereo_header(len(data)) + data
    # One Decode per block, never one after the end flag; the buffer
    # argument is the host's one buffer every time, or null first and then
    # the block the plugin handed out last.
    buffers = decode_buffers(kx.log(), kx.lib("a"))
    if mode == "host buffer":
        assert buffers == ["same"] * len(sizes)
    else:
        assert buffers == ["null"] + ["prev"] * (len(sizes) - 1)


@pytest.mark.parametrize("mode", BUFFER_MODES)
def test_standard_output_to_a_file_gets_true_sizes_and_bytes_unchanged(kx, mode):
    # Line ends, a Ctrl-Z and a zero byte: a text-mode stdout would change
    # them.
    first, second = bytes.fromhex("0a0d0a1a00ff"), bytes.fromhex("0d0a0a")
    kx.add_plugin("a")
    kx.script("in.fix", f"{BUFFER_MODES[mode]}\nblock hex {first.hex()}\nblock hex {second.hex()}\n")
    before = kx.files()
    result = kx.run("in.fix", "-")
    assert result.stderr == kx.expected(conversion(kx.lib("a"), "in.fix", "-", [6, 3]))
    assert result.status == 0
    assert result.stdout == pcm16_stereo_header(9) + first + second
    assert kx.files() == before


def f32(*values):
    return struct.pack("<%df" % len(values), *values)


def u32(*patterns):
    return struct.pack("<%dI" % len(patterns), *patterns)


ONE, MINUS_ONE = 0x3F800000, 0xBF800000
# (stored pattern, pattern after the clamp)
CLAMP_VALUES = [
    (0x3FC00000, ONE),         # 1.5
    (0xC0000000, MINUS_ONE),   # -2.0
    (0x3F000000, 0x3F000000),  # 0.5 stays
    (0x7F800000, ONE),         # +infinity
    (0xFF800000, MINUS_ONE),   # -infinity
    (ONE, ONE),
    (MINUS_ONE, MINUS_ONE),
    (0x3F800001, ONE),         # the next float above 1.0
    (0xBF800001, MINUS_ONE),
    (0x7F7FFFFF, ONE),         # the largest float
    (0x80000000, 0x80000000),  # -0.0 stays
    (0x00000001, 0x00000001),  # the smallest subnormal stays
    (0x7FC00000, 0x7FC00000),  # NaNs stay bit for bit: quiet,
    (0x7FC12345, 0x7FC12345),  # with a payload,
    (0x7F800001, 0x7F800001),  # signalling (an x87 round trip would quiet it),
    (0xFFC00000, 0xFFC00000),  # negative,
    (0xFF800001, 0xFF800001),  # negative signalling
]
CLAMP_IN = u32(*(v for v, _ in CLAMP_VALUES))
CLAMP_OUT = u32(*(c for _, c in CLAMP_VALUES))

# Blocks whose length is no multiple of 4: the last 1 to 3 bytes are no
# float and pass untouched, even when they look like the start of a big one.
TAIL_BLOCKS = [
    (f32(1.5, -2.0) + b"\x00\x40", f32(1.0, -1.0) + b"\x00\x40"),  # 10 bytes
    (f32(3.0) + b"\x7f", f32(1.0) + b"\x7f"),
    (f32(-3.0) + b"\x00\x00\xc0", f32(-1.0) + b"\x00\x00\xc0"),
    (b"\x00\x00\xc0", b"\x00\x00\xc0"),
]

# (extra arguments, the bits the plugin answers with, whether the host
# clamps, format tag, bits per sample, Bits the plugin saw before Open)
FLOAT_CASES = [
    ("float asked and given", ["-f"], "ask", True, 3, 32, -32),
    ("float asked, 16 answered", ["-f"], "16", False, 1, 16, -32),
    ("float given unasked", [], "-32", True, 3, 32, 0),
    ("integer asked and given", [], "ask", False, 1, 16, 0),
]


@pytest.mark.parametrize("mode", BUFFER_MODES)
@pytest.mark.parametrize("extra, answer, clamps, tag, bits_per_sample, bits_before_open",
                         [c[1:] for c in FLOAT_CASES], ids=[c[0] for c in FLOAT_CASES])
def test_float_clamp(kx, mode, extra, answer, clamps, tag, bits_per_sample, bits_before_open):
    blocks = [(CLAMP_IN, CLAMP_OUT)] + TAIL_BLOCKS
    lines = [f"format 2 {answer} 44100", BUFFER_MODES[mode]] + [f"block hex {b.hex()}" for b, _ in blocks]
    kx.add_plugin("a")
    kx.script("in.fix", "\n".join(lines) + "\n")
    result = kx.run(*extra, "in.fix", "out.wav")
    sizes = [len(b) for b, _ in blocks]
    assert result.stderr == kx.expected(
        conversion(kx.lib("a"), "in.fix", "out.wav", sizes, bits=bits_per_sample))
    assert result.status == 0
    data = b"".join(out if clamps else raw for raw, out in blocks)
    align = 2 * bits_per_sample // 8
    fmt = Format(tag, 2, 44100, align * 44100, align, bits_per_sample)
    assert (kx.root / "out.wav").read_bytes() == header(fmt, len(data)) + data
    assert f"{kx.lib('a')} open in.fix bits={bits_before_open}" in kx.log()


@pytest.mark.parametrize("mode", BUFFER_MODES)
def test_output_is_finished_before_close_and_close_comes_before_unload(kx, mode):
    # The plugin looks at the output file's size when it is closed: by
    # then the header must have been rewritten and the file closed.
    kx.add_plugin("a")
    kx.script("in.fix", f"{BUFFER_MODES[mode]}\nblock fill 3000 7\nblock fill 1001 9\nprobe out.wav\n")
    result = kx.run("in.fix", "out.wav")
    assert result.status == 0
    assert (kx.root / "out.wav").stat().st_size == HEADER_BYTES + 4001
    log = kx.log()
    assert_one_library_at_a_time(log)
    assert events(log, kx.lib("a"))[-2:] == [f"close probe={HEADER_BYTES + 4001}", "unload"]


def test_running_total_counts_past_4_gib(kx):
    # 4 GiB and one block more through standard output into /dev/null: the
    # progress shows the true total, never a negative or wrapped one.
    block = 1 << 20
    count = 4097
    kx.add_plugin("a")
    kx.script("in.fix", f"buffer 0\nblock repeat {block} {block * count}\n")
    result = kx.run("in.fix", "-", stdout=subprocess.DEVNULL, timeout=600)
    expected = prologue(kx.lib("a"), "in.fix", "-") + progress([block] * count) + DONE
    assert result.stderr == kx.expected(expected)
    assert result.status == 0
