"""The game-music-emu plugin (09-gme, native): console music files written
here (a VGM for the Master System's PSG, its gzip'd .vgz, an SPC whose
sound chip state plays a looped square wave), rendered at 44.1 kHz stereo
for the library's play length and its fade, held to ffmpeg's libgme
demuxer (the same library) up to where the fade starts. ffmpeg sets no
length of its own: it plays until the library ends the track, which for a
looping VGM is never, so it is cut with -t. Files cut short of the size
their format states are refused."""
import array
import ctypes
import gzip
import struct

import pytest

from audio import read_wav
from chip_music import RATE, frames, spc, vgm
from harness import OPEN_FAILED, TRAILER, listing, run_tool

PLUGIN = "09-gme"
FADE_MS = 8000  # the library's fade


# ---- the inputs ----

# name: (bytes, the library's play length in ms, where the music itself
# ends in ms or None when it loops)
def inputs():
    return {
        # Looped: the library's rule, intro and two turns of the loop.
        "looped.vgm": (vgm(), 1000 + 2 * 500, None),
        "looped.vgz": (gzip.compress(vgm(), mtime=0), 1000 + 2 * 500, None),
        # The length from the ID666 tag.
        "tone.spc": (spc(seconds=3), 3000, None),
        # Music that stops: the library ends the track itself, long before
        # its length and fade.
        "once.vgm": (vgm(looped=False), 1500, 1500),
        # Neither a loop nor a length: the library's default, 150 s, but the
        # music stops first.
        "no-length.vgm": (vgm(looped=False, total=False), 150000, 1500),
    }


@pytest.fixture(scope="module")
def files(audio):
    made = {}
    for name, (data, _, _) in inputs().items():
        (audio / f"gme-{name}").write_bytes(data)
        made[name] = audio / f"gme-{name}"
    return made


def ffmpeg_render(path, out, ms):
    run_tool("ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "libgme", "-i", path, "-t", "%.3f" % (ms / 1000), out)
    return read_wav(out)


# ---- what comes out ----

@pytest.mark.parametrize("name", list(inputs()))
def test_length_is_the_play_length_and_the_fade(build, files, tmp_path, name):
    _, play_ms, music_ms = inputs()[name]
    got = build.decode(build.bundled(PLUGIN), files[name], tmp_path / "got.wav")
    assert (got.format_tag, got.channels, got.rate, got.bits) == (1, 2, RATE, 16)
    n = len(got.data) // 4
    if music_ms is None:
        assert n == frames(play_ms + FADE_MS)
        # The fade: the last second is far quieter than the music before it.
        samples = got.samples()
        peak = lambda part: max(abs(v) for v in part)
        assert peak(samples[-2 * RATE:]) * 20 < peak(samples[:2 * frames(play_ms)])
    else:
        # Ended by the library at the music's end, to the plugin's step.
        assert frames(music_ms) <= n <= frames(music_ms) + frames(200), n
    assert any(got.samples()), "silence"


@pytest.mark.parametrize("name", ["looped.vgm", "looped.vgz", "tone.spc", "once.vgm"])
def test_agrees_with_ffmpegs_libgme_before_the_fade(build, files, tmp_path, name):
    """The same library at the same rate, track and settings: the same
    samples, byte for byte, until the fade begins (ffmpeg's -t cut, in
    frames). ffmpeg fades nowhere but where the library does on its own (the
    SPC's tag), so the rest differs."""
    _, play_ms, music_ms = inputs()[name]
    got = build.decode(build.bundled(PLUGIN), files[name], tmp_path / "got.wav")
    peer = ffmpeg_render(files[name], tmp_path / "ffmpeg.wav", play_ms)
    assert (peer.channels, peer.rate, peer.bits) == (2, RATE, 16)
    # The library's fade gain holds at full for the first blocks after its
    # start, and the SPC's own fade ends the same second: compare up to
    # 20 ms short of the play length.
    n = 4 * frames(min(play_ms, music_ms or play_ms) - 20)
    assert len(peer.data) >= n and len(got.data) >= n
    assert got.data[:n] == peer.data[:n]


def test_vgz_is_the_vgm(build, files, tmp_path):
    plain = build.decode(build.bundled(PLUGIN), files["looped.vgm"], tmp_path / "vgm.wav")
    packed = build.decode(build.bundled(PLUGIN), files["looped.vgz"], tmp_path / "vgz.wav")
    assert plain.data == packed.data


@pytest.mark.parametrize("name", ["looped.vgm", "tone.spc"])
def test_float_is_the_16_bit_samples_over_32768(build, files, tmp_path, name):
    pcm = build.decode(build.bundled(PLUGIN), files[name], tmp_path / "int.wav")
    got = build.decode(build.bundled(PLUGIN), files[name], tmp_path / "float.wav", want_float=True)
    assert (got.format_tag, got.bits) == (3, 32)
    assert got.data == array.array("f", [v / 32768.0 for v in pcm.samples()]).tobytes()


# ---- what must not become a WAV ----

def cut(data, at):
    return data[:at]


# name: the damaged bytes (each states a size the file no longer has)
DAMAGED = {
    "vgm-in-its-header": (".vgm", lambda: cut(vgm(), 0x30)),
    "vgm-in-its-commands": (".vgm", lambda: cut(vgm(), 0x60)),
    "vgm-in-its-gd3-tag": (".vgm", lambda: cut(vgm(), len(vgm()) - 10)),
    "vgz-cut": (".vgz", lambda: (lambda z: cut(z, len(z) // 2))(gzip.compress(vgm(), mtime=0))),
    "vgz-of-a-cut-vgm": (".vgz", lambda: gzip.compress(cut(vgm(), len(vgm()) - 10), mtime=0)),
    "spc-in-its-dsp-registers": (".spc", lambda: cut(spc(), 0x10180)),
    "not-music": (".nsf", lambda: b"NESM\x1a" + b"\x00" * 3),
}
# A VGM whose chip clock no chip has, which libgme would abort or stall on.
CLOCKS = {
    "vgm-psg-clock-beyond-any-chip": (".vgm", lambda: with_clock(0x0C, 0xA00001)),
    "vgm-ym2612-clock-beyond-any-chip": (".vgm", lambda: with_clock(0x2C, 0x40000000)),
}
DAMAGED.update(CLOCKS)


def with_clock(offset, clock):
    data = bytearray(vgm())
    struct.pack_into("<I", data, offset, clock)
    return bytes(data)


@pytest.fixture
def alone(build, kx):
    kx.add_decoder(PLUGIN)
    return lambda *args: build.run_kadex(*args, program=kx.exe)


@pytest.mark.parametrize("row", DAMAGED)
def test_cut_file_is_refused(alone, tmp_path, row):
    extension, make = DAMAGED[row]
    path = tmp_path / ("damaged" + extension)
    path.write_bytes(make())
    out = tmp_path / "out.wav"
    status, err = alone(path, out)
    assert status == 2, err
    assert err.endswith(OPEN_FAILED + TRAILER), err[-200:]
    assert not out.exists()


@pytest.mark.parametrize("clock", [(0x0C, 0xA00000), (0x0C, 0x80000000 | 3579545), (0x2C, 7670453)],
                         ids=["psg-at-the-bound", "second-psg", "ym2612-ntsc"])
def test_whole_vgm_plays_through_kadex(alone, tmp_path, clock):
    """The refusals above are the checks, not kadex or the library failing
    on these files: the whole file converts, its clocks up to the bound."""
    path = tmp_path / "tune.vgm"
    path.write_bytes(with_clock(*clock))
    out = tmp_path / "out.wav"
    status, err = alone(path, out)
    assert status == 0, err
    assert len(read_wav(out).data) == 4 * frames(2000 + FADE_MS)


def test_extensions_are_the_installed_librarys_type_list(alone, build):
    """The plugin's list is fixed, so that a walk past it loads nothing: it
    must be what the library it loads at Open plays, each type once."""
    gme = ctypes.CDLL("libgme.so.0")
    gme.gme_type_list.restype = ctypes.POINTER(ctypes.c_void_p)
    gme.gme_type_extension.restype = ctypes.c_char_p
    gme.gme_type_extension.argtypes = [ctypes.c_void_p]
    types, extensions = gme.gme_type_list(), []
    for i in range(64):
        if not types[i]:
            break
        extension = gme.gme_type_extension(types[i]).decode().lower()
        if extension and extension not in extensions:
            extensions.append(extension)
    assert "vgz" in extensions
    _, err = alone()
    assert err == listing((PLUGIN + build.library_suffix, ";".join("*." + e for e in extensions))), err
