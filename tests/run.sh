#!/usr/bin/env bash
# Builds kadex for every target and runs every test: the native build, the
# native build under AddressSanitizer + UndefinedBehaviorSanitizer, the
# 32-bit Windows build under Wine and the 64-bit one (built and tested, not
# shipped), with a short pass of the fuzz targets first. On a fresh Debian machine, as root, it first installs whatever is
# missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake make g++ googletest libgtest-dev
  g++-mingw-w64-i686 wine wine32:i386 g++-mingw-w64-x86-64-posix wine64
  python3 python3-pytest python3-pytest-xdist locales
  pkg-config libstb-dev libsndfile1-dev libmpg123-dev libgme-dev zlib1g-dev libfluidsynth-dev timgm6mb-soundfont
  vorbis-tools libvorbisfile3 flac opus-tools lame mpg123 sox ffmpeg alsa-utils wavpack musepack-tools speex openmpt123 fluidsynth
  clang libclang-rt-14-dev valgrind
  dpkg-dev autoconf automake libtool nasm
  file groff-base man-db python3-debian
)

scripts/install-packages.sh "${packages[@]}"
# The plugins' third-party libraries come from Debian's source packages.
third_party/deb-src.sh
# Wine takes the arguments' encoding from the glibc locale of the run: the
# Windows tests run in ja_JP.UTF-8 (code page 932) and need it generated.
if ! locale -a 2>/dev/null | grep -qix 'ja_JP.utf8'; then
  localedef -i ja_JP -f UTF-8 ja_JP.UTF-8
fi

jobs=$(nproc)
status=0

# The Windows targets' third-party libraries, most of a cold run, build in
# the background at the lowest priority, on the cores the native steps
# leave idle (configure scripts, links, the tail of a test run). The two
# targets build side by side from the start: much of a library's build runs
# on one core (configure, the last large file), and the other target's then
# takes the core left over, rather than the foreground waiting at the end
# for the second target's. A preset's configure waits for its target's
# build (build.sh takes a lock per target) and then finds the libraries in
# the cache; one that failed here is built, and fails, again there.
# Job control gives each a process group of its own, which a run that stops
# early takes down with it; they stay in this session, where the kernel's
# per-session scheduling groups would otherwise share the cores half and
# half between them and the foreground, whatever the nice value.
mkdir -p build
background=()
set -m
for target in i686-w64-mingw32 x86_64-w64-mingw32; do
  nice -n 19 third_party/build.sh "$target" </dev/null >/dev/null 2>"build/third-party-$target.log" &
  background+=($!)
done
set +m
trap 'for job in "${background[@]}"; do kill -- -"$job" 2>/dev/null || true; done' EXIT

# A short pass of every fuzz target (fuzz/run.sh alone runs a minute each),
# on the native build's libraries, which the presets need anyway: the
# instrumented ones would add a cold build of about 36 minutes on two cores.
echo "== fuzz"
fuzz/run.sh --plain-libraries 5 || status=1
declare -A triplet=([windows]=i686-w64-mingw32 [windows64]=x86_64-w64-mingw32)
for preset in native asan windows windows64; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  if [ -n "${triplet[$preset]:-}" ]; then
    cat "build/third-party-${triplet[$preset]}.log" >&2
  fi
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" || status=1
done

wait "${background[@]}" || true

# Wine's server for each test prefix outlives the last program by a while.
for preset in windows windows64; do
  WINEPREFIX="$PWD/build/$preset/wineprefix" wineserver -k 2>/dev/null || true
done
exit $status
