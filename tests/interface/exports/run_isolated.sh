#!/usr/bin/env bash
# Runs a Windows program under Wine in a network namespace of its own, with
# loopback and one veth pair whose both ends stay inside it, so whatever the
# program sends reaches nothing outside.
#   run_isolated.sh BASE_PREFIX WINE_RUN PROGRAM [ARGS...]
# The Wine server makes the sockets, so it has to start inside the namespace:
# the program gets a copy of the base prefix, whose server is not running.
set -euo pipefail
base=$1; shift
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  echo "skipped: needs root for a network namespace" >&2
  exit 77
fi
VARNHOLT_WINEPREFIX=$base "$1" cmd /c exit 0 >/dev/null 2>&1 || true   # makes the base prefix once
work=$(mktemp -d)
cleanup() { WINEPREFIX=$work/prefix wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
cp -a "$base" "$work/prefix"
VARNHOLT_WINEPREFIX=$work/prefix unshare -n sh -c '
  ip link set lo up &&
  ip link add vhx0 type veth peer name vhx1 &&
  ip addr add 198.18.254.1/24 dev vhx0 &&
  ip addr add 198.18.254.2/24 dev vhx1 &&
  ip link set vhx0 up && ip link set vhx1 up &&
  exec "$@"' isolated "$@"
