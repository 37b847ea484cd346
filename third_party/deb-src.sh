#!/usr/bin/env bash
# deb-src.sh
# Makes apt able to fetch source packages: when no source entry is
# configured, adds one for each binary entry the machine already has (same
# mirror, suites and components), then refreshes the package lists. The
# entries are derived here, from the machine's own sources, so no host name
# is ever written into the project.
set -euo pipefail

list=/etc/apt/sources.list.d/kadex-deb-src.sources
has_sources() {
  grep -rqsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/
}

if ! has_sources; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "apt has no source entries; run as root once to add them" >&2
    exit 1
  fi
  {
    # deb822 stanzas: the same stanza with deb-src as its type.
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && [ "$f" != "$list" ] || continue
      awk 'BEGIN { RS=""; ORS="\n\n" }
           /(^|\n)Types:[^\n]*deb([ \n]|$)/ && !/(^|\n)Enabled: *no/ {
             sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f"
    done
    # One-line entries become stanzas of their own.
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      sed -nE 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]]+([^[:space:]]+)[[:space:]]+(.*)$/Types: deb-src\nURIs: \2\nSuites: \3\nComponents: \4\n/p' "$f"
    done
  } >"$list.new"
  # Options in brackets (signed-by and the like) are kept by the stanzas only.
  mv "$list.new" "$list"
  echo "Added source entries for apt: $list" >&2
fi

# Source lists appear only after an update.
if ! ls /var/lib/apt/lists/*_Sources* >/dev/null 2>&1; then
  [ "$(id -u)" -eq 0 ] || { echo "apt's source lists are missing; run as root: apt-get update" >&2; exit 1; }
  apt-get update -q >&2
fi
