#!/usr/bin/env bash
# scripts/demo.sh --fleet against a built tree, as a user runs it: its
# table must list every device of both sites as present, and both sites
# online, and its lab must be gone afterwards.
#   fleet_demo_test.sh SOURCE BUILD LAB-NAME LAB-ID
# Exits 77 (skipped) without root, without the agent in BUILD
# (libmosquitto-dev) or without the programs of the demo's lab.
set -euo pipefail
source=$1 build=$2 name=$3 lab_id=$4

[ "$(id -u)" -eq 0 ] || { echo "skipped: the demo's lab needs root"; exit 77; }
[ -x "$build/tools/agent/varnholt-agent" ] ||
  { echo "skipped: $build has no varnholt-agent (libmosquitto-dev was missing when it was configured)"; exit 77; }
# The demo installs what is missing; a test does not: it skips instead.
missing=()
for c in mosquitto mosquitto_passwd mosquitto_sub openssl pkg-config ip ss; do
  command -v "$c" >/dev/null || missing+=("$c")
done
[ ${#missing[@]} -eq 0 ] || { echo "skipped: not installed: ${missing[*]} (scripts/install-deps.sh)"; exit 77; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
set +e
BUILD_DIR=$build JOBS=2 FLEET_LAB=$name FLEET_LAB_ID=$lab_id bash "$source/scripts/demo.sh" --fleet >"$out"
status=$?
set -e
cat "$out"
[ $status -eq 0 ] || { echo "fleet demo test: the demo exited with $status"; exit "$status"; }

failed=0
# The demo's devices: three at site north, two at site south.
for row in "north 00:1A:2B:3C:4D:01 Front desk display" "north 00:1A:2B:3C:4D:02 Meeting room panel" \
           "north 00:1A:2B:3C:4D:03 Badge reader" "south 00:1A:2B:3C:5E:10 Boiler pump" \
           "south 00:1A:2B:3C:5E:11 Feed valve"; do
  read -r site mac device <<<"$row"
  grep -E "^$site +yes +$mac +[0-9.]+ +$device " "$out" >/dev/null ||
    { echo "FAIL: the table has no present $device ($mac) at site $site"; failed=1; }
done
[ "$(grep -cE '^(north|south) ' "$out")" -eq 5 ] || { echo "FAIL: the table lists other devices than the five"; failed=1; }
for site in north south; do
  grep -E "^site $site: online" "$out" >/dev/null || { echo "FAIL: site $site is not online"; failed=1; }
done
left=$(ip netns list | awk '{ print $1 }' | grep -E "^($name|vhG$lab_id)" || true)
[ -z "$left" ] || { echo "FAIL: the demo left namespaces: $left"; failed=1; }
[ $failed -eq 0 ] || exit 1
echo "fleet demo test: both sites and their five devices shown, the lab torn down"
