#!/usr/bin/env bash
# make_seeds.sh OUT_DIR
# Makes the seed corpora: OUT_DIR/<target>/ for every fuzz target. The audio
# seeds are tiny real files made here with Debian's sox and encoders, so that
# the mutations start from the formats the decoders really meet.
set -euo pipefail
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seeds() { mkdir -p "$out/$1"; echo "$out/$1"; }

# ---- argument vectors: a leading mode byte, then the arguments ----
d=$(seeds fuzz_command_line)
arg8() { printf '\0'; local first=1; for a in "$@"; do [ $first = 1 ] || printf '\0'; first=0; printf '%s' "$a"; done; }
arg8 kadex song.ogg > "$d/one-path"
arg8 kadex -f song.ogg out.wav > "$d/float-in-out"
arg8 kadex song.ogg - > "$d/to-stdout"
arg8 kadex - song.ogg out.wav > "$d/dash-first"
arg8 kadex -H > "$d/help"
arg8 kadex a b c d > "$d/too-many"
arg8 kadex '' song.ogg > "$d/empty-first"
arg8 kadex /home/me/song.mp3 > "$d/absolute"
arg8 kadex "$(printf '\xe6\x9b\xb2.ogg')" "$(printf '\xf0\x9f\x8e\xb5.wav')" > "$d/non-ascii"
arg8 kadex "$(printf '\xc0\xaf')" > "$d/overlong"
# UTF-16 units, little-endian, split at zero units.
printf '\001k\000\000\000s\000.\000o\000g\000g\000\000\000-\000f\000' > "$d/utf16"
printf '\001k\000\000\000\074\330\265\337.\000w\000\000\000\000\334' > "$d/utf16-surrogates"

# ---- paths and lists: no structure the fuzzer can't find; a few starts ----
d=$(seeds fuzz_path_rules)
printf 'song.OGG\0*.ogg;*.flac' > "$d/plain"
head -c 700 /dev/zero | tr '\0' '.' > "$d/dots"
printf '\377\377\377\377\377\377\377\377\377\377\377\377\377\377\377\377' > "$d/high-units"

# ---- plugin scripts: any bytes are a script ----
d=$(seeds fuzz_conversion)
printf '\0' > "$d/zero"
printf '\1\17\1\0\0\0\2\0\0\0\20\0\0\0\0\1\0\0\1\0\0\0\0\0\0' > "$d/small"
head -c 2048 /dev/zero | tr '\0' '\377' > "$d/all-ones"
awk 'BEGIN { for (i = 0; i < 1024; i++) printf "%c", (i * 37 + 11) % 256 }' > "$d/pattern"

# ---- real audio files ----
need() { command -v "$1" >/dev/null || { echo "make_seeds.sh: $1 is missing (Debian package $2)" >&2; exit 1; }; }
need sox sox
need oggenc vorbis-tools
need flac flac
need opusenc opus-tools
need speexenc speex
need lame lame
need ffmpeg ffmpeg

tone() {  # tone FILE RATE CHANNELS SECONDS [sox output options...]
  local file=$1 rate=$2 channels=$3 seconds=$4
  shift 4
  sox -R -n -r "$rate" -c "$channels" "$@" "$file" synth "$seconds" sine 440 sine 660 gain -3 2>/dev/null
}

tone "$work/mono8k.wav" 8000 1 0.1 -b 16
tone "$work/stereo22k.wav" 22050 2 0.1 -b 16
tone "$work/six.wav" 8000 6 0.05 -b 16

d=$(seeds fuzz_vorbis)
oggenc -Q -q 0 -o "$d/mono.ogg" "$work/mono8k.wav"
oggenc -Q -q 2 -o "$d/stereo.ogg" "$work/stereo22k.wav"
oggenc -Q -q 0 -o "$d/six.ogg" "$work/six.wav"
oggenc -Q -q 0 -o "$d/short.ogg" <(sox -R -n -r 8000 -c 1 -b 16 -t wav - synth 0.005 sine 440 2>/dev/null)

d=$(seeds fuzz_sndfile)
# The formats the plugin lists.
tone "$d/pcm16.paf" 8000 1 0.05 -b 16
tone "$d/pcm24.paf" 8000 2 0.05 -b 24
tone "$d/pcm16.htk" 8000 1 0.05 -b 16
tone "$d/pcm16.mat" 8000 2 0.05 -b 16 -t mat5
tone "$d/float.mat" 8000 1 0.05 -e floating-point -b 32 -t mat5
tone "$d/pcm16-mat4.mat" 8000 1 0.05 -b 16 -t mat4
tone "$d/pcm16.xi" 8000 1 0.05 -b 16
tone "$d/pcm16.sf" 8000 1 0.05 -b 16
tone "$d/alaw.sf" 8000 1 0.05 -e a-law

d=$(seeds fuzz_mpg123)
lame --silent -b 32 "$work/mono8k.wav" "$d/mono.mp3"
lame --silent -V 6 "$work/stereo22k.wav" "$d/vbr-stereo.mp3"
lame --silent -t -b 24 "$work/mono8k.wav" "$d/no-tag.mp3"
lame --silent -b 32 --tt seed --id3v2-only "$work/mono8k.wav" "$d/id3v2.mp3"
ffmpeg -v error -y -i "$work/stereo22k.wav" -c:a mp2 -b:a 64k -f mp2 "$d/stereo.mp2"
d=$(seeds fuzz_flac)
flac -s --best -o "$d/mono.flac" "$work/mono8k.wav"
flac -s -o "$d/stereo.flac" "$work/stereo22k.wav"
flac -s -o "$d/six.flac" "$work/six.wav"
tone "$work/pcm24.wav" 8000 2 0.05 -b 24
flac -s -o "$d/pcm24.flac" "$work/pcm24.wav"
tone "$work/u8.wav" 8000 1 0.05 -e unsigned-integer -b 8
flac -s -o "$d/u8.flac" "$work/u8.wav"
# A minute of digital silence, ten runs of frames in 2 KB: 06-flac decodes
# it on several threads, each finding its run's first frame in the file.
sox -D -n -r 8000 -c 2 -b 16 "$work/silence.wav" trim 0 60 2>/dev/null
flac -s --no-padding -o "$d/long-silence.flac" "$work/silence.wav"

d=$(seeds fuzz_ogg)
oggenc -Q -q 0 -o "$d/vorbis-mono.ogg" "$work/mono8k.wav"
oggenc -Q -q 0 -o "$d/vorbis-six.ogg" "$work/six.wav"
opusenc --quiet --bitrate 16 "$work/mono8k.wav" "$d/opus-mono.ogg"
opusenc --quiet --bitrate 24 "$work/six.wav" "$d/opus-six.ogg"
# Chained: two links, each with its own serial number.
oggenc -Q -q 0 -s 1 -o "$work/a.ogg" "$work/mono8k.wav"
oggenc -Q -q 0 -s 2 -o "$work/b.ogg" "$work/stereo22k.wav"
cat "$work/a.ogg" "$work/b.ogg" > "$d/vorbis-chained.ogg"
opusenc --quiet --bitrate 16 --serial 1 "$work/mono8k.wav" "$work/a.opus"
opusenc --quiet --bitrate 16 --serial 2 "$work/mono8k.wav" "$work/b.opus"
cat "$work/a.opus" "$work/b.opus" > "$d/opus-chained.ogg"
# The same file twice: two links under one serial number.
cat "$work/a.ogg" "$work/a.ogg" > "$d/vorbis-twice.ogg"
# The other codecs and channel mappings an Ogg file holds.
flac -s --ogg -o "$d/flac.oga" "$work/mono8k.wav"
speexenc --quiet "$work/mono8k.wav" "$d/speex-mono.spx"
speexenc --quiet --stereo "$work/stereo22k.wav" "$d/speex-stereo.spx"
ff() { ffmpeg -v error -nostdin -y "$@"; }
ff -i "$work/six.wav" -c:a libopus -b:a 32k -mapping_family 255 "$d/opus-family-255.opus"

d=$(seeds fuzz_ffmpeg)
need wavpack wavpack
need mpcenc musepack-tools
ff -i "$work/mono8k.wav" -c:a aac -b:a 16k "$d/aac.m4a"
ff -i "$work/stereo22k.wav" -c:a alac -movflags +faststart "$d/alac.m4a"
ff -i "$work/stereo22k.wav" -c:a wmav2 -b:a 32k "$d/wmav2.wma"
ff -i "$work/six.wav" -c:a ac3 -b:a 96k "$d/six.ac3"
ff -i "$work/mono8k.wav" -c:a tta "$d/mono.tta"
ff -i "$work/mono8k.wav" -c:a flac "$d/flac.mka"
ff -i "$work/stereo22k.wav" -c:a pcm_s24le "$d/pcm24.caf"
ff -i "$work/mono8k.wav" -c:a aac -b:a 16k "$d/adts.aac"
wavpack -q "$work/mono8k.wav" -o "$d/mono.wv"
# Musepack knows 32 to 48 kHz only.
tone "$work/stereo44k.wav" 44100 2 0.1 -b 16
mpcenc --silent "$work/stereo44k.wav" "$d/stereo.mpc"
# The PCM containers it serves, sox's VOC (whose block size the plugin
# mends), ALAC in CAF, and a program stream with a picture.
tone "$d/pcm16.wav" 8000 1 0.05 -b 16
tone "$d/pcm16.aiff" 8000 1 0.05 -b 16
tone "$d/sox.voc" 8000 2 0.05 -b 16
ff -i "$work/mono8k.wav" -c:a alac "$d/alac.caf"
ff -f lavfi -i testsrc=size=16x16:rate=5:duration=0.1 -i "$work/mono8k.wav" -map 0:v -map 1:a -c:v mpeg2video \
  -c:a mp2 -f mpeg "$d/video.mpg"
# Console music, written as the gme tests write it: a looped VGM, one that
# stops, and the looped one gzip'd. (An SPC is 66 KiB, beyond the bound.)
d=$(seeds fuzz_gme)
python3 - "$d" "$(dirname "$0")/../tests" <<'PY'
import gzip, sys
sys.path.insert(0, sys.argv[2])
from chip_music import vgm
out = sys.argv[1]
open(f"{out}/looped.vgm", "wb").write(vgm(intro_ms=100, loop_ms=50))
open(f"{out}/once.vgm", "wb").write(vgm(intro_ms=100, loop_ms=50, looped=False))
open(f"{out}/looped.vgz", "wb").write(gzip.compress(vgm(intro_ms=100, loop_ms=50), mtime=0))
PY

d=$(seeds fuzz_openmpt)
# Tracker modules: the tests' own generator, a one-pattern tune, the
# three-order one and a Scream Tracker 3 module.
python3 - "$d" "$(cd "$(dirname "$0")/../tests" && pwd)" <<'PY'
import sys
from pathlib import Path
sys.path.insert(0, sys.argv[2])
from modules import make_mod, make_s3m
make_mod(Path(sys.argv[1]) / "one-pattern.mod", orders=(0,), speed=1, break_row=16)
make_mod(Path(sys.argv[1]) / "three-orders.mod")
make_s3m(Path(sys.argv[1]) / "two-voices.s3m")
PY

d=$(seeds fuzz_wavpack)
# WavPack at each depth the plugin packs, floats, a lossy hybrid file (its
# correction file can't come along: the target reads one input) and one
# with an MD5 signature.
tone "$work/u8.wav" 8000 1 0.1 -b 8 -e unsigned-integer
tone "$work/s24.wav" 8000 2 0.1 -b 24
tone "$work/f32.wav" 8000 2 0.1 -b 32 -e floating-point
wavpack -q -y "$work/u8.wav" -o "$d/u8.wv"
wavpack -q -y -h "$work/s24.wav" -o "$d/s24.wv"
wavpack -q -y "$work/f32.wav" -o "$d/f32.wv"
wavpack -q -y -b2 "$work/mono8k.wav" -o "$d/lossy.wv"
wavpack -q -y -m "$work/stereo22k.wav" -o "$d/md5.wv"

d=$(seeds fuzz_fluidsynth)
# MIDI files: the tests' own writer, format 0 with running status, format 1
# with tempo changes and the drum channel.
python3 - "$d" "$(cd "$(dirname "$0")/../tests" && pwd)" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
import midi_files
for kind in ("running status", "tempo changes", "drums"):
    open(f"{sys.argv[1]}/{kind.replace(' ', '-')}.mid", "wb").write(midi_files.song(kind))
PY

# Seeds must stay small: the mutations then reach the headers.
find "$out" -type f -size +64k -delete
