#!/usr/bin/env bash
# WebSocket against WebTransport through the bridge, over a link of 50 ms
# round trip that loses 0, 1, 2 and 5 % of its packets in both directions:
# the delivery latency of game ticks (20 a second of 200 bytes each way),
# the share lost, and the share a game cannot use (lost, or later than
# 150 ms). Then, over loopback, what each transport costs the bridge: CPU
# per round trip and RSS per idle session, as ratios to WebSocket.
#
#   bash bench/loss/run.sh BRIDGE        (as root; `make bench-loss` builds and runs it)
#
# The link (bench/loss/link.sh) runs between network namespaces this script
# makes and removes: the client's, and the bridge's with the game server on
# its loopback. Both transports run at once in each case, so that they meet
# the same link at the same time. Not part of CI: about six minutes at 60 s
# a case.
#
# Environment:
#   SECONDS_PER_CASE=60   ticks sent per direction: 20 a second for this long
#   LOSSES="0 1 2 5"      loss percentages, one case each
#   DELAY_MS=25           each way
#   TRANSPORTS=websocket,webtransport
#   BUILD=dir             the bench build directory [build-bench]
#   BRIDGE_ARGS="..."     further options for the bridge
#   LOG_DIR=dir           keep each bridge's log there
#   ROUND_TRIPS=40000 IDLE_SESSIONS=500   the loopback figures' sizes
#   JOBS=n                build jobs [2]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build-bench}
tool=$build/bench/loss_bench
(($# == 1)) || { echo "usage: bash bench/loss/run.sh BRIDGE" >&2; exit 2; }
bridge=$(realpath "$1")
[[ -x $bridge ]] || { echo "loss bench: $1 is not an executable" >&2; exit 1; }
[[ $(id -u) == 0 ]] || { echo "loss bench: needs root (network namespaces, tap devices)" >&2; exit 1; }
for tool_needed in vde_switch wirefilter ping ip; do
  command -v "$tool_needed" >/dev/null ||
    { echo "loss bench: needs $tool_needed (scripts/setup.sh test installs it)" >&2; exit 1; }
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target loss_bench >/dev/null

# shellcheck source=bench/loss/link.sh
source "$here/link.sh"
work=$(mktemp -d)
prefix="qml-$$"
loopback_ns=
# shellcheck disable=SC2317 # called by the trap
cleanup() {
  # The tool's bridges die with it (PR_SET_PDEATHSIG).
  [[ -z ${tool_pid:-} ]] || stop_pid "$tool_pid"
  link_down
  [[ -z $loopback_ns ]] || ip netns del "$loopback_ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# run_tool SECONDS OUT ARGS...: the tool, stopped after SECONDS, its table rows in OUT.
# In the background, so that a stopped script can stop it too.
tool_pid=
run_tool() {
  local limit=$1 out=$2
  shift 2
  timeout --kill-after=10 "$limit" "$tool" "$@" >"$out" &
  tool_pid=$!
  local status=0
  wait "$tool_pid" || status=$?
  tool_pid=
  return $status
}
trap 'exit 130' INT TERM

seconds=${SECONDS_PER_CASE:-60}
delay=${DELAY_MS:-25}
transports=${TRANSPORTS:-websocket,webtransport}
read -ra bridge_args <<<"${BRIDGE_ARGS:-}"
bridge_arg_flags=()
for a in "${bridge_args[@]}"; do bridge_arg_flags+=(--bridge-arg "$a"); done

[[ -z ${LOG_DIR:-} ]] || mkdir -p "$LOG_DIR"
# The tool's flag for a copy of the bridge's log at LOG_DIR/NAME, if LOG_DIR is set.
log_flags() {
  log_flag=()
  [[ -z ${LOG_DIR:-} ]] || log_flag=("$1" "$LOG_DIR/$2")
}

link_up "$prefix" "$work"

# The round trip as ping sees it on the link just set (the mean of 40 probes,
# 25 ms apart).
measured_rtt() {
  ip netns exec "$prefix-client" ping -n -q -c 40 -i 0.025 -w 10 "$LINK_BRIDGE_ADDRESS" 2>/dev/null |
    awk -F'[/ ]+' '/^rtt/ { printf "%.1f ms", $8 }'
}

status=0
rows=()
for loss in ${LOSSES:-0 1 2 5}; do
  link_filter "$delay" "$loss"
  rtt=$(measured_rtt)
  echo "loss bench: ${loss} % loss, ${delay} ms each way: ping round trip ${rtt:-none}; ${seconds} s of ticks" >&2
  log_flags --bridge-log "loss-$loss.log"
  run_tool $((seconds + 60)) "$work/rows" ticks --bridge "$bridge" \
    --bridge-netns "/run/netns/$prefix-bridge" --client-netns "/run/netns/$prefix-client" \
    --bridge-address "$LINK_BRIDGE_ADDRESS" --seconds "$seconds" --transports "$transports" \
    --label "${loss} % | ${rtt:-—}" "${log_flag[@]}" "${bridge_arg_flags[@]}" || status=1
  rows+=("$(cat "$work/rows")")
done
link_down

loopback_ns="$prefix-loopback"
ip netns add "$loopback_ns"
ip -n "$loopback_ns" link set lo up
echo "loss bench: loopback: CPU per round trip and RSS per idle session" >&2
log_flags --bridge-log-dir .
run_tool 300 "$work/costs" loopback --bridge "$bridge" --netns "/run/netns/$loopback_ns" \
  --transports "$transports" --round-trips "${ROUND_TRIPS:-40000}" --idle-sessions "${IDLE_SESSIONS:-500}" \
  "${log_flag[@]}" "${bridge_arg_flags[@]}" || status=1
costs=$(cat "$work/costs")

echo
echo "Delivery latency of the ticks that arrive (one way, both directions pooled), ${delay} ms each way:"
echo
echo "| loss | ping round trip | transport | ticks | p50 ms | p99 ms | p99.9 ms | p99 ms up / down | lost | unusable (lost or > 150 ms) | p99 ÷ WebSocket's |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "Over loopback, no loss:"
echo
echo "| transport | round trips | bridge CPU µs per round trip | ÷ WebSocket's | idle sessions | RSS KiB per idle session | ÷ WebSocket's |"
echo "|---|---|---|---|---|---|---|"
echo "$costs"

# The goals: the ratio in column COLUMN of the row that matches PATTERN.
goal() {
  local pattern=$1 column=$2 what=$3 bound=$4
  awk -F' *[|] *' -v pattern="$pattern" -v column="$column" -v what="$what" -v bound="$bound" '
    $0 ~ pattern { ratio = $(column + 1) }
    END { printf "%s: %s (goal: at most %s)\n", what, (ratio == "" ? "not measured" : ratio), bound }'
}
echo
printf '%s\n' "${rows[@]}" | goal '^[|] 2 % [|].*[|] WebTransport [|]' 11 "At 2 % loss, WebTransport's p99 against WebSocket's" "0.33×"
echo "$costs" | goal '^[|] WebTransport [|]' 4 "Over loopback, WebTransport's CPU per round trip against WebSocket's" "3×"
exit $status
