#!/usr/bin/env bash
# A minimal Debian bookworm root file system that can boot systemd and
# install DEB without the network: prints the path of its tarball.
#   bookworm_root.sh DEB
# Built once with debootstrap from the Debian archive this machine's apt
# uses, then kept in the cache directory ($QM_SYSTEM_CACHE, by default
# ~/.cache/quellmarsh-wsbridge) for every later run: a new tarball only when
# the package list or the archive changes. Concurrent callers wait for the
# one that builds it.
set -euo pipefail

deb="$1"
suite=bookworm
# Booting needs systemd and the bus; the rest are what DEB depends on.
base=(systemd systemd-sysv dbus)

# The Depends field as bare package names: versions and alternatives after
# the first dropped, as debootstrap --include takes them.
depends() {
  dpkg-deb -f "$1" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' -e '/^$/d'
}

# The first archive for the suite in apt's sources, one-line or deb822 form.
mirror() {
  local uri
  uri="$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk -v s="$suite" '$1 == "deb" && $3 == s { print $2; exit }')"
  if [ -z "$uri" ]; then
    uri="$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v s="$suite" '
      /^URIs:/ { u = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == s) found = u }
      /^$/ { if (found) { print found; exit } u = "" }
      END { if (found) print found }' | head -n 1)"
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}

mapfile -t packages < <({ printf '%s\n' "${base[@]}"; depends "$deb"; } | sort -u)
archive="$(mirror)"
key="$(printf '%s\n' "$suite" "$archive" "${packages[@]}" | sha256sum | cut -c1-16)"
cache="${QM_SYSTEM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quellmarsh-wsbridge}"
tarball="$cache/$suite-root-$key.tar.zst"

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ ! -s "$tarball" ]; then
  work="$(mktemp -d "$cache/build.XXXXXX")"
  trap 'rm -rf --one-file-system "$work"' EXIT
  echo "bookworm_root: debootstrap $suite from $archive (once; cached in $cache)" >&2
  include="$(IFS=,; echo "${packages[*]}")"
  if ! debootstrap --variant=minbase --include="$include" "$suite" "$work/root" "$archive" >"$work/log" 2>&1; then
    tail -n 20 "$work/log" >&2
    exit 1
  fi
  tar --zstd -C "$work/root" --numeric-owner -cf "$work/root.tar.zst" .
  mv "$work/root.tar.zst" "$tarball"
fi
# Each use marks a tarball as current; those of package lists unused for a
# week (an older version of the package, say) go.
touch "$tarball"
find "$cache" -maxdepth 1 -name "$suite-root-*.tar.zst" -mtime +7 -delete
echo "$tarball"
