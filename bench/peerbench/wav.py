"""Reading the WAV files the tools write, and comparing two of them."""
import dataclasses
import os
import pathlib
import struct


@dataclasses.dataclass
class WavFormat:
    tag: int
    channels: int
    rate: int
    bits: int
    frames: int

    def __str__(self):
        kind = "float" if self.tag == 3 else "int"
        return f"{self.rate} Hz, {self.bits}-bit {kind}, {self.channels} ch, {self.frames} frames"


def read_wav_format(path):
    """Format and length of a WAV file, from its chunks (peers put LIST or
    other chunks before the data); the data length is the file's rest when
    the header's size is a stream's placeholder."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(12)
        if head[:4] != b"RIFF" or head[8:12] != b"WAVE":
            raise RuntimeError(f"{path} is not a WAV file")
        fmt = None
        while True:
            chunk = f.read(8)
            if len(chunk) < 8:
                raise RuntimeError(f"{path} has no data chunk")
            cid, clen = chunk[:4], struct.unpack("<I", chunk[4:])[0]
            if cid == b"fmt ":
                body = f.read(clen + (clen & 1))
                tag, channels, rate, _, align, bits = struct.unpack("<HHIIHH", body[:16])
                if tag == 0xFFFE and clen >= 40:
                    tag = struct.unpack("<H", body[24:26])[0]
                fmt = (tag, channels, rate, align, bits)
            elif cid == b"data":
                data = min(clen, size - f.tell())
                tag, channels, rate, align, bits = fmt
                return WavFormat(tag, channels, rate, bits, data // align if align else 0)
            else:
                f.seek(clen + (clen & 1), os.SEEK_CUR)


def read_samples(path):
    """The format and the 16-bit samples of a WAV file."""
    fmt = read_wav_format(path)
    data = pathlib.Path(path).read_bytes()
    start = data.index(b"data") + 8
    import array
    samples = array.array("h")
    samples.frombytes(data[start:start + fmt.frames * fmt.channels * 2])
    return fmt, samples


def compare_outputs(a_path, b_path):
    """(identical, largest difference in 16-bit steps or None, frames of each)."""
    mine, a = read_samples(a_path)
    theirs, b = read_samples(b_path)
    same_format = (mine.rate, mine.channels, mine.bits) == (theirs.rate, theirs.channels, theirs.bits)
    n = min(len(a), len(b))
    largest = max(map(abs, map(int.__sub__, a[:n], b[:n])), default=0) if same_format and mine.bits == 16 else None
    return a == b and same_format, largest, (mine.frames, theirs.frames)
