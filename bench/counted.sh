#!/usr/bin/env bash
# Two figures of bench/run.sh's table that do not depend on the machine's
# speed, for one bridge binary or two side by side:
#
#   syscalls   the bridge's system calls over one connection's whole life
#              (strace -f -c): accept, upgrade, hello, one 64 B datagram
#              each way, the close handshake
#   callgrind  the bridge's user-space instructions per relayed round trip
#              (valgrind --tool=callgrind), all threads
#
# Each figure is the difference of two runs of a fresh bridge that differ
# only in the amount of work, divided by that difference: start-up and
# shutdown cancel out. The client (bench/loadgen --sequential or
# --round-trips) does one thing at a time and sends each message, the UDP
# echo's answers included, only once the bridge sleeps: every message finds
# the bridge waiting for it, as across a network, and how the bridge's work
# falls into system calls does not depend on how fast either side is.
#
#   bash bench/counted.sh <loadgen> <phases> <bridge> [<second bridge>]
#
# Prints rows of run.sh's table on stdout: the first bridge's figures in the
# bridge column, the second one's in the baseline's. Environment:
#   BRIDGE_ARGS, BASELINE_BRIDGE_ARGS  further options for each bridge
#   BRIDGE_CPU=0, LOADGEN_CPU=1, ECHO_CPU=0  as in run.sh (one core: one worker)
#   SYSCALL_CONNS=100,1100             connections of the two strace runs
#   CALLGRIND_ROUND_TRIPS=2000,6000    round trips of the two callgrind runs
#   CLIENT_LIMIT=120                   seconds each client may take
set -euo pipefail

usage="usage: bash bench/counted.sh <loadgen> <phases> <bridge> [<second bridge>]"
(( $# >= 3 && $# <= 4 )) || { echo "$usage" >&2; exit 2; }
loadgen=$1
phases=$2
binaries=("$3")
binary_args=("${BRIDGE_ARGS:-}")
if (( $# == 4 )); then
  binaries+=("$4")
  binary_args+=("${BASELINE_BRIDGE_ARGS:-}")
fi
bridge_cpu=${BRIDGE_CPU:-0}
loadgen_cpu=${LOADGEN_CPU:-1}
echo_cpu=${ECHO_CPU:-0}
client_limit=${CLIENT_LIMIT:-120}
IFS=, read -r conns1 conns2 <<<"${SYSCALL_CONNS:-100,1100}"
IFS=, read -r trips1 trips2 <<<"${CALLGRIND_ROUND_TRIPS:-2000,6000}"
(( conns2 > conns1 && trips2 > trips1 )) || { echo "counted.sh: each second count must exceed the first" >&2; exit 2; }

die() {
  echo "counted.sh: $*" >&2
  exit 1
}

work=$(mktemp -d)
pids=()
# All at once: strace, signalled, waits for the bridge it runs.
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 200); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

has_phase() { [[ ,$phases, == *,$1,* ]]; }

# Ready once the port is in LISTEN state (0A) in /proc/net/tcp.
wait_listening() {  # pid port log seconds
  local hexport
  hexport=$(printf ':%04X ' "$2")
  for _ in $(seq $(( $4 * 20 ))); do
    kill -0 "$1" 2>/dev/null || die "the bridge exited before it listened: $(tail -5 "$3")"
    grep -q "0100007F${hexport}00000000:0000 0A" /proc/net/tcp && return 0
    sleep 0.05
  done
  die "the bridge is not listening after $4 s"
}

run_client() {  # port bridge-pid mode count
  local status=0
  # The loadgen's own limit is the last resort; timeout's comes first and says what ran out.
  timeout "$client_limit" taskset -c "$loadgen_cpu" "$loadgen" --port "$1" --pid "$2" "$3" "$4" \
    --echo-cpu "$echo_cpu" --time-limit $(( client_limit + 10 )) 2>"$work/client.log" || status=$?
  (( status != 124 )) || die "the client ($3 $4) did not finish within $client_limit s (CLIENT_LIMIT)"
  (( status == 0 )) || die "the client ($3 $4) failed: $(cat "$work/client.log")"
  # The pacing given up, say, is worth seeing.
  grep -v -e 'connections one after another$' -e 'round trips one at a time$' "$work/client.log" >&2 || true
}

# SIGTERM to the bridge, then a bounded wait for `waited`: the bridge, or the
# tool it runs under, which writes its figures once the bridge has exited.
stop_bridge() {  # bridge-pid waited-pid what
  local status=0
  kill -TERM "$1"
  for _ in $(seq 300); do
    kill -0 "$2" 2>/dev/null || break
    sleep 0.05
  done
  ! kill -0 "$2" 2>/dev/null || die "$3 is still running 15 s after SIGTERM"
  wait "$2" || status=$?
  (( status == 0 )) || die "$3 ended with status $status"
}

# ---------------------------------------------------------------- syscalls

# One fresh bridge under strace, `conns` connections one after another, then
# SIGTERM; strace's summary (every thread) goes to `out`. One worker: the
# bridge and strace share the bridge's core.
strace_run() {  # binary args conns out
  local port tracer bridge_pid
  port=$("$loadgen" --free-port)
  # shellcheck disable=SC2086 # the extra options split like a command line
  QUELLMARSH_LOG=warn taskset -c "$bridge_cpu" strace -f -c -o "$4" "$1" --listen "127.0.0.1:$port" $2 \
    2>"$4.log" &
  tracer=$!
  pids+=("$tracer")
  wait_listening "$tracer" "$port" "$4.log" 10
  bridge_pid=$(<"/proc/$tracer/task/$tracer/children")
  bridge_pid=${bridge_pid%% *}
  [[ -n $bridge_pid ]] || die "no bridge process under strace"
  pids+=("$bridge_pid")
  run_client "$port" "$bridge_pid" --sequential "$3"
  stop_bridge "$bridge_pid" "$tracer" "$1 under strace"
  pids=()
}

# "name calls errors" for each system call of a strace -c summary.
strace_calls() {  # summary
  awk '$1 ~ /^[0-9.]+$/ && $NF != "total" && NF >= 5 { print $NF, $4, (NF == 6 ? $5 : 0) }' "$1"
}

# Per connection, from the two runs: the total on the first line, then
# "name calls errors" by calls, most first.
per_connection_calls() {  # summary1 summary2 connections
  awk -v n="$3" '
    FNR == NR { calls[$1] -= $2; errors[$1] -= $3; next }
    { calls[$1] += $2; errors[$1] += $3 }
    END {
      for (k in calls) total += calls[k]
      printf "%.1f\n", total / n
      for (k in calls) if (calls[k] != 0 || errors[k] != 0) printf "%s %.2f %.2f\n", k, calls[k] / n, errors[k] / n
    }' <(strace_calls "$1") <(strace_calls "$2") | { read -r total; echo "$total"; sort -k2,2gr -k1,1; }
}

# "epoll_wait 6.3, recvfrom 5.1 (0.2 failed), …": the first `top` calls.
breakdown_text() {  # top < per_connection_calls
  awk -v top="$1" 'NR > 1 && NR <= top + 1 {
      text = text (text == "" ? "" : ", ") sprintf("%s %.1f", $1, $2)
      if ($3 >= 0.05 || $3 <= -0.05) text = text sprintf(" (%.1f failed)", $3)
    }
    NR > top + 1 && $2 != 0 { rest += $2; others++ }
    END {
      if (others) text = text sprintf(", %d others %.1f", others, rest)
      print text
    }'
}

syscalls_phase() {
  local per=() text=() i
  for i in "${!binaries[@]}"; do
    echo "counted.sh: ${binaries[$i]}: strace over $conns1 and $conns2 connections" >&2
    strace_run "${binaries[$i]}" "${binary_args[$i]}" "$conns1" "$work/strace.$i.1"
    strace_run "${binaries[$i]}" "${binary_args[$i]}" "$conns2" "$work/strace.$i.2"
    per_connection_calls "$work/strace.$i.1" "$work/strace.$i.2" $(( conns2 - conns1 )) >"$work/calls.$i"
    per+=("$(head -1 "$work/calls.$i")")
    echo "counted.sh: per connection, every call: $(breakdown_text 1000 <"$work/calls.$i")" >&2
    text+=("$(breakdown_text 10 <"$work/calls.$i")")
  done
  local ratio="" verdict=PASS
  (( ${#per[@]} < 2 )) || ratio=$(awk -v a="${per[0]}" -v b="${per[1]}" 'BEGIN { if (b > 0) printf "%.2f×", a / b }')
  awk -v a="${per[0]}" 'BEGIN { exit !(a <= 25) }' || verdict="**FAIL**"
  local figure="syscalls: system calls per connection's life (accept, upgrade, hello, one 64 B datagram each way,"
  figure+=" close handshake; one worker; $(( conns2 - conns1 )) connections one after another, each message sent"
  figure+=" once the bridge sleeps: runs of $conns2 − $conns1; failed calls such as EAGAIN count)"
  echo "| $figure | ${per[0]} | ${per[1]:-—} | — | ${ratio:-—} | ≤ 25 | $verdict |"
  echo "| syscalls: per connection by call, failed ones in brackets (top 10) | ${text[0]} | ${text[1]:-—} | — | — | — | — |"
}

# ---------------------------------------------------------------- callgrind

# One fresh bridge under callgrind, one connection with `trips` round trips,
# then SIGTERM; callgrind's figures (every thread in one file) go to `out`.
callgrind_run() {  # binary args trips out
  local port pid
  port=$("$loadgen" --free-port)
  # shellcheck disable=SC2086
  QUELLMARSH_LOG=warn taskset -c "$bridge_cpu" valgrind --tool=callgrind --callgrind-out-file="$4" \
    "$1" --listen "127.0.0.1:$port" $2 2>"$4.log" &
  pid=$!
  pids+=("$pid")
  wait_listening "$pid" "$port" "$4.log" 60
  run_client "$port" "$pid" --round-trips "$3"
  stop_bridge "$pid" "$pid" "$1 under callgrind"
  pids=()
}

instructions() {  # callgrind output
  local total
  total=$(awk '/^totals:/ { print $2 }' "$1")
  [[ -n $total ]] || die "no totals in $1"
  echo "$total"
}

# "instructions function" for every function, its own instructions only;
# names without their arguments and template arguments.
instructions_by_function() {  # callgrind output
  callgrind_annotate --threshold=100 "$1" | awk '
    /^-+$/ { rules++; next }
    rules >= 4 && $1 ~ /^[0-9,]+$/ {
      ir = $1; gsub(/,/, "", ir)
      name = $0
      sub(/^ *[0-9,]+ *\( *[0-9.]+%\) */, "", name)  # the count and share
      sub(/ \[[^]]*\]$/, "", name)                     # [object]
      sub(/^[^:]*:/, "", name)                         # file:
      gsub(/\(anonymous namespace\)/, "{anon}", name)
      do { before = name; gsub(/<[^<>]*>/, "", name) } while (name != before)
      sub(/\(.*/, "", name)
      sub(/.* /, "", name)                             # a return type
      sub(/@.*/, "", name)                             # a symbol version
      by[name] += ir
    }
    END { for (f in by) print by[f], f }'
}

# "qm::relay_datagrams 350, …": the first `top` functions of the difference per round trip.
function_text() {  # top output1 output2 round-trips
  awk -v n="$4" 'FNR == NR { ir[$2] -= $1; next } { ir[$2] += $1 }
    END { for (f in ir) if (f != "TOTALS") printf "%.0f %s\n", ir[f] / n, f }' \
    <(instructions_by_function "$2") <(instructions_by_function "$3") |
    sort -k1,1gr | awk -v top="$1" 'NR <= top { text = text (NR > 1 ? ", " : "") $2 " " $1 } END { print text }'
}

callgrind_phase() {
  local per=() text=() i ir1 ir2
  for i in "${!binaries[@]}"; do
    echo "counted.sh: ${binaries[$i]}: callgrind over $trips1 and $trips2 round trips" >&2
    callgrind_run "${binaries[$i]}" "${binary_args[$i]}" "$trips1" "$work/callgrind.$i.1"
    callgrind_run "${binaries[$i]}" "${binary_args[$i]}" "$trips2" "$work/callgrind.$i.2"
    ir1=$(instructions "$work/callgrind.$i.1")
    ir2=$(instructions "$work/callgrind.$i.2")
    echo "counted.sh: instructions in all: $ir1 with $trips1 round trips, $ir2 with $trips2" >&2
    per+=("$(awk -v a="$ir1" -v b="$ir2" -v n=$(( trips2 - trips1 )) 'BEGIN { printf "%.0f", (b - a) / n }')")
    text+=("$(function_text 10 "$work/callgrind.$i.1" "$work/callgrind.$i.2" $(( trips2 - trips1 )))")
  done
  local ratio=""
  (( ${#per[@]} < 2 )) || ratio=$(awk -v a="${per[0]}" -v b="${per[1]}" 'BEGIN { if (b > 0) printf "%.2f×", a / b }')
  local figure="callgrind: user-space instructions per round trip (the bridge process, all threads; one 64 B"
  figure+=" datagram relayed each way, one at a time on one open connection: runs of $trips2 − $trips1 round trips)"
  echo "| $figure | ${per[0]} | ${per[1]:-—} | — | ${ratio:-—} | — | — |"
  echo "| callgrind: per round trip by function, its own instructions (top 10) | ${text[0]} | ${text[1]:-—} | — | — | — | — |"
}

if has_phase syscalls; then syscalls_phase; fi
if has_phase callgrind; then callgrind_phase; fi
