#!/usr/bin/env bash
# fuzz/run.sh [--plain-libraries] [SECONDS-PER-TARGET]
# Builds every fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) into build/fuzz, makes the seed corpora,
# replays the saved reproducers under fuzz/regressions/, then fuzzes every
# target for SECONDS (default 60), all targets side by side. The corpora
# grow in build/fuzz/corpus/ from run to run; anything found lands in
# build/fuzz/artifacts/<target>/. Exits non-zero when a target finds
# something or a fixed reproducer fails again.
#
#   fuzz/run.sh        about a minute each
#   fuzz/run.sh 5      a short pass, as CI runs it
#   FUZZ_TARGETS="fuzz_conversion fuzz_sndfile" fuzz/run.sh 30   only these
#   fuzz/run.sh --plain-libraries 5   the native build's libraries, as the
#                                     test command's pass takes them
#
# The decoder targets instrument the plugins' own code and the libraries
# they link that are built from Debian's sources (third_party/build.sh
# native-fuzz: coverage and AddressSanitizer), so the corpus grows inside
# those libraries and their memory faults stop the run where they happen.
# The libraries from the system (libsndfile, libgme) are linked as
# installed, uninstrumented. --plain-libraries links the native build's
# libraries instead, uninstrumented too: they are built anyway for the
# presets, where the instrumented ones take a cold build of their own
# (docs/reliability.md, "Instrumented libraries").
set -uo pipefail
cd "$(dirname "$0")/.."
instrumented=ON
if [ "${1:-}" = --plain-libraries ]; then
  instrumented=OFF
  shift
fi
seconds=${1:-60}
source_dir=$PWD
build=$PWD/build/fuzz

for tool in clang clang++ cmake; do
  command -v $tool >/dev/null || { echo "fuzz/run.sh: $tool is missing (Debian: clang cmake libclang-rt-dev)" >&2; exit 1; }
done

mkdir -p "$build"
cmake -S fuzz -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKADEX_FUZZ_INSTRUMENTED_LIBRARIES=$instrumented >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 || { tail -n 40 "$build/build.log" >&2; exit 1; }
rm -rf "$build/seeds"
fuzz/make_seeds.sh "$build/seeds" || exit 1

export LSAN_OPTIONS="suppressions=$source_dir/fuzz/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1"
# A failed allocation returns null, as it does outside the sanitizer, so
# that what a decoder does with it is what gets tested.
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"

targets=()
# fuzz_fluidsynth is left out unless named too: each input loads the
# General MIDI bank (6 MB) and renders the whole song, so it runs about one
# input a second under the sanitizers, too few for a short pass.
# fuzz_gme is left out unless named (FUZZ_TARGETS=fuzz_gme): it fuzzes the
# installed libgme, whose open faults (docs/reliability.md, F37) it meets
# within minutes, and a finding fails the pass.
for t in ${FUZZ_TARGETS:-fuzz_command_line fuzz_path_rules fuzz_conversion fuzz_vorbis fuzz_sndfile fuzz_mpg123 fuzz_flac fuzz_ogg fuzz_ffmpeg fuzz_openmpt fuzz_wavpack}; do
  [ -x "$build/$t" ] && targets+=("$t")
done

# Inputs bigger than this are never tried: seeds are small, and a bound
# keeps every run of every target short.
max_len() { case $1 in fuzz_vorbis | fuzz_sndfile | fuzz_mpg123 | fuzz_flac | fuzz_ogg | fuzz_ffmpeg | fuzz_gme | fuzz_openmpt | fuzz_wavpack | fuzz_fluidsynth) echo 16384 ;; *) echo 4096 ;; esac; }
# -timeout: one input taking longer is a finding (kadex would hang on it).
common=(-timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=1024 -print_final_stats=1)

status=0

# ---- saved reproducers ----
# regressions/<target>/: found, fixed; each must run clean.
# regressions/open/<target>/: found, not fixed yet; told, not failed on.
replay() {  # replay DIR TARGET
  local dir=$1 t=$2 f
  for f in "$dir"/*; do
    [ -f "$f" ] || continue
    if timeout 120 "$build/$t" "${common[@]}" "$f" >"$build/replay.log" 2>&1; then
      echo "clean   $t $(basename "$f")"
    else
      echo "FAILS   $t $(basename "$f")"
      sed -n '/ERROR\|runtime error\|invariant broken\|timeout/{p;q}' "$build/replay.log"
      return 1
    fi
  done
}
echo "== saved reproducers"
for t in "${targets[@]}"; do
  replay "fuzz/regressions/$t" "$t" || status=1
  for f in fuzz/regressions/open/"$t"/*; do
    [ -f "$f" ] || continue
    # Without the leak suppressions: some of these show the leaks listed there.
    if LSAN_OPTIONS= timeout 120 "$build/$t" "${common[@]}" "$f" >"$build/replay.log" 2>&1; then
      echo "open    $t $(basename "$f"): runs clean now; move it to fuzz/regressions/$t/"
    else
      echo "open    $t $(basename "$f"): still reproduces"
    fi
  done
done

# ---- fuzzing ----
echo "== fuzzing each target for $seconds s"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  seeds=()
  [ -d "$build/seeds/$t" ] && seeds=("$build/seeds/$t")
  "$build/$t" "${common[@]}" -max_total_time="$seconds" -max_len="$(max_len "$t")" \
    -artifact_prefix="$build/artifacts/$t/" "$build/corpus/$t" "${seeds[@]}" >"$build/$t.log" 2>&1 &
  pids+=($!)
done

printf '%-18s %8s %12s %10s %s\n' target seconds executions corpus result
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  wait "${pids[$i]}"
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$t.log")
  corpus=$(find "$build/corpus/$t" -type f | wc -l)
  if [ $rc -eq 0 ]; then
    result=clean
  else
    result="FOUND ($(grep -m1 -oE 'ERROR: [A-Za-z]+: [a-z-]+|runtime error: .*|invariant broken: .*|ALARM: .*|out-of-memory.*' "$build/$t.log"))"
    status=1
  fi
  printf '%-18s %8s %12s %10s %s\n' "$t" "$seconds" "${runs:-?}" "$corpus" "$result"
done
if [ $status -ne 0 ]; then
  echo "Logs: $build/<target>.log; inputs: $build/artifacts/<target>/" >&2
fi
exit $status
