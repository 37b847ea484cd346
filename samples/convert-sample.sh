#!/usr/bin/env bash
# kadex's main job, out of the box: installs what is missing (on Debian, as
# root), builds kadex with the one bundled plugin the sample needs (07-ogg,
# on libvorbisfile), installs it into build/kadex-install, and converts the
# bundled Ogg Vorbis sample to WAV. tests/run.sh builds everything.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh cmake make g++ pkg-config libstb-dev dpkg-dev
# The plugins' third-party libraries come from Debian's source packages.
third_party/deb-src.sh

build=build/release
prefix=$PWD/build/kadex-install
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKADEX_BUILD_TESTS=OFF -DKADEX_PLUGINS=ogg >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
cmake --install "$build" --prefix "$prefix" >/dev/null

wav=$PWD/build/arpeggio.wav
echo "\$ $prefix/bin/kadex samples/arpeggio.ogg $wav"
"$prefix/bin/kadex" samples/arpeggio.ogg "$wav"
echo
echo "The WAV is at $wav ($(stat -c %s "$wav") bytes)."
