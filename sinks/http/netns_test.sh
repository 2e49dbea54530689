#!/bin/sh
# Runs the sink's network tests against clients nobody here wrote (`hdhomerun_config discover`,
# `gssdp-discover`) on a private network: the sink's side in a new network namespace, the
# clients in a second one joined by a veth pair (a client does not hear its own broadcasts, so
# it must ask from another interface). No packet leaves the machine. Exit 77 (skipped) when
# namespaces cannot be made; each test says when its client is not installed.
# usage: netns_test.sh <http_sink_test binary>
set -u
test_binary=$1
if ! unshare -n true 2>/dev/null || ! command -v ip >/dev/null 2>&1; then
  echo "SKIP: cannot create a network namespace here (needs root and iproute2)"
  exit 77
fi
peer="qm-hdhr-peer-$$"
exec unshare -n sh -c '
  peer=$1; test_binary=$2
  ip link set lo up
  if ! ip netns add "$peer" 2>/dev/null; then echo "SKIP: ip netns add failed"; exit 77; fi
  trap "ip netns del $peer 2>/dev/null" EXIT
  ip link add qmsink type veth peer name qmpeer || { echo "SKIP: no veth"; exit 77; }
  ip link set qmpeer netns "$peer"
  ip addr add 10.213.0.1/24 dev qmsink
  ip link set qmsink up
  ip netns exec "$peer" ip link set lo up
  ip netns exec "$peer" ip addr add 10.213.0.2/24 dev qmpeer
  ip netns exec "$peer" ip link set qmpeer up
  # Multicast leaves by the veth (the namespace has no default route).
  ip route add 224.0.0.0/4 dev qmsink
  ip netns exec "$peer" ip route add 224.0.0.0/4 dev qmpeer
  QM_NETNS_PEER="ip netns exec $peer" QM_NETNS_PEER_IF=qmpeer QM_NETNS_ADDRESS=10.213.0.1 \
    "$test_binary" --gtest_filter="HttpSinkTest.HdhomerunConfigDiscoversTheSink:HttpSinkTest.Ssdp*"
' sh "$peer" "$test_binary"
