#!/usr/bin/env bash
# third_party/fetch.sh PACKAGE VERSION DEST
# Unpacks Debian's source package PACKAGE into DEST/tree, Debian's patches
# applied, and prints the version it unpacked, which is written to
# DEST/version too. Progress and apt's own output go to standard error.
#
# VERSION is the preferred version. When the machine's Sources indexes no
# longer offer it (a security update or a point release replaced it), the
# newest version they offer above it is taken instead, and said so; nothing
# older is ever taken.
#
# apt checks every file it fetches against the signed Sources index. A
# mirror sometimes lacks an upstream signature (*.asc, *.sig) that the .dsc
# lists: that file alone may be missing, once every other file is present
# and matches the .dsc's SHA-256 sums, checked here.
#
# A fetch that fails on what looks like a passing network fault (a time-out,
# a 5xx answer, a refused connection) is tried again: KADEX_FETCH_TRIES
# times in all (default 4), KADEX_FETCH_PAUSE seconds apart (default 15).
#
# apt runs with the machine's configuration, or with the one APT_CONFIG
# names (the tests use a repository of their own that way).
set -euo pipefail
shopt -s inherit_errexit

package=${1:?usage: fetch.sh PACKAGE VERSION DEST}
wanted=${2:?usage: fetch.sh PACKAGE VERSION DEST}
dest=$(realpath -m "${3:?usage: fetch.sh PACKAGE VERSION DEST}")
tries=${KADEX_FETCH_TRIES:-4}
pause=${KADEX_FETCH_PAUSE:-15}
log() { echo "third_party: $*" >&2; }
fail() { log "$*"; exit 1; }

# Every version of PACKAGE in the Sources indexes, newest first, once each.
offered=$(apt-cache showsrc --only-source "$package" 2>/dev/null |
  awk '/^Package: / { ours = ($2 == pkg) } ours && /^Version: / { print $2 }' pkg="$package" |
  sort -u | sort -r -V)
# sort -V is close to Debian's order but not the same (~, epochs): the
# newest is chosen with dpkg's own comparison.
version=
newest=
for v in $offered; do
  [ "$v" = "$wanted" ] && version=$v
  if [ -z "$newest" ] || dpkg --compare-versions "$v" gt "$newest"; then newest=$v; fi
done
if [ -z "$version" ]; then
  [ -n "$offered" ] || fail "apt offers no source package $package (wanted $wanted)"
  dpkg --compare-versions "$newest" gt "$wanted" ||
    fail "apt offers no $package at or above $wanted; it offers: $(echo $offered)"
  log "$package $wanted is no longer offered; taking $newest, the newest offered"
  version=$newest
fi

# The .dsc's file name carries the version without its epoch.
dsc="${package}_${version#*:}.dsc"
download="$dest.download"

# dsc_files: "SHA256 NAME" for each file the .dsc lists.
dsc_files() {
  awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 } on && NF == 3 { print $1, $3 }' "$dsc"
}

# verify: every file the .dsc lists is present and matches its sum, but for
# upstream signatures, which may be missing; prints the names of those.
# Fails naming the first file that is missing or doesn't match.
verify() {
  local sum name
  while read -r sum name; do
    case $name in */*|.*) fail "$dsc lists a file outside its folder: $name" ;; esac
    if [ ! -e "$name" ]; then
      case $name in
        *.asc|*.sig) echo "$name"; continue ;;
        *) fail "$name, listed in $dsc, did not arrive" ;;
      esac
    fi
    [ "$(sha256sum <"$name" | cut -d' ' -f1)" = "$sum" ] ||
      fail "$name does not match the SHA-256 sum in $dsc"
  done < <(dsc_files)
}

# failed_files: the names of the files apt says it failed to fetch.
failed_files() {
  sed -nE 's|^E: Failed to fetch [^ ]*/([^/ ]+) .*|\1|p' apt.log
}

rm -rf "$dest" "$download" "$dest.tree"
# Nothing half-fetched stays behind: DEST appears whole or not at all.
trap 'rm -rf "$download" "$dest.tree"' EXIT
mkdir -p "$download"
cd "$download"
log "fetching $package $version"
transient='timed out|Timeout|Temporary failure|Could not connect|Connection failed|Connection reset|Connection refused|Undetermined Error| 5[0-9][0-9] +[A-Za-z]'
try=1
while :; do
  rm -f ./*
  # apt's own retries off: this loop decides, and pauses between tries.
  status=0
  apt-get source --download-only -q -o Acquire::Retries=0 "$package=$version" >apt.log 2>&1 || status=$?
  cat apt.log >&2
  [ "$status" -eq 0 ] && break
  # Only upstream signatures failed: the rest is checked below, and the
  # fetch goes on without them.
  failed=$(failed_files)
  if [ -f "$dsc" ] && [ -n "$failed" ] && ! grep -qvE '\.(asc|sig)$' <<<"$failed"; then
    break
  fi
  if [ "$try" -ge "$tries" ] || ! grep -qE "$transient" apt.log; then
    fail "could not fetch $package $version:" $failed "(apt's messages above say why)"
  fi
  log "fetching $package $version failed on the network (try $try of $tries); trying again in $pause s"
  sleep "$pause"
  try=$((try + 1))
done
rm -f apt.log

skipped=$(verify)
check=()
for name in $skipped; do
  log "$name is missing on the mirror; unpacking without that upstream signature (every other file matches $dsc)"
  check=(--no-check)
done
# dpkg-source checks the files against the .dsc itself, unless a signature
# is missing, when the sums checked above stand for it.
dpkg-source -x "${check[@]}" "$dsc" "$dest.tree" >&2
mkdir -p "$dest"
mv "$dest.tree" "$dest/tree"
echo "$version" >"$dest/version"
cd /
rm -rf "$download"
echo "$version"
