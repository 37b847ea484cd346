"""Audio for the decoder and kit tests: test signals made with Debian's sox,
and WAV files of any writer read and written. (wav_header.py states the
one header kadex itself writes.)"""
import array
import struct
from dataclasses import dataclass
from pathlib import Path

import wav_header
from harness import run_tool


def synth(path, rate=44100, channels=2, bits=16, seconds=1.5, encoding="signed-integer", effects=None):
    """A test signal: a sweep on the first channel, a tone on the second
    (so a channel swap shows), with a little noise for the codecs to chew on.
    Made repeatable with sox -R."""
    if effects is None:
        effects = ["synth", seconds, "sine", "220-3520", "sine", "523.25",
                   "synth", seconds, "brownnoise", "mix", "gain", "-6"]
    run_tool("sox", "-R", "-n", "-r", rate, "-c", channels, "-b", bits, "-e", encoding, path, *effects)
    return Path(path)


# How a WAV file is encoded in a format, with Debian's encoders at their
# defaults.
ENCODERS = {
    "wav": lambda src, out: run_tool("sox", src, out),
    "aiff": lambda src, out: run_tool("sox", src, out),
    "paf": lambda src, out: run_tool("sox", src, out),
    "flac": lambda src, out: run_tool("flac", "-s", "-f", "-o", out, src),
    "ogg": lambda src, out: run_tool("oggenc", "-Q", "-o", out, src),
    "opus": lambda src, out: run_tool("opusenc", "--quiet", src, out),
    "mp3": lambda src, out: run_tool("lame", "--quiet", src, out),
    "wv": lambda src, out: run_tool("wavpack", "-q", "-y", src, "-o", out),
}


def encode(src, out):
    """Encodes the WAV file src in the format out's extension names."""
    ENCODERS[Path(out).suffix[1:].lower()](src, out)
    return Path(out)


@dataclass
class Wav:
    format_tag: int    # 1 integer PCM, 3 IEEE float (extensible resolved)
    channels: int
    rate: int
    bits: int
    block_align: int
    data: bytes

    @property
    def frames(self):
        return len(self.data) // self.block_align if self.block_align else 0

    def samples(self):
        """The samples as numbers: integers at their own scale, or floats."""
        if self.format_tag == 3:
            return array.array("f", self.data).tolist()
        if self.bits == 8:
            return [b - 128 for b in self.data]
        if self.bits == 16:
            return array.array("h", self.data).tolist()
        if self.bits == 24:
            d = self.data
            return [int.from_bytes(d[i:i + 3], "little", signed=True) for i in range(0, len(d) - 2, 3)]
        if self.bits == 32:
            return array.array("i", self.data).tolist()
        raise AssertionError(f"no sample reader for {self.bits} bits")

    def samples16(self):
        """Integer samples scaled to 16 bits (8-bit ones shifted up)."""
        s = self.samples()
        if self.bits == 8:
            return [v << 8 for v in s]
        assert self.bits == 16, self.bits
        return s


def read_wav(path):
    d = Path(path).read_bytes()
    assert d[:4] == b"RIFF" and d[8:12] == b"WAVE", f"{path} is not a RIFF/WAVE file"
    fmt = None
    data = None
    i = 12
    while i + 8 <= len(d):
        cid = d[i:i + 4]
        size = struct.unpack("<I", d[i + 4:i + 8])[0]
        body = d[i + 8:i + 8 + size]
        if cid == b"fmt ":
            fmt = body
        elif cid == b"data":
            data = body
            break
        i += 8 + size + (size & 1)
    assert fmt is not None and data is not None, f"{path} lacks a fmt or data chunk"
    tag, channels, rate, _, align, bits = struct.unpack("<HHIIHH", fmt[:16])
    if tag == 0xFFFE:  # extensible: the sub-format's first two bytes are the tag
        tag = struct.unpack("<H", fmt[24:26])[0]
    return Wav(tag, channels, rate, bits, align, data)


def write_wav(path, channels, rate, bits, data, format_tag=1):
    """A plain 44-byte-header WAV file around the given sample bytes."""
    align = channels * bits // 8
    fmt = wav_header.Format(format_tag, channels, rate, rate * align, align, bits)
    Path(path).write_bytes(wav_header.header(fmt, len(data)) + data)
    return Path(path)


def max_error(a, b):
    assert len(a) == len(b), f"{len(a)} samples against {len(b)}"
    return max((abs(x - y) for x, y in zip(a, b)), default=0)
