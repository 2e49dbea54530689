#!/bin/sh
# Runs the sink's discovery test against `hdhomerun_config discover`, a client nobody here
# wrote, on a private network: the sink's side in a new network namespace, the client in a
# second one joined by a veth pair (the client does not hear its own broadcasts, so it must
# ask from another interface). No packet leaves the machine. Exit 77 (skipped) when the
# client is not installed or namespaces cannot be made.
# usage: discovery_netns_test.sh <http_sink_test binary>
set -u
test_binary=$1
if ! command -v hdhomerun_config >/dev/null 2>&1; then
  echo "SKIP: hdhomerun_config (Debian package hdhomerun-config) is not installed"
  exit 77
fi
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
  QM_DISCOVERY_CLIENT="ip netns exec $peer hdhomerun_config" QM_DISCOVERY_ADDRESS=10.213.0.1 \
    "$test_binary" --gtest_filter="HttpSinkTest.HdhomerunConfigDiscoversTheSink"
' sh "$peer" "$test_binary"
