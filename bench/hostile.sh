#!/usr/bin/env bash
# How bridge binaries stand up to hostile input: builds bench/hostile/ (the
# hostile_bench tool), runs it over each binary in turn and prints one
# markdown table with a column per binary.
#
#   bash bench/hostile.sh BRIDGE [BASELINE_BRIDGE]
#
# The scenarios (each in a network namespace of the tool's own, loopback only):
#   1  descriptor exhaustion: 2,000 connections against an open-file limit of
#      256; the log, CPU and a metrics scrape during a 3 s hold, then an
#      honest client's wait for its hello reply
#   2  10,000 datagrams to a relaying connection from a wrong port and 10,000
#      from a wrong address; the log they cause, and relaying afterwards
#   3  hellos whose host holds control characters, 10 KB of line feeds or
#      1 MiB, and an Origin that is not UTF-8: what reaches the log
#   4  a name server that never answers: an honest hello after 40 abandoned
#      slow lookups, a hello for a name in /etc/hosts behind 130 distinct slow
#      names, and the queries 40 hellos for one slow name cause
#   5  200 PROXY headers that have only begun ("P", CR LF CR LF), held 8 s:
#      the bridge's CPU and RSS, and one header finished afterwards; then
#      20,000 connections from one address past its limit of 1: the log
#      lines they write and the refusals the metrics count
#   6  ten relaying connections each sending one binary message in 64-byte
#      fragments towards 8 MB, as fast as they are taken, for at most 6 s:
#      the bridge's RSS before and after, and how many are still open
#   7  40 sessions dropped without a close and resumed: the time from the TCP
#      connect to the first relayed datagram, resumed against fresh; then the
#      bridge's RSS with 500 detached sessions (a binary without resume
#      reports its fresh sessions only)
#
# Needs root (namespaces, mounts). About two minutes per binary, most of it
# scenario 4 with a bridge that holds its lookups; every step is bounded.
#
# Environment:
#   SCENARIOS="1 3"   a subset
#   BUILD=dir         the bench build directory [build-bench]
#   LOG_DIR=dir       keep each bridge's log there, one directory per column
#   JOBS=n            build jobs [2]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build-bench}
tool=$build/bench/hostile_bench
(( $# >= 1 && $# <= 2 )) || { echo "usage: bash bench/hostile.sh BRIDGE [BASELINE_BRIDGE]" >&2; exit 2; }
[[ $(id -u) == 0 ]] || { echo "hostile.sh: needs root (network namespaces, mounts)" >&2; exit 1; }
for bridge in "$@"; do
  [[ -x $bridge ]] || { echo "hostile.sh: $bridge is not an executable" >&2; exit 1; }
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target hostile_bench >/dev/null

work=$(mktemp -d)
prefix="qmh-$$"
# shellcheck disable=SC2317 # called by the trap
cleanup() {
  # The tool deletes its namespaces itself, also when stopped by a signal;
  # this catches a tool killed outright.
  local ns
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    if [[ $ns == "$prefix"-* ]]; then ip netns del "$ns" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

status=0
column=0
tables=()
for bridge in "$@"; do
  column=$((column + 1))
  path=$(realpath "$bridge")
  log_args=()
  if [[ -n ${LOG_DIR:-} ]]; then
    mkdir -p "$LOG_DIR/$column"
    log_args=(--log-dir "$LOG_DIR/$column")
  fi
  tables+=("$work/$column.tsv")
  printf 'load average (1 min) before the run\t%s\n' "$(cut -d' ' -f1 /proc/loadavg)" >"$work/$column.tsv"
  # shellcheck disable=SC2086 # the scenario numbers split into arguments
  timeout --kill-after=10 420 "$tool" --tsv --netns-prefix "$prefix-$column" "${log_args[@]}" "$path" ${SCENARIOS:-} \
    >>"$work/$column.tsv" || {
    echo "hostile.sh: hostile_bench failed on $bridge (status $?); its column holds what it measured" >&2
    status=1
  }
done

# One row per measurement in the order first seen; "—" where a run has none.
echo
awk -F'\t' -v columns="$column" -v names="$(printf '%s\n' "$@")" '
  BEGIN { split(names, name, "\n") }
  {
    file = FILENAME; sub(/.*\//, "", file); sub(/\.tsv$/, "", file)
    if (!($1 in seen)) { seen[$1] = 1; order[++rows] = $1 }
    cell[$1, file] = $2
  }
  END {
    header = "| measurement |"; rule = "|---|"
    for (c = 1; c <= columns; ++c) { header = header " " name[c] " |"; rule = rule "---|" }
    print header; print rule
    for (r = 1; r <= rows; ++r) {
      line = "| " order[r] " |"
      for (c = 1; c <= columns; ++c) line = line " " (((order[r], c) in cell) ? cell[order[r], c] : "—") " |"
      print line
    }
  }' "${tables[@]}"
exit $status
