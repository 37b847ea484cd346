"""The 44-byte WAV header kadex writes (convert/wav_header.h), stated once
for every test suite: the header a test expects, and the reading of one
that kadex wrote. Each suite's conftest puts this folder on sys.path."""
import struct
from typing import NamedTuple

# Little-endian, field by field: "RIFF", the RIFF size (the bytes after that
# field), "WAVE", "fmt ", the format chunk's size (16), the format (tag,
# channels, rate, byte rate, block alignment, bits per sample), "data" and
# the data size.
LAYOUT = struct.Struct("<4sI4s4sI" "HHIIHH" "4sI")
HEADER_BYTES = LAYOUT.size
RIFF_OVERHEAD = HEADER_BYTES - 8  # what the RIFF size counts besides the samples
FORMAT_CHUNK_BYTES = 16
# Both sizes of a stream whose header is never rewritten: "read to the end".
UNKNOWN_SIZE = 0xFFFFFFFF
PCM = 1  # the format tag of integer samples (3: floating point)


class Format(NamedTuple):
    """The format chunk's fields, as the header holds them."""
    tag: int
    channels: int
    rate: int
    byte_rate: int
    align: int
    bits: int


# 16-bit stereo at 44100 Hz, the fixture plugin's default.
PCM16_STEREO = Format(PCM, 2, 44100, 176400, 4, 16)


def header(fmt: Format, data_size: int, riff_size=None) -> bytes:
    """The header of a file holding `data_size` bytes of samples (0: the
    sizes a stream starts with); the RIFF size follows unless given."""
    if riff_size is None:
        riff_size = data_size + RIFF_OVERHEAD
    return LAYOUT.pack(b"RIFF", riff_size, b"WAVE", b"fmt ", FORMAT_CHUNK_BYTES, *fmt, b"data", data_size)


def stream_header(fmt: Format) -> bytes:
    """The header of a stream that is never rewritten."""
    return header(fmt, UNKNOWN_SIZE, riff_size=UNKNOWN_SIZE)


def pcm16_stereo_header(data_size: int) -> bytes:
    return header(PCM16_STEREO, data_size)


def read(wav: bytes):
    """(format, samples) of a WAV file kadex finished, checking its fixed
    parts and that both sizes agree with its length."""
    assert len(wav) >= HEADER_BYTES, wav
    riff, riff_size, wave, fmt_id, fmt_size, *fields, data_id, data_size = LAYOUT.unpack_from(wav)
    assert (riff, wave, fmt_id, fmt_size, data_id) == (b"RIFF", b"WAVE", b"fmt ", FORMAT_CHUNK_BYTES, b"data"), \
        wav[:HEADER_BYTES]
    assert data_size == len(wav) - HEADER_BYTES and riff_size == data_size + RIFF_OVERHEAD, \
        (riff_size, data_size, len(wav))
    return Format(*fields), wav[HEADER_BYTES:]
