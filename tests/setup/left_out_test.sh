#!/usr/bin/env bash
# A plain configure where GoogleTest or help2man is missing (make run
# installs neither) builds the bridge alone and says what it left out; with
# both there, nothing is left out. Each case configures a build folder of its
# own, with the find of what it lacks disabled, and reads the targets that
# the build would make.
set -euo pipefail
cmake=${1:?usage: left_out_test.sh <cmake> <source dir>}
source=${2:?usage: left_out_test.sh <cmake> <source dir>}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# name | configure options | targets there | targets absent | said
cases=(
  "both there||quellmarsh-wsbridge unit_tests deb|||"
  "no GoogleTest|-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON|quellmarsh-wsbridge deb|unit_tests net_tests e2e_tests|the tests (GoogleTest is missing)"
  "no help2man|-DCMAKE_DISABLE_FIND_PACKAGE_Help2man=ON|quellmarsh-wsbridge unit_tests|deb package-docs systemd_tests container_tests|the Debian package and its tests (help2man is missing)"
  "neither|-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_Help2man=ON|quellmarsh-wsbridge|unit_tests deb|the Debian package and its tests (help2man is missing); the tests (GoogleTest is missing)"
)

for entry in "${cases[@]}"; do
  IFS='|' read -r name options present absent said <<<"$entry"
  dir="$work/${name// /-}"
  # shellcheck disable=SC2086 # options are words
  if ! "$cmake" -S "$source" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release $options >"$dir.out" 2>&1; then
    fail "$name: configure failed:"; tail -n 20 "$dir.out"; continue
  fi
  left=$(grep -- '-- Left out of this build:' "$dir.out" || true)
  if [[ -z $said ]]; then
    [[ -z $left ]] || fail "$name: says '$left'"
  else
    [[ $left == "-- Left out of this build: $said. scripts/setup.sh test installs what they need." ]] ||
      fail "$name: says '${left:-nothing}', not what it left out ($said)"
  fi
  targets=$(ninja -C "$dir" -t targets all | sed 's/:.*//')
  for t in $present; do grep -qx "$t" <<<"$targets" || fail "$name: no target $t"; done
  for t in $absent; do grep -qx "$t" <<<"$targets" && fail "$name: a target $t"; done
  # What a plain build makes, read off the commands it would run: the
  # output of each compile, archive and link, and any other step whole.
  made=$(ninja -C "$dir" -t commands all | awk '{
      out = "step: " substr($0, 1, 100)
      for (i = 1; i < NF; i++) if ($i == "-o" || ($i == "qc" && $(i - 1) ~ /ar$/)) out = $(i + 1)
      print out }' | grep -v '\.o$' | sort -u | paste -sd ' ')
  [[ " $made " == *" quellmarsh-wsbridge "* ]] || fail "$name: the bridge is not built"
  if [[ $name == neither ]]; then
    [[ $made == "libqm_core.a libqm_net.a libqm_quic.a quellmarsh-wsbridge" ]] || fail "$name: a build makes $made"
  fi
done
echo "left out: ${#cases[@]} configures checked"
((failures == 0))
