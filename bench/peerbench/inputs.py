"""The signals and their encodings, kept under build/bench-inputs."""
import hashlib
import json
import subprocess
from concurrent.futures import ThreadPoolExecutor

from . import music
from .common import BENCH, BUILD_NATIVE, INPUTS, check_call, log

# What bench/make_signal.c makes.
SAMPLE_RATE = 44100
CHANNELS = 2

# Encoders at their default settings, as a user would run them; the formats
# that Debian has no encoding tool of their own for are made by ffmpeg.
def ffmpeg_encoder(codec):
    return lambda wav, out: ["ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", codec, out]


ENCODERS = {
    "flac": lambda wav, out: ["flac", "-s", "-f", "-o", out, wav],
    "ogg": lambda wav, out: ["oggenc", "-Q", "-o", out, wav],
    "opus": lambda wav, out: ["opusenc", "--quiet", wav, out],
    "mp3": lambda wav, out: ["lame", "--quiet", wav, out],
    "aac": ffmpeg_encoder("aac"),
    "alac": ffmpeg_encoder("alac"),
    "wv": ffmpeg_encoder("wavpack"),
    "wma": ffmpeg_encoder("wmav2"),
    "ac3": ffmpeg_encoder("ac3"),
}
# The file name's ending per format, where it is not the format's key: AAC
# and ALAC both come in .m4a files.
SUFFIXES = {"aac": "aac.m4a", "alac": "alac.m4a"}
# The formats of the short-file goals: every one; and of the batches.
SHORT_FORMATS = list(ENCODERS)
BATCH_FORMATS = ["flac", "ogg", "opus", "mp3"]
SHORT_LABEL = "1s"


def tool_version(argv):
    done = subprocess.run(argv, capture_output=True, text=True)
    text = (done.stdout or done.stderr).strip().splitlines()
    return text[0].strip() if text else "?"


def input_stamp(length):
    digest = hashlib.sha256((BENCH / "make_signal.c").read_bytes()).hexdigest()
    return {"generator": digest, "length": length_label(length), "formats": list(ENCODERS),
            "encoders": [tool_version(v) for v in (["flac", "--version"], ["oggenc", "--version"],
                                                    ["opusenc", "--version"], ["lame", "--version"],
                                                    ["ffmpeg", "-version"])]}


def length_label(length):
    """A length in minutes, or a label such as "1s" for the short files."""
    return length if isinstance(length, str) else f"{length}min"


def length_seconds(length):
    return int(length[:-1]) if isinstance(length, str) else length * 60


def input_name(length, key):
    if key in music.KEYS:
        return f"music-{length_label(length)}.{key}"
    return f"signal-{length_label(length)}.{SUFFIXES.get(key, key)}"


def make_inputs(minute_list):
    """The signal and its four encodings for each length, kept under
    build/bench-inputs and made again only when the generator or an encoder
    changed. The lengths and the encodings are made in parallel."""
    INPUTS.mkdir(parents=True, exist_ok=True)
    generator = BUILD_NATIVE / "bench" / "make_signal"

    def one(length):
        stamp_path = INPUTS / f"signal-{length_label(length)}.json"
        stamp = input_stamp(length)
        names = [input_name(length, e) for e in ENCODERS]
        if (stamp_path.exists() and json.loads(stamp_path.read_text()) == stamp
                and all((INPUTS / n).exists() for n in names)):
            return
        log(f"  making the {length_label(length)} signal and its encodings")
        wav = str(INPUTS / input_name(length, "wav"))
        check_call([str(generator), str(length_seconds(length)), wav])
        with ThreadPoolExecutor(len(ENCODERS)) as pool:
            for f in [pool.submit(check_call, make(wav, str(INPUTS / input_name(length, ext))),
                                  stdin=subprocess.DEVNULL)
                      for ext, make in ENCODERS.items()]:
                f.result()
        stamp_path.write_text(json.dumps(stamp))

    with ThreadPoolExecutor(len(minute_list)) as pool:
        for f in [pool.submit(one, m) for m in minute_list]:
            f.result()
    for length in minute_list:
        if not isinstance(length, str):
            make_music(length)


def make_music(minutes):
    """The music the rendering plugins play, each format about `minutes`
    long, made by the tests' writers (bench/peerbench/music.py); made again
    when a writer changed."""
    stamp_path = INPUTS / f"music-{length_label(minutes)}.json"
    stamp = {"writers": music.writers_digest(), "length": length_label(minutes), "formats": music.KEYS}
    if (stamp_path.exists() and json.loads(stamp_path.read_text()) == stamp
            and all((INPUTS / input_name(minutes, k)).exists() for k in music.KEYS)):
        return
    log(f"  making the {length_label(minutes)} music")
    for key in music.KEYS:
        music.write(key, minutes * 60, INPUTS / input_name(minutes, key))
    stamp_path.write_text(json.dumps(stamp))
