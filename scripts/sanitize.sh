#!/usr/bin/env bash
# Builds everything with sanitizers in a build directory of its own and runs
# tests under them:
#
#   scripts/sanitize.sh asan   # AddressSanitizer + LeakSanitizer + UBSan, the whole suite
#   scripts/sanitize.sh tsan   # ThreadSanitizer, the network and end-to-end tests
#   scripts/sanitize.sh asan -R Relay   # further arguments go to ctest
#
# Any report fails the run, also one from a bridge process that the
# end-to-end harness started and later killed with SIGKILL (its stderr goes
# to the harness, not to us): every sanitized process writes its reports to
# a file in a fresh directory, and any file there after the run is a failure.
# Environment: JOBS (default 2), QM_SAN_BUILD_DIR.
set -euo pipefail

kind="${1:-}"
shift $(( $# > 0 ? 1 : 0 ))
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-2}"
case "$kind" in
  asan)
    sanitize=address,undefined
    targets=(all)
    labels=()
    ;;
  tsan)
    sanitize=thread
    targets=(quellmarsh-wsbridge net_tests e2e_tests)
    labels=(-L '^(net|e2e)$')
    ;;
  *) echo "usage: $0 asan|tsan" >&2; exit 2 ;;
esac
build="${QM_SAN_BUILD_DIR:-$root/build-$kind}"

# Left to the plain build (`make test`):
# - FaultDescriptors and StartupDescriptors run the bridge at its descriptor
#   limit, and the sanitizer runtimes need descriptors of their own: UBSan's
#   vptr check probes memory through a pipe and, when pipe() fails, reports a
#   valid object as having an "invalid vptr"; a report could not open its file.
# - FaultFlood, Soak, MemoryBudget and SpikeMemory bound the bridge's resident memory, which
#   under a sanitizer is mostly shadow memory and the allocator's quarantine.
exclude='(^|/)(FaultDescriptors|StartupDescriptors|FaultFlood|Soak|MemoryBudget|SpikeMemory)\.'

# -O1: the tests run at a useful speed and the build stays short; assertions
# (NDEBUG unset) stay on, so Asio's and Beast's own checks run too.
# No package (nor its tests): it holds the Release binary, never a sanitized one.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DQM_SANITIZE="$sanitize" -DQM_TESTS=ON -DQM_PACKAGE=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

reports="$(mktemp -d "${TMPDIR:-/tmp}/qm-$kind.XXXXXX")"
# Reports are written fast (frame-pointer unwinding, nothing symbolized), so
# that a bridge the harness kills just after its error has the time to leave
# its whole report; in-process symbolizing could take long enough to be cut
# short. The frames are resolved below, after the run.
common="halt_on_error=1:abort_on_error=1:log_exe_name=1:symbolize=0"
export ASAN_OPTIONS="$common:log_path=$reports/asan:fast_unwind_on_fatal=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="$common:log_path=$reports/ubsan:print_stacktrace=1"
export TSAN_OPTIONS="$common:log_path=$reports/tsan:second_deadlock_stack=1"

status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 "${labels[@]}" -E "$exclude" "$@" || status=$?

# A module as a report names it: a path, or (TSan) a bare file name that is
# one of ours or a system library. Sets $module; empty when not found.
declare -A modules=()
resolve_module() {
  local name="$1" path
  if [ -z "${modules[$name]+set}" ]; then
    path="$name"
    if [ ! -f "$path" ]; then
      path="$(find "$build" -type f -name "$name" -perm -u+x -print -quit)"
      [ -n "$path" ] || path="$(ldconfig -p | awk -v n="$name" '$1 == n { print $NF; exit }')"
    fi
    modules[$name]="$path"
  fi
  module="${modules[$name]}"
}

symbolized() {
  local line frame offset at name module re='^( *#[0-9]+ )(0x[0-9a-f]+ +|<null> <null> )\(([^()]+)\+(0x[0-9a-f]+)\)$'
  while IFS= read -r line; do
    if [[ $line =~ $re ]]; then
      frame="${BASH_REMATCH[1]}" name="${BASH_REMATCH[3]}" offset="${BASH_REMATCH[4]}"
      resolve_module "$name"
      if [ -n "$module" ]; then
        # Outer frames hold return addresses: the call is the byte before.
        at="$offset"
        [ "${frame//[^0-9]/}" -eq 0 ] || at="$(printf '0x%x' $((offset - 1)))"
        printf '%s%s in %s (%s)\n' "$frame" "$offset" "$(addr2line -Cfipe "$module" "$at" | paste -sd ' ')" "$name"
        continue
      fi
    fi
    printf '%s\n' "$line"
  done <"$1"
}

shopt -s nullglob
found=("$reports"/*)
if [ ${#found[@]} -gt 0 ]; then
  for report in "${found[@]}"; do
    echo "==== sanitizer report: $report" >&2
    symbolized "$report" >&2
  done
  echo "$kind: ${#found[@]} sanitizer report(s); kept in $reports" >&2
  exit 1
fi
rmdir "$reports"
[ "$status" -eq 0 ] || echo "$kind: tests failed (ctest exit status $status)" >&2
exit "$status"
