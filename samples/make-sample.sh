#!/bin/sh
# Makes samples/arpeggio.ogg, the short sample that ships with kadex: a
# plucked arpeggio over a soft pad, three and a half seconds of stereo at
# 44.1 kHz, synthesized with sox and encoded with oggenc (Debian's sox and
# vorbis-tools). Running it again gives an equivalent file; it need not be
# byte for byte the same one.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Eight plucked notes, a quarter of a second apart, each ringing for one
# second, mixed onto one timeline.
i=0
for note in C4 E4 G4 C5 E5 G4 E4 C4; do
  sox -n -r 44100 -c 1 "$work/note$i.wav" synth 1 pluck "$note" fade 0 1 0.6 \
    pad "$((i * 11025))s"
  i=$((i + 1))
done
sox -m "$work"/note*.wav "$work/plucks.wav" norm -3

# A quiet chord underneath, slowly swelling, and a little room around both.
sox -n -r 44100 -c 1 "$work/pad.wav" synth 3.5 sine C3 synth sine mix G3 synth sine mix E4 \
  tremolo 0.5 40 fade 0.8 3.5 1.2 gain -12
sox -m "$work/plucks.wav" "$work/pad.wav" -c 2 -b 16 "$work/mix.wav" \
  remix 1 1 reverb 30 50 60 gain -n -1

oggenc -Q -q 3 -o "$here/arpeggio.ogg" "$work/mix.wav"
