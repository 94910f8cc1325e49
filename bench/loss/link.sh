#!/usr/bin/env bash
# The lossy link of the loss bench, sourced by bench/loss/run.sh: a client
# namespace and a bridge namespace, each joined by a veth pair to a third,
# the link's, where two Linux bridges meet only through a vde_switch (a hub
# on one tap device) and a wirefilter (on the other): every frame between
# client and bridge crosses wirefilter, which delays and drops it. This
# kernel has no netem, hence the detour through user space.
#
#   link_up PREFIX DIR     makes PREFIX-client, PREFIX-bridge, PREFIX-link
#   link_filter DELAY_MS LOSS_PERCENT   (re)starts wirefilter with these
#   link_down              ends the link's processes and removes all three
#
# Addresses: the bridge's side 192.0.2.1, the client's 192.0.2.2 (/24), with
# static neighbour entries: an ARP exchange lost on the link would stall a
# case for seconds.

LINK_BRIDGE_ADDRESS=192.0.2.1
LINK_CLIENT_ADDRESS=192.0.2.2

link_up() {
  link_prefix=$1 link_dir=$2
  local c=$link_prefix-client b=$link_prefix-bridge l=$link_prefix-link
  ip netns add "$c"
  ip netns add "$b"
  ip netns add "$l"
  local ns
  for ns in "$c" "$b" "$l"; do ip -n "$ns" link set lo up; done
  for side in c b; do
    ip -n "$l" link add "br-$side" type bridge
    ip -n "$l" tuntap add dev "tap-$side" mode tap
    ip -n "$l" link set "tap-$side" master "br-$side"
  done
  ip -n "$c" link add eth0 address 02:00:00:00:00:02 type veth peer name veth-c netns "$l"
  ip -n "$b" link add eth0 address 02:00:00:00:00:01 type veth peer name veth-b netns "$l"
  ip -n "$l" link set veth-c master br-c
  ip -n "$l" link set veth-b master br-b
  local dev
  for dev in br-c br-b tap-c tap-b veth-c veth-b; do ip -n "$l" link set "$dev" up; done
  ip -n "$c" addr add "$LINK_CLIENT_ADDRESS/24" dev eth0
  ip -n "$b" addr add "$LINK_BRIDGE_ADDRESS/24" dev eth0
  ip -n "$c" link set eth0 up
  ip -n "$b" link set eth0 up
  ip -n "$c" neigh replace "$LINK_BRIDGE_ADDRESS" lladdr 02:00:00:00:00:01 dev eth0 nud permanent
  ip -n "$b" neigh replace "$LINK_CLIENT_ADDRESS" lladdr 02:00:00:00:00:02 dev eth0 nud permanent
  ip netns exec "$l" vde_switch --daemon --hub --tap tap-c --sock "$link_dir/switch" \
    --pidfile "$link_dir/switch.pid" </dev/null >"$link_dir/switch.log" 2>&1
  wait_for_file "$link_dir/switch.pid"
}

link_filter() {
  local delay=$1 loss=$2
  link_stop_filter
  # --daemon: wirefilter reads commands from its standard input otherwise.
  ip netns exec "$link_prefix-link" wirefilter --daemon --pidfile "$link_dir/filter.pid" \
    -v "$link_dir/switch:tap://tap-b" -d "$delay" -l "$loss" </dev/null >>"$link_dir/filter.log" 2>&1
  wait_for_file "$link_dir/filter.pid"
}

link_stop_filter() {
  [[ -s ${link_dir:-}/filter.pid ]] || return 0
  stop_pid "$(cat "$link_dir/filter.pid")"
  rm -f "$link_dir/filter.pid"
}

link_down() {
  [[ -n ${link_prefix:-} ]] || return 0
  link_stop_filter
  [[ ! -s $link_dir/switch.pid ]] || stop_pid "$(cat "$link_dir/switch.pid")"
  local ns
  for ns in "$link_prefix-client" "$link_prefix-bridge" "$link_prefix-link"; do
    ip netns del "$ns" 2>/dev/null || true
  done
  link_prefix=
}

# A daemon's pid file appears once it has forked; at most 5 s.
wait_for_file() {
  local i
  for ((i = 0; i < 50; i++)); do
    [[ -s $1 ]] && return 0
    sleep 0.1
  done
  echo "loss bench: $1 did not appear" >&2
  return 1
}

# TERM, then KILL after 2 s: one pid, one we started.
stop_pid() {
  local pid=$1 i
  kill "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 20; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}
