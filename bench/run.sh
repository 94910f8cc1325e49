#!/usr/bin/env bash
# Benchmarks the bridge binary over loopback beside a Node.js baseline bridge
# (bench/node-baseline) and direct UDP, and prints one markdown table; then,
# in a second one, the bridge serving wss:// itself beside nginx terminating
# TLS in front of a plain bridge (deploy/nginx), with one certificate. The
# first table ends with two counts that do not depend on the machine's speed
# (bench/counted.sh): system calls per connection (strace) and user-space
# instructions per round trip (callgrind), for the bridge and, given one,
# BASELINE_BRIDGE (the Node.js baseline is not counted).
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
#   PHASES=...        subset of memory,floor,rt1,rt64,burst,tls,syscalls,callgrind,spike
#   SYSCALL_CONNS=100,1100, CALLGRIND_ROUND_TRIPS=2000,6000  the two runs of
#                     each count (bench/counted.sh)
#   SPIKE=9000        connections opened and closed in the spike phase
#   SPIKE_WAIT=30     seconds the spike phase watches memory after they closed
#   TLS_IDLE=9000     idle wss connections per target in the tls phase (0: none)
#   MICRO=0           skip the micro-benchmarks
set -euo pipefail

build=${1:?usage: bash bench/run.sh <build-dir>}
bridge=${BRIDGE:-$build/quellmarsh-wsbridge}
loadgen=$build/bench/loadgen
micro=$build/bench/micro_bench
counted=$(dirname "${BASH_SOURCE[0]}")/counted.sh
baseline_dir=$(dirname "${BASH_SOURCE[0]}")/node-baseline
site=$(dirname "${BASH_SOURCE[0]}")/../deploy/nginx/quellmarsh-wsbridge.conf
nginx=/usr/sbin/nginx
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

phases=${PHASES:-memory,floor,rt1,rt64,burst,tls,syscalls,callgrind,spike}
tls_phase=0
[[ ,$phases, != *,tls,* ]] || tls_phase=1
if (( tls_phase )); then
  for tool in "$nginx" /usr/bin/openssl; do
    [[ -x $tool ]] || { echo "run.sh: the tls phase needs $tool (scripts/setup.sh installs it; PHASES without tls leaves it out)" >&2; exit 1; }
  done
fi
# The counting phases start bridges of their own, one at a time, once the
# load generator's phases are over; with none of those, no bridge is
# started for them.
loadgen_phases=
counted_phases=
spike=0
IFS=, read -ra requested <<<"$phases"
for phase in "${requested[@]}"; do
  case $phase in
    syscalls | callgrind) counted_phases+=${counted_phases:+,}$phase ;;
    spike) spike=1 ;;
    *) loadgen_phases+=${loadgen_phases:+,}$phase ;;
  esac
done
if [[ ,$counted_phases, == *,syscalls,* ]] && ! command -v strace >/dev/null; then
  echo "run.sh: the syscalls phase needs strace (scripts/setup.sh installs it)" >&2
  exit 1
fi
if [[ ,$counted_phases, == *,callgrind,* ]]; then
  for tool in valgrind callgrind_annotate; do
    command -v "$tool" >/dev/null ||
      { echo "run.sh: the callgrind phase needs $tool (scripts/setup.sh installs valgrind)" >&2; exit 1; }
  done
fi

# The baseline's one dependency, installed from its lock file when missing.
if [[ -n $loadgen_phases && ${BASELINE:-1} != 0 && -z ${BASELINE_BRIDGE:-} ]]; then
  command -v node >/dev/null || { echo "run.sh: the baseline needs node (BASELINE=0 leaves it out)" >&2; exit 1; }
  if [[ ! -f $baseline_dir/node_modules/.package-lock.json ||
        $baseline_dir/package-lock.json -nt $baseline_dir/node_modules/.package-lock.json ]]; then
    npm ci --prefix "$baseline_dir" --no-audit --no-fund --loglevel=error >"$work/npm.log" 2>&1 || {
      echo "run.sh: npm ci for the baseline failed:" >&2; cat "$work/npm.log" >&2; exit 1
    }
  fi
fi

# 9,000 idle connections hold 9,000 descriptors here and 18,000 in a bridge
# (TCP and UDP each) or in nginx (client and bridge each); the children
# inherit the raised soft limit.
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
bridge_pid=
if [[ -n $loadgen_phases ]]; then
  port=$("$loadgen" --free-port)
  # shellcheck disable=SC2086 # the extra options split like a command line
  QUELLMARSH_LOG=warn taskset -c "$bridge_cpu" "$bridge" --listen "127.0.0.1:$port" ${BRIDGE_ARGS:-} 2>"$work/bridge.log" &
  bridge_pid=$!
  pids+=("$bridge_pid")
  wait_listening bridge "$bridge_pid" "$port" "$work/bridge.log"
  targets=(--port "$port" --pid "$bridge_pid")
fi

baseline_pid=
if [[ -n $loadgen_phases && ${BASELINE:-1} != 0 ]]; then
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

# The tls phase: a bridge serving wss:// (A); nginx with the shipped site in
# front of a plain bridge (B); a third, plain bridge reached over ws as the
# reference. One certificate for A and B, made here: an EC P-256 server
# certificate under a throw-away CA, the chain after it as an ACME client
# writes it.
if (( tls_phase )); then
  tls=$work/tls
  mkdir -p "$tls"
  {
    openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -keyout "$tls/ca.key" \
      -out "$tls/ca.pem" -days 2 -subj "/CN=quellmarsh-wsbridge bench CA" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign &&
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -keyout "$tls/privkey.pem" \
      -out "$tls/server.csr" -subj /CN=localhost &&
    printf '%s\n' 'basicConstraints = critical, CA:FALSE' 'keyUsage = critical, digitalSignature' \
      'extendedKeyUsage = serverAuth' 'subjectAltName = IP:127.0.0.1, DNS:localhost' >"$tls/server.ext" &&
    openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -set_serial 2 -days 2 \
      -extfile "$tls/server.ext" -out "$tls/server.pem" &&
    cat "$tls/server.pem" "$tls/ca.pem" >"$tls/fullchain.pem"
  } >"$work/openssl.log" 2>&1 || { echo "run.sh: making the certificate failed:" >&2; cat "$work/openssl.log" >&2; exit 1; }

  # Sets ${name}_port and ${name}_pid. Each its own process: the memory one
  # leaves behind does not lower the next one's figure.
  start_bridge() {  # name further-options...
    local name=$1 port pid
    shift
    port=$("$loadgen" --free-port)
    # shellcheck disable=SC2086
    QUELLMARSH_LOG=warn taskset -c "$bridge_cpu" "$bridge" --listen "127.0.0.1:$port" "$@" ${BRIDGE_ARGS:-} \
      2>"$work/$name.log" &
    pid=$!
    pids+=("$pid")
    wait_listening "$name bridge" "$pid" "$port" "$work/$name.log"
    printf -v "${name}_port" %s "$port"
    printf -v "${name}_pid" %s "$pid"
  }
  start_bridge wss --tls-cert "$tls/fullchain.pem" --tls-key "$tls/privkey.pem"
  # As the site file tells operators to run the bridge behind it.
  start_bridge upstream --trusted-proxy 127.0.0.1/32
  start_bridge ws

  # The shipped site with its ports and certificate paths replaced, nothing
  # else; a site file that no longer holds one of them stops the run.
  text=$(<"$site")
  nginx_port=$("$loadgen" --free-port)
  replace() {  # from to
    [[ $text == *"$1"* ]] || { echo "run.sh: $site no longer contains: $1" >&2; exit 1; }
    text=${text//"$1"/"$2"}
  }
  replace "listen 443 ssl;" "listen 127.0.0.1:$nginx_port ssl;"
  replace "listen [::]:443 ssl;" "# (no IPv6 listener: the bench connects to 127.0.0.1 only)"
  replace "server 127.0.0.1:8080;" "server 127.0.0.1:$upstream_port;"
  replace "/etc/letsencrypt/live/bridge.example.org" "$tls"
  ngx=$work/nginx
  mkdir -p "$ngx/temp"
  printf '%s\n' "$text" >"$ngx/site.conf"
  # One worker, on the bridge's core: nginx and the bridge behind it share
  # the core a bridge alone has. Each proxied connection is two of nginx's.
  user=
  (( $(id -u) != 0 )) || user="user root;"  # the worker must enter the temp dir
  cat >"$ngx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
$user
pid $ngx/nginx.pid;
error_log $ngx/error.log warn;
events { worker_connections $(( $(ulimit -Sn) - 100 )); }
http {
    access_log $ngx/access.log;
    client_body_temp_path $ngx/temp/body;
    proxy_temp_path $ngx/temp/proxy;
    fastcgi_temp_path $ngx/temp/fastcgi;
    uwsgi_temp_path $ngx/temp/uwsgi;
    scgi_temp_path $ngx/temp/scgi;
    # What Debian's stock nginx.conf sets for every site: nginx 1.22 on its
    # own leaves TLS 1.3 out.
    ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;
    ssl_prefer_server_ciphers on;
    include $ngx/site.conf;
}
EOF
  taskset -c "$bridge_cpu" "$nginx" -p "$ngx/" -e "$ngx/error.log" -c "$ngx/nginx.conf" 2>"$work/nginx.log" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_listening nginx "$nginx_pid" "$nginx_port" "$ngx/error.log"
  # The master listens before it starts its worker.
  for _ in $(seq 100); do
    [[ -z $(cat "/proc/$nginx_pid/task/$nginx_pid/children" 2>/dev/null) ]] || break
    sleep 0.05
  done

  targets+=(--wss-port "$wss_port" --wss-pid "$wss_pid" --nginx-port "$nginx_port" --nginx-pid "$nginx_pid"
            --upstream-pid "$upstream_pid" --ws-port "$ws_port" --ws-pid "$ws_pid" --ca "$tls/ca.pem"
            --tls-table "$work/tls-rows" --tls-idle "${TLS_IDLE:-9000}")
fi

# The counting phases count the second bridge binary too (not Node.js).
second_bridge=
[[ ${BASELINE:-1} == 0 ]] || second_bridge=${BASELINE_BRIDGE:-}
baseline_text=none
if [[ -n $second_bridge ]]; then
  baseline_text="$BASELINE_BRIDGE ${BASELINE_BRIDGE_ARGS:-}${baseline_pid:+ (pid $baseline_pid)}"
elif [[ -n $baseline_pid ]]; then
  baseline_text="node $(node --version) (pid $baseline_pid)"
fi
echo "bridge: $bridge ${BRIDGE_ARGS:-}${bridge_pid:+ (pid $bridge_pid)}, baseline: $baseline_text," \
  "bridges on cpu $bridge_cpu, loadgen cpu $loadgen_cpu, echo cpu $echo_cpu, $(nproc) cpus, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2

status=0
: >"$work/rows"
if [[ -n $loadgen_phases ]]; then
  timeout 660 taskset -c "$loadgen_cpu" "$loadgen" "${targets[@]}" --echo-cpu "$echo_cpu" \
    --duration "${DURATION:-3}" --rounds "${ROUNDS:-3}" --phases "$loadgen_phases" >"$work/rows" || {
    echo "run.sh: the load generator failed (status $?); the table holds what it measured" >&2
    status=1
  }
fi
for name in bridge baseline wss upstream ws nginx; do
  pid_var=${name}_pid
  pid=${!pid_var:-}
  [[ -n $pid ]] || continue
  kill -0 "$pid" 2>/dev/null || { echo "run.sh: the $name died during the run" >&2; status=1; }
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  log=$work/$name.log
  [[ $name != nginx ]] || log=$ngx/error.log
  grep -v '^listening on' "$log" >"$work/$name.warnings" || true
  if [[ -s $work/$name.warnings ]]; then
    echo "run.sh: $name warnings (first 5 of $(wc -l <"$work/$name.warnings")):" >&2
    head -5 "$work/$name.warnings" >&2
  fi
done
pids=()

# Each with bridges of its own, after the others: a count is the same on a
# busy machine, but the figures above are not.
if [[ -n $counted_phases ]]; then
  BRIDGE_CPU=$bridge_cpu LOADGEN_CPU=$loadgen_cpu ECHO_CPU=$echo_cpu \
    bash "$counted" "$loadgen" "$counted_phases" "$bridge" ${second_bridge:+"$second_bridge"} >>"$work/rows" || {
    echo "run.sh: the counting phases failed; the table holds what was counted" >&2
    status=1
  }
fi

# Memory after a spike, on a fresh bridge (and a fresh second bridge) of its
# own: a new process's memory at rest is the reference.
spike_phase() {
  local port pid base_port base_pid args
  port=$("$loadgen" --free-port)
  # shellcheck disable=SC2086
  QUELLMARSH_LOG=warn taskset -c "$bridge_cpu" "$bridge" --listen "127.0.0.1:$port" ${BRIDGE_ARGS:-} \
    2>"$work/spike-bridge.log" &
  pid=$!
  pids+=("$pid")
  wait_listening "spike bridge" "$pid" "$port" "$work/spike-bridge.log"
  args=(--port "$port" --pid "$pid")
  if [[ -n $second_bridge ]]; then
    base_port=$("$loadgen" --free-port)
    # shellcheck disable=SC2086
    QUELLMARSH_LOG=warn taskset -c "$bridge_cpu" "$second_bridge" --listen "127.0.0.1:$base_port" \
      ${BASELINE_BRIDGE_ARGS:-} 2>"$work/spike-baseline.log" &
    base_pid=$!
    pids+=("$base_pid")
    wait_listening "spike baseline" "$base_pid" "$base_port" "$work/spike-baseline.log"
    args+=(--baseline-port "$base_port" --baseline-pid "$base_pid")
  fi
  timeout 300 taskset -c "$loadgen_cpu" "$loadgen" "${args[@]}" --echo-cpu "$echo_cpu" --phases spike \
    --spike "${SPIKE:-9000}" --spike-wait "${SPIKE_WAIT:-30}" | grep -v '^| machine:' >>"$work/rows" || {
    echo "run.sh: the load generator failed in the spike phase" >&2
    status=1
  }
  for pid in $pid ${base_pid:-}; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
(( ! spike )) || spike_phase

# Afterwards, so that they do not compete with the bridge for its core.
if [[ -n $loadgen_phases && ${MICRO:-1} != 0 && -x $micro ]]; then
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
if [[ -s $work/tls-rows ]]; then
  echo
  echo "wss: A is the bridge serving wss itself, B nginx (deploy/nginx site) terminating TLS in front of a plain" \
    "bridge, CPU and memory of all of B's processes summed; ws is another plain bridge reached directly."
  echo
  echo "| TLS figure | A: bridge wss | B: nginx + bridge | Bridge ws | A ÷ B | Target | Verdict |"
  echo "|---|---|---|---|---|---|---|"
  cat "$work/tls-rows"
fi
exit $status
