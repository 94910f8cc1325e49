#!/usr/bin/env bash
# Benchmarks the bridge binary over loopback beside a Node.js baseline bridge
# (bench/node-baseline) and direct UDP, and prints one markdown table.
#
#   bash bench/run.sh <build-dir>
#
# Environment:
#   BRIDGE=path       another bridge binary (before/after comparisons)
#   BRIDGE_ARGS=...   further options for the bridge (e.g. its time limits)
#   BASELINE_BRIDGE=path  in the baseline's column, this bridge binary instead
#                     of the Node.js bridge: two builds or two settings
#                     compared as ratios within one run
#   BASELINE_BRIDGE_ARGS=...  further options for that one
#   BASELINE=0        leave the Node.js baseline out (its columns stay empty)
#   BRIDGE_CPU=0      core for each bridge (one core: the bridge runs one worker)
#   LOADGEN_CPU=1     core for the load generator's client thread
#   ECHO_CPU=0        core for the UDP echo; beside the bridges, so that the
#                     direct-UDP floor and the bridged path cross cores alike
#   DURATION=3        seconds measured per traffic figure and bridge
#   ROUNDS=3          turns the bridges and direct UDP take within DURATION
#   PHASES=...        subset of memory,floor,rt1,rt64,burst
#   MICRO=0           skip the micro-benchmarks
set -euo pipefail

build=${1:?usage: bash bench/run.sh <build-dir>}
bridge=${BRIDGE:-$build/quellmarsh-wsbridge}
loadgen=$build/bench/loadgen
micro=$build/bench/micro_bench
baseline_dir=$(dirname "${BASH_SOURCE[0]}")/node-baseline
bridge_cpu=${BRIDGE_CPU:-0}
loadgen_cpu=${LOADGEN_CPU:-1}
echo_cpu=${ECHO_CPU:-0}

for f in "$bridge" "$loadgen"; do
  [[ -x $f ]] || { echo "run.sh: $f is not an executable (build with -DQM_BENCH=ON)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The baseline's one dependency, installed from its lock file when missing.
if [[ ${BASELINE:-1} != 0 && -z ${BASELINE_BRIDGE:-} ]]; then
  command -v node >/dev/null || { echo "run.sh: the baseline needs node (BASELINE=0 leaves it out)" >&2; exit 1; }
  if [[ ! -f $baseline_dir/node_modules/.package-lock.json ||
        $baseline_dir/package-lock.json -nt $baseline_dir/node_modules/.package-lock.json ]]; then
    npm ci --prefix "$baseline_dir" --no-audit --no-fund --loglevel=error >"$work/npm.log" 2>&1 || {
      echo "run.sh: npm ci for the baseline failed:" >&2; cat "$work/npm.log" >&2; exit 1
    }
  fi
fi

# 9,000 idle connections hold 9,000 descriptors here and 18,000 in a bridge
# (TCP and UDP each); the children inherit the raised soft limit.
need=18500
hard=$(ulimit -Hn)
if [[ $hard != unlimited ]] && (( hard < need )); then
  ulimit -Hn "$need" 2>/dev/null || echo "run.sh: open-file limit $hard: the idle phase is capped" >&2
fi
ulimit -Sn "$(ulimit -Hn)"

# Ready once the port is in LISTEN state (0A) in /proc/net/tcp; probing with
# a connection would leave traces in the memory baseline.
wait_listening() {  # name pid port log
  local hexport
  hexport=$(printf ':%04X ' "$3")
  for _ in $(seq 200); do
    kill -0 "$2" 2>/dev/null || { echo "run.sh: the $1 exited:" >&2; cat "$4" >&2; exit 1; }
    grep -q "0100007F${hexport}00000000:0000 0A" /proc/net/tcp && return 0
    sleep 0.05
  done
  echo "run.sh: the $1 is not listening" >&2
  exit 1
}

# The listening line is not printed at warn, so the port is chosen here.
port=$("$loadgen" --free-port)
# shellcheck disable=SC2086 # the extra options split like a command line
QUELLMARSH_LOG=warn taskset -c "$bridge_cpu" "$bridge" --listen "127.0.0.1:$port" ${BRIDGE_ARGS:-} 2>"$work/bridge.log" &
bridge_pid=$!
pids+=("$bridge_pid")
wait_listening bridge "$bridge_pid" "$port" "$work/bridge.log"
targets=(--port "$port" --pid "$bridge_pid")

baseline_pid=
if [[ ${BASELINE:-1} != 0 ]]; then
  baseline_port=$("$loadgen" --free-port)
  if [[ -n ${BASELINE_BRIDGE:-} ]]; then
    # shellcheck disable=SC2086
    QUELLMARSH_LOG=warn taskset -c "$bridge_cpu" "$BASELINE_BRIDGE" --listen "127.0.0.1:$baseline_port" \
      ${BASELINE_BRIDGE_ARGS:-} 2>"$work/baseline.log" &
  else
    taskset -c "$bridge_cpu" node "$baseline_dir/bridge.mjs" --listen "127.0.0.1:$baseline_port" 2>"$work/baseline.log" &
  fi
  baseline_pid=$!
  pids+=("$baseline_pid")
  wait_listening baseline "$baseline_pid" "$baseline_port" "$work/baseline.log"
  targets+=(--baseline-port "$baseline_port" --baseline-pid "$baseline_pid")
fi

baseline_text=none
if [[ -n ${BASELINE_BRIDGE:-} && -n $baseline_pid ]]; then
  baseline_text="$BASELINE_BRIDGE ${BASELINE_BRIDGE_ARGS:-} (pid $baseline_pid)"
elif [[ -n $baseline_pid ]]; then
  baseline_text="node $(node --version) (pid $baseline_pid)"
fi
echo "bridge: $bridge ${BRIDGE_ARGS:-} (pid $bridge_pid), baseline: $baseline_text," \
  "bridges on cpu $bridge_cpu, loadgen cpu $loadgen_cpu, echo cpu $echo_cpu, $(nproc) cpus, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2

status=0
timeout 480 taskset -c "$loadgen_cpu" "$loadgen" "${targets[@]}" --echo-cpu "$echo_cpu" \
  --duration "${DURATION:-3}" --rounds "${ROUNDS:-3}" ${PHASES:+--phases "$PHASES"} >"$work/rows" || {
  echo "run.sh: the load generator failed (status $?); the table holds what it measured" >&2
  status=1
}
for name in bridge baseline; do
  pid_var=${name}_pid
  pid=${!pid_var}
  [[ -n $pid ]] || continue
  kill -0 "$pid" 2>/dev/null || { echo "run.sh: the $name died during the run" >&2; status=1; }
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  grep -v '^listening on' "$work/$name.log" >"$work/$name.warnings" || true
  if [[ -s $work/$name.warnings ]]; then
    echo "run.sh: $name warnings (first 5 of $(wc -l <"$work/$name.warnings")):" >&2
    head -5 "$work/$name.warnings" >&2
  fi
done
pids=()

# Afterwards, so that they do not compete with the bridge for its core.
if [[ ${MICRO:-1} != 0 && -x $micro ]]; then
  taskset -c "$loadgen_cpu" "$micro" --benchmark_min_time=0.2 --benchmark_format=csv 2>/dev/null |
    awk -F, '$1 ~ /^"/ {
      name = $1; gsub(/"/, "", name)
      unit = $5; gsub(/"/, "", unit); if (unit == "us") unit = "µs"
      extra = ($6 != "") ? sprintf(", %.2f GiB/s", $6 / 1073741824) : ""
      printf("| micro: %s | %.1f %s CPU%s | — | — | — | — | — |\n", name, $4, unit, extra)
    }' >>"$work/rows"
fi

baseline_heading="Baseline (Node.js)"
[[ -z ${BASELINE_BRIDGE:-} ]] || baseline_heading="Baseline (${BASELINE_BRIDGE##*/} ${BASELINE_BRIDGE_ARGS:-})"
echo
echo "| Figure | Bridge | $baseline_heading | Direct UDP | Bridge ÷ baseline | Target | Verdict |"
echo "|---|---|---|---|---|---|---|"
cat "$work/rows"
exit $status
