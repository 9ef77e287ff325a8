#!/usr/bin/env bash
# Runs the namespace test: builds a host namespace with two links to a
# device namespace (addresses in 198.18.0.0/15), starts the scripted device
# there, runs the test program inside the host namespace and deletes both
# namespaces on every way out. Exit 77 when it cannot run here (no root, no
# `ip netns`, no python3).
#   run_netns.sh TEST-PROGRAM RESPONDER LIMIT-SECONDS [gtest arguments]
set -u
# Not set -e: the test program's status is kept to show the responder's
# log, and the cleanup goes on past a step that fails.
program=$1 responder=$2 limit=$3
shift 3

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "creating network namespaces needs root"
command -v ip >/dev/null 2>&1 || skip "ip (iproute2) not found"
python=$(command -v python3) || skip "python3 not found"
ip netns list >/dev/null 2>&1 || skip "ip netns is not available"

tag=vhB$$
host=${tag}h
device=${tag}d
work=$(mktemp -d)
responder_pid=

# shellcheck disable=SC2317  # the EXIT trap runs it
cleanup() {
  if [ -n "$responder_pid" ]; then
    kill "$responder_pid" 2>/dev/null
    wait "$responder_pid" 2>/dev/null
  fi
  ip netns del "$host" 2>/dev/null
  ip netns del "$device" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Namespaces of earlier runs whose shell is gone (killed before its trap).
for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^vhB[0-9]+[hd]$'); do
  pid=${ns#vhB}
  pid=${pid%?}
  kill -0 "$pid" 2>/dev/null || ip netns del "$ns" 2>/dev/null
done

fail() { echo "setup failed: $*" >&2; exit 1; }
# Root without the right to make namespaces or links (a confined
# container) cannot run the test either.
ip netns add "$host" || skip "ip netns add failed"
ip netns add "$device" || skip "ip netns add failed"
ip -n "$host" link set lo up
ip -n "$device" link set lo up
# Both ends are made inside the namespaces, so nothing appears in this one.
ip -n "$host" link add vhBha type veth peer name vhBda netns "$device" || skip "veth links unavailable"
ip -n "$host" link add vhBhb type veth peer name vhBdb netns "$device" || fail "link b"
ip -n "$host" addr add 198.18.41.1/24 dev vhBha
ip -n "$host" addr add 198.18.41.11/24 dev vhBha label vhBha:1
ip -n "$host" addr add 198.18.42.1/24 dev vhBhb
ip -n "$device" addr add 198.18.41.2/24 dev vhBda
ip -n "$device" addr add 198.18.42.2/24 dev vhBdb
for link in vhBha vhBhb; do ip -n "$host" link set "$link" up || fail "up $link"; done
for link in vhBda vhBdb; do ip -n "$device" link set "$link" up || fail "up $link"; done
# A point-to-point link that the library must skip, where tun exists.
tun=0
if [ -c /dev/net/tun ] && ip -n "$host" tuntap add dev vhBt mode tun 2>/dev/null; then
  ip -n "$host" addr add 198.18.43.1 peer 198.18.43.2 dev vhBt && ip -n "$host" link set vhBt up && tun=1
fi

ip netns exec "$device" timeout "$limit" "$python" "$responder" \
  --log "$work/log" --ready "$work/ready" --stop "$work/stop" --seconds "$limit" --oversize vhBdb \
  --device "vhBda=vhB-dev-a,02b0000000a1,198.18.41.2" \
  --device "vhBdb=vhB-dev-b,02b0000000b2,198.18.42.2" &
responder_pid=$!
for _ in $(seq 100); do
  [ -f "$work/ready" ] && break
  kill -0 "$responder_pid" 2>/dev/null || fail "the responder ended"
  sleep 0.05
done
[ -f "$work/ready" ] || fail "the responder is not ready"

ip netns exec "$host" env VHB_RESPONDER_LOG="$work/log" VHB_TUN=$tun \
  timeout "$limit" "$program" "$@"
status=$?
touch "$work/stop"
if [ $status -ne 0 ]; then
  echo "--- responder log"
  cat "$work/log" 2>/dev/null
fi
exit $status
