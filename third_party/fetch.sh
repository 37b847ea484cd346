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
# Package lists older than the mirror can name files it has since dropped:
# then the lists are refreshed (as root) and the version chosen again, once.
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

# choose: sets `version` to the pin when the Sources indexes offer it, else
# to the newest version offered above it.
choose() {
  local offered v newest=
  # Every version of PACKAGE in the indexes, once each.
  offered=$(apt-cache showsrc --only-source "$package" 2>/dev/null |
    awk '/^Package: / { ours = ($2 == pkg) } ours && /^Version: / { print $2 }' pkg="$package" |
    sort -u | sort -r -V)
  version=
  # sort -V is close to Debian's order but not the same (~, epochs): the
  # newest is chosen with dpkg's own comparison.
  for v in $offered; do
    [ "$v" = "$wanted" ] && version=$v
    if [ -z "$newest" ] || dpkg --compare-versions "$v" gt "$newest"; then newest=$v; fi
  done
  [ -z "$version" ] || return 0
  [ -n "$offered" ] || fail "apt offers no source package $package (wanted $wanted)"
  dpkg --compare-versions "$newest" gt "$wanted" ||
    fail "apt offers no $package at or above $wanted; it offers: $(echo $offered)"
  log "$package $wanted is no longer offered; taking $newest, the newest offered"
  version=$newest
}

# The .dsc of `version`: its file name carries the version without the epoch.
dsc() { echo "${package}_${version#*:}.dsc"; }
# dsc_files: "SHA256 NAME" for each file the .dsc lists.
dsc_files() {
  awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 } on && NF == 3 { print $1, $3 }' "$(dsc)"
}

# verify: every file the .dsc lists is present and matches its sum, but for
# upstream signatures, which may be missing; prints the names of those.
# Fails naming the first file that is missing or doesn't match.
verify() {
  local sum name
  while read -r sum name; do
    case $name in */*|.*) fail "$(dsc) lists a file outside its folder: $name" ;; esac
    if [ ! -e "$name" ]; then
      case $name in
        *.asc|*.sig) echo "$name"; continue ;;
        *) fail "$name, listed in $(dsc), did not arrive" ;;
      esac
    fi
    [ "$(sha256sum <"$name" | cut -d' ' -f1)" = "$sum" ] ||
      fail "$name does not match the SHA-256 sum in $(dsc)"
  done < <(dsc_files)
}

# failed_files: the names of the files apt says it failed to fetch.
failed_files() {
  sed -nE 's|^E: Failed to fetch [^ ]*/([^/ ]+) .*|\1|p' apt.log
}

# fetch_files: fetches the files of `version` into the current folder. Fails
# (1) with `why` set when apt could not fetch them; a passing network
# fault is tried again first, and a run that lacks only upstream
# signatures counts as fetched (verify checks the rest).
transient='timed out|Timeout|Temporary failure|Could not connect|Connection failed|Connection reset|Connection refused|Undetermined Error| 5[0-9][0-9] +[A-Za-z]'
fetch_files() {
  local try=1 status failed
  log "fetching $package $version"
  while :; do
    rm -f ./*
    # apt's own retries off: this loop decides, and pauses between tries.
    status=0
    apt-get source --download-only -q -o Acquire::Retries=0 "$package=$version" >apt.log 2>&1 || status=$?
    cat apt.log >&2
    [ "$status" -ne 0 ] || return 0
    failed=$(failed_files)
    if [ -f "$(dsc)" ] && [ -n "$failed" ] && ! grep -qvE '\.(asc|sig)$' <<<"$failed"; then
      return 0
    fi
    if [ "$try" -ge "$tries" ] || ! grep -qE "$transient" apt.log; then
      why="could not fetch $package $version: $(echo $failed) (apt's messages above say why)"
      return 1
    fi
    log "fetching $package $version failed on the network (try $try of $tries); trying again in $pause s"
    sleep "$pause"
    try=$((try + 1))
  done
}

work="$dest.download"
rm -rf "$dest" "$work"
# Nothing half-fetched stays behind: DEST appears whole or not at all.
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"
cd "$work"
choose
if ! fetch_files; then
  # Package lists older than the mirror name files it no longer has: with
  # the lists refreshed, the choice is made again, once.
  grep -qE 'Not Found|File not found|404' apt.log && [ "$(id -u)" -eq 0 ] || fail "$why"
  log "$why; refreshing apt's package lists and choosing again"
  apt-get update -q >&2 || fail "$why, and apt-get update failed"
  choose
  fetch_files || fail "$why"
fi
rm -f apt.log

skipped=$(verify)
check=()
for name in $skipped; do
  log "$name is missing on the mirror; unpacking without that upstream signature (every other file matches $(dsc))"
  check=(--no-check)
done
# dpkg-source checks the files against the .dsc itself, unless a signature
# is missing, when the sums checked above stand for it. It unpacks here, in
# the folder it links the upstream tarballs into.
dpkg-source -x "${check[@]}" "$(dsc)" tree >&2
mkdir -p "$dest"
mv tree "$dest/tree"
echo "$version" >"$dest/version"
cd /
rm -rf "$work"
echo "$version"
