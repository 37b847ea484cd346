#!/usr/bin/env bash
# third_party/build.sh TARGET
# Builds the libraries listed in libraries.txt for TARGET (native or
# windows) as static libraries, from Debian's source packages, into a cache
# outside the source tree, and prints each library's install prefix, one a
# line, in the list's order. Progress goes to standard error.
#
# A library is built again only when its line in the list, its recipe, this
# script, a library it needs, or the compiler changes: each prefix is named
# by a hash of all of those. Sources come from `apt-get source`, which checks
# every file against Debian's signed index.
#
# KADEX_CACHE overrides the cache folder (default ~/.cache/kadex),
# KADEX_JOBS the number of parallel jobs (default: the number of cores).
set -euo pipefail
shopt -s inherit_errexit

here=$(cd "$(dirname "$0")" && pwd)
target=${1:?usage: build.sh native|windows}
cache=${KADEX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kadex}
jobs=${KADEX_JOBS:-$(nproc)}
log() { echo "third_party: $*" >&2; }

case $target in
  native)
    host=
    export CC=gcc CXX=g++ AR=ar RANLIB=ranlib NM=nm STRIP=strip
    # Linked into shared plugins, so position-independent.
    flags="-O2 -g -fPIC"
    ;;
  windows)
    host=i686-w64-mingw32
    export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib NM=$host-nm STRIP=$host-strip
    export WINDRES=$host-windres
    # SSE2 for floating point, as on the native target, so lossy decoders
    # compute the same way on both; a caller may hand over a stack aligned
    # to 4 bytes only, which -mstackrealign makes safe for SSE spills.
    flags="-O2 -g -msse2 -mfpmath=sse -mstackrealign"
    ;;
  *) echo "usage: build.sh native|windows" >&2; exit 2 ;;
esac
export CFLAGS="$flags" CXXFLAGS="$flags" JOBS=$jobs HOST=$host
toolchain="$target $($CC -dumpmachine) $($CC --version | head -n 1) $flags"

mkdir -p "$cache/sources" "$cache/$target" "$cache/work"
# One build per target at a time: parallel configures of two presets wait here.
exec 9>"$cache/$target.lock"
flock 9

# fetch NAME PACKAGE VERSION: the unpacked source tree, Debian's patches applied.
fetch() {
  local dir="$cache/sources/$2_$3"
  if [ ! -f "$dir/.complete" ]; then
    "$here/deb-src.sh"
    log "fetching $2 $3"
    rm -rf "$dir" "$dir.tmp"
    mkdir -p "$dir.tmp"
    (
      cd "$dir.tmp"
      # A mirror may lack a file of a version that another suite also
      # carries (a security update, say): then it's asked of each suite.
      dsc="$2_${3#*:}.dsc"
      apt-get source --download-only -q "$2=$3" >&2 || {
        for suite in $(apt-get indextargets --format '$(RELEASE)' 'Created-By: Sources' | sort -u); do
          rm -f ./*
          apt-get source --download-only -q "$2/$suite" >&2 && [ -f "$dsc" ] && break
        done
      }
      [ -f "$dsc" ] || { log "apt has no source package $2 $3"; exit 1; }
      dpkg-source -x "$dsc" tree >&2
    )
    touch "$dir.tmp/.complete"
    mv "$dir.tmp" "$dir"
  fi
  echo "$dir/tree"
}

# For recipes: an autotools build of the static libraries alone, into $PREFIX.
autotools_static() {
  ./configure --prefix="$PREFIX" ${HOST:+--host=$HOST} --disable-shared --enable-static "$@"
  make -j"$JOBS"
  make install
}

declare -A prefix_of key_of
while read -r name package version needs; do
  case $name in ''|'#'*) continue ;; esac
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
  key=$( { echo "$name $package $version $deps_keys $toolchain"; cat "$recipe" "$0"; } | sha256sum | cut -c1-16)
  # Without the epoch ("7:"): a colon would split the pkg-config search path.
  prefix="$cache/$target/$name-${version#*:}-$key"
  key_of[$name]=$key
  prefix_of[$name]=$prefix
  if [ ! -f "$prefix/.complete" ]; then
    source_tree=$(fetch "$name" "$package" "$version")
    work="$cache/work/$target-$name-$key"
    log "building $name $version for $target"
    rm -rf "$work" "$prefix"
    cp -a "$source_tree" "$work"
    start=$SECONDS
    (
      cd "$work"
      export PREFIX="$prefix"
      # Only the libraries built here: nothing of the build machine's own.
      export PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR="${dep_pc%:}"
      export CPPFLAGS="$dep_cppflags" LDFLAGS="$dep_ldflags"
      [ -n "$PKG_CONFIG_LIBDIR" ] || export PKG_CONFIG_LIBDIR=/nonexistent
      # shellcheck source=/dev/null
      . "$recipe"
      build >"$work.log" 2>&1 || { tail -n 40 "$work.log" >&2; exit 1; }
    )
    # What the licence of a bundled library asks to travel with it.
    mkdir -p "$prefix/share/kadex-notices"
    {
      echo "$name $version, built from the Debian source package $package $version"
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
done <"$here/libraries.txt"
