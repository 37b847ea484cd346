#!/usr/bin/env bash
# third_party/build.sh TARGET [LIBRARY...]
# Builds the libraries listed in libraries.txt for TARGET (native; native-fuzz,
# the native libraries instrumented for the fuzz targets; or the triplet of a
# mingw-w64 cross compiler: i686-w64-mingw32, x86_64-w64-mingw32) as static
# libraries, from Debian's source packages,
# into a cache outside the source tree, and prints each library's install
# prefix, one a line, in the list's order. Progress goes to standard error.
# Given names, it builds only those libraries and the ones they need.
#
# A library is built again only when its line in the list, its recipe, this
# script, a library it needs, or the compiler changes: each prefix is named
# by a hash of all of those. Sources come from `apt-get source`, which checks
# every file against Debian's signed index (fetch.sh, which also takes a
# newer version when the mirror no longer offers the pinned one).
#
# KADEX_CACHE overrides the cache folder (default ~/.cache/kadex),
# KADEX_JOBS the number of parallel jobs (default: the number of cores).
set -euo pipefail
shopt -s inherit_errexit

usage="usage: build.sh native|native-fuzz|i686-w64-mingw32|x86_64-w64-mingw32 [LIBRARY...]"
here=$(cd "$(dirname "$0")" && pwd)
target=${1:?$usage}
shift
cache=${KADEX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kadex}
jobs=${KADEX_JOBS:-$(nproc)}
log() { echo "third_party: $*" >&2; }

# Flags every link of a program takes besides the compiler's (configure's checks).
ldflags=
case $target in
  native)
    host=
    export CC=gcc CXX=g++ AR=ar RANLIB=ranlib NM=nm STRIP=strip
    # Linked into shared plugins, so position-independent. Line tables only
    # (-g1): a sanitizer's or a profiler's report still names file and line
    # inside a library, and a C++ library builds in about a quarter less time
    # than with -g.
    flags="-O2 -g1 -fPIC"
    ;;
  native-fuzz)
    # For the fuzz targets (fuzz/): clang's coverage for libFuzzer, so that
    # the corpus grows inside the libraries too, and AddressSanitizer, so
    # that a library's memory fault stops the run where it happens. -O1, as
    # sanitizer builds usually take: quicker to build, frames still true.
    host=
    export CC=clang CXX=clang++ AR=ar RANLIB=ranlib NM=nm STRIP=strip
    flags="-O1 -g -fPIC -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address"
    # Programs a configure script links need the sanitizer's runtime too;
    # the leaks of those that it runs are none of this build's business.
    ldflags="-fsanitize=address"
    export ASAN_OPTIONS=detect_leaks=0
    ;;
  *-w64-mingw32)
    host=$target
    export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib NM=$host-nm STRIP=$host-strip
    export WINDRES=$host-windres
    # No debug information: the Windows images keep none of their own in
    # them, and it made up a third of the time these libraries take to build.
    flags="-O2"
    # 32-bit: SSE2 for floating point, as on the native target, so lossy
    # decoders compute the same way on both; a caller may hand over a stack
    # aligned to 4 bytes only, which -mstackrealign makes safe for SSE
    # spills. 64-bit code has both already.
    [ "$host" != i686-w64-mingw32 ] || flags+=" -msse2 -mfpmath=sse -mstackrealign"
    ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
export CFLAGS="$flags" CXXFLAGS="$flags" JOBS=$jobs HOST=$host
toolchain="$target $($CC -dumpmachine) $($CC --version | head -n 1) $flags $ldflags"

mkdir -p "$cache/sources" "$cache/$target" "$cache/work"
# One build per target at a time: parallel configures of two presets wait here.
exec 9>"$cache/$target.lock"
flock 9

# sources PACKAGE VERSION: the folder holding the unpacked source tree
# (tree/, Debian's patches applied) and the version it is (version, written
# last), fetched once for each pinned version.
sources() {
  local dir="$cache/sources/$1_$2"
  if [ ! -f "$dir/version" ]; then
    # The other target's build may be fetching the same package.
    (
      flock 8
      if [ ! -f "$dir/version" ]; then
        "$here/deb-src.sh"
        "$here/fetch.sh" "$1" "$2" "$dir" >/dev/null
      fi
    ) 8>"$cache/sources.lock"
  fi
  echo "$dir"
}

# For recipes: an autotools build of the static libraries alone, into $PREFIX.
autotools_static() {
  ./configure --prefix="$PREFIX" ${HOST:+--host=$HOST} --disable-shared --enable-static "$@"
  make -j"$JOBS"
  make install
}

# The list's lines, without comments; then the names asked for, with the
# libraries each needs (a library needs only those listed before it).
lines=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$here/libraries.txt")
names=("$@")
[ $# -gt 0 ] || read -r -d '' -a names < <(awk '{ print $1 }' <<<"$lines") || true
declare -A wanted
for name in "${names[@]}"; do
  grep -q "^$name " <<<"$lines" || { echo "third_party: no library $name in libraries.txt" >&2; exit 2; }
  wanted[$name]=1
done
while read -r name package version needs; do
  if [ -n "${wanted[$name]:-}" ]; then
    for dep in $needs; do wanted[$dep]=1; done
  fi
done < <(tac <<<"$lines")

declare -A prefix_of key_of
while read -r name package version needs; do
  [ -n "${wanted[$name]:-}" ] || continue
  recipe="$here/recipes/$name.sh"
  deps_keys=
  dep_pc=
  dep_cppflags=
  dep_ldflags=
  for dep in $needs; do
    deps_keys+="${key_of[$dep]:?$name needs $dep, which must come earlier in the list} "
    dep_pc+="${prefix_of[$dep]}/lib/pkgconfig:"
    dep_cppflags+=" -I${prefix_of[$dep]}/include"
    dep_ldflags+=" -L${prefix_of[$dep]}/lib"
  done
  source_dir=$(sources "$package" "$version")
  source_tree=$source_dir/tree
  # The version fetched: the pin, or the newer one that replaced it.
  built=$(cat "$source_dir/version")
  key=$( { echo "$name $package $version $built $deps_keys $toolchain"; cat "$recipe" "$0"; } | sha256sum | cut -c1-16)
  # Without the epoch ("7:"): a colon would split the pkg-config search path.
  prefix="$cache/$target/$name-${built#*:}-$key"
  key_of[$name]=$key
  prefix_of[$name]=$prefix
  if [ ! -f "$prefix/.complete" ]; then
    work="$cache/work/$target-$name-$key"
    log "building $name $built for $target"
    rm -rf "$work" "$prefix"
    cp -a "$source_tree" "$work"
    start=$SECONDS
    (
      cd "$work"
      export PREFIX="$prefix"
      # Only the libraries built here: nothing of the build machine's own.
      export PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR="${dep_pc%:}"
      export CPPFLAGS="$dep_cppflags" LDFLAGS="$dep_ldflags${ldflags:+ $ldflags}"
      [ -n "$PKG_CONFIG_LIBDIR" ] || export PKG_CONFIG_LIBDIR=/nonexistent
      # shellcheck source=/dev/null
      . "$recipe"
      build >"$work.log" 2>&1 || { tail -n 40 "$work.log" >&2; exit 1; }
    )
    # What the licence of a bundled library asks to travel with it.
    mkdir -p "$prefix/share/kadex-notices"
    {
      echo "$name $built, built from the Debian source package $package $built"
      for f in "$source_tree"/COPYING* "$source_tree"/LICENSE* "$source_tree"/debian/copyright; do
        [ -f "$f" ] || continue
        printf '\n==> %s <==\n\n' "${f#"$source_tree"/}"
        cat "$f"
      done
    } >"$prefix/share/kadex-notices/$name.txt"
    touch "$prefix/.complete"
    rm -rf "$work" "$work.log"
    log "built $name in $((SECONDS - start)) s"
  fi
  # Other builds of this library that no checkout has asked for in a week go.
  touch "$prefix/.complete"
  find "$cache/$target" -maxdepth 2 -path "$cache/$target/$name-*/.complete" -mtime +7 -printf '%h\n' |
    xargs -r rm -rf
  echo "$prefix"
done <<<"$lines"
