#!/usr/bin/env bash
# Benchmarks the bridge binary over loopback and prints one markdown table.
#
#   bash bench/run.sh <build-dir>
#
# Environment:
#   BRIDGE=path       another bridge binary (before/after comparisons)
#   BRIDGE_CPU=0      core for the bridge (one core: the bridge runs one worker)
#   LOADGEN_CPU=1     core for the load generator's client thread
#   ECHO_CPU=0        core for the UDP echo; beside the bridge, so that the
#                     direct-UDP floor and the bridged path cross cores alike
#   DURATION=3        seconds measured per traffic phase
#   PHASES=...        subset of memory,floor,rt1,rt64,burst
#   MICRO=0           skip the micro-benchmarks
set -euo pipefail

build=${1:?usage: bash bench/run.sh <build-dir>}
bridge=${BRIDGE:-$build/quellmarsh-wsbridge}
loadgen=$build/bench/loadgen
micro=$build/bench/micro_bench
bridge_cpu=${BRIDGE_CPU:-0}
loadgen_cpu=${LOADGEN_CPU:-1}
echo_cpu=${ECHO_CPU:-0}

for f in "$bridge" "$loadgen"; do
  [[ -x $f ]] || { echo "run.sh: $f is not an executable (build with -DQM_BENCH=ON)" >&2; exit 1; }
done

work=$(mktemp -d)
bridge_pid=
cleanup() {
  if [[ -n $bridge_pid ]]; then
    kill "$bridge_pid" 2>/dev/null || true
    wait "$bridge_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The listening line is not printed at warn, so the port is chosen here.
port=$("$loadgen" --free-port)
QUELLMARSH_LOG=warn taskset -c "$bridge_cpu" "$bridge" --listen "127.0.0.1:$port" 2>"$work/bridge.log" &
bridge_pid=$!

# Ready once the port is in LISTEN state (0A) in /proc/net/tcp; probing with
# a connection would leave traces in the memory baseline.
hexport=$(printf ':%04X ' "$port")
for _ in $(seq 100); do
  kill -0 "$bridge_pid" 2>/dev/null || { echo "run.sh: the bridge exited:" >&2; cat "$work/bridge.log" >&2; exit 1; }
  grep -q "0100007F${hexport}00000000:0000 0A" /proc/net/tcp && break
  sleep 0.05
done
grep -q "0100007F${hexport}00000000:0000 0A" /proc/net/tcp || { echo "run.sh: the bridge is not listening" >&2; exit 1; }

echo "bridge: $bridge (pid $bridge_pid, cpu $bridge_cpu), loadgen cpu $loadgen_cpu, echo cpu $echo_cpu, $(nproc) cpus, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2

status=0
timeout 300 taskset -c "$loadgen_cpu" "$loadgen" --port "$port" --pid "$bridge_pid" --echo-cpu "$echo_cpu" \
  --duration "${DURATION:-3}" ${PHASES:+--phases "$PHASES"} >"$work/rows" || {
  echo "run.sh: the load generator failed (status $?); the table holds what it measured" >&2
  status=1
}
kill -0 "$bridge_pid" 2>/dev/null || { echo "run.sh: the bridge died during the run" >&2; status=1; }
kill "$bridge_pid" 2>/dev/null || true
wait "$bridge_pid" 2>/dev/null || true
bridge_pid=
if [[ -s $work/bridge.log ]]; then
  echo "run.sh: bridge warnings (first 5 of $(wc -l <"$work/bridge.log")):" >&2
  head -5 "$work/bridge.log" >&2
fi

# Afterwards, so that they do not compete with the bridge for its core.
if [[ ${MICRO:-1} != 0 && -x $micro ]]; then
  taskset -c "$loadgen_cpu" "$micro" --benchmark_min_time=0.2 --benchmark_format=csv 2>/dev/null |
    awk -F, '$1 ~ /^"/ {
      name = $1; gsub(/"/, "", name)
      unit = $5; gsub(/"/, "", unit); if (unit == "us") unit = "µs"
      extra = ($6 != "") ? sprintf(", %.2f GiB/s", $6 / 1073741824) : ""
      printf("| micro | %s | %.1f %s CPU%s | — | — |\n", name, $4, unit, extra)
    }' >>"$work/rows"
fi

echo
echo "| Phase | Figure | Measured | Target | Verdict |"
echo "|---|---|---|---|---|"
cat "$work/rows"
exit $status
