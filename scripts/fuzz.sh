#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 in their own build directory and
# runs each one for SECONDS (default 60). Exits non-zero if any target found a
# crash, a sanitizer report, a leak or a slow input; the input that did it is
# left in build-fuzz/artifacts/<target>/.
#
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail

seconds="${1:-60}"
case "$seconds" in '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;; esac

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QM_FUZZ_BUILD_DIR:-$root/build-fuzz}"
work="$root/fuzz/corpus-work"   # grows while fuzzing; not committed

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_FUZZ=ON -DQM_TESTS=OFF >/dev/null
ninja -C "$build" -j2 fuzz_handshake fuzz_frame

# Tokens that a byte-level mutator would take long to find.
dict="$build/handshake.dict"
cat >"$dict" <<'DICT'
"{"
"}"
"["
"]"
":"
","
"\""
"\"v\""
"\"host\""
"\"login_port\""
"\"world_port\""
"null"
"true"
"false"
"\\u"
"\\ud83d\\ude00"
"\\udc00"
"\\ud800"
"-0"
"1e400"
"18446744073709551616"
"4294967296"
"65536"
"\x0a"
DICT

status=0
run() {
  local target="$1"; shift
  local artifacts="$build/artifacts/$target/"
  mkdir -p "$work/$target" "$artifacts"
  echo "== fuzz_$target for ${seconds}s" >&2
  if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$artifacts" "$@" "$work/$target" "$root/fuzz/corpus/$target"; then
    echo "== fuzz_$target FAILED; see $artifacts" >&2
    status=1
  fi
}
run handshake -max_len=16384 -dict="$dict"
run frame -max_len=8192
exit "$status"
