#!/usr/bin/env bash
# The main job, end to end: installs what is missing, builds the native
# library and its tools, brings up a lab of simulated devices behind two
# links, runs varnholt-discover in it, prints the devices it found and
# tears the lab down. Needs root (network namespaces); sends nothing
# outside the lab's namespaces.
#   scripts/demo.sh                 the table
#   scripts/demo.sh --json          the same devices as JSON
#   JOBS=N scripts/demo.sh          build parallelism (default: cores)
#   BUILD_DIR=DIR scripts/demo.sh   build tree (default build/demo: the library and the
#                                   tools alone, so the demo needs none of the test tools)
#   scripts/demo.sh --fleet [--json | --csv] [--screenshot FILE]
#                                   two sites through an MQTT broker: a varnholt-agent
#                                   each, then the fleet as varnholt-discover --fleet
#                                   shows it (scripts/demo_fleet.py); the broker serves
#                                   the dashboard too (where npm built it), whose URL
#                                   is said; --screenshot saves a picture of it (headless
#                                   Chromium). The same JOBS and BUILD_DIR, and
#                                   FLEET_LAB=NAME, FLEET_LAB_ID=ID for the lab's names
#                                   (two demos at once)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
build=$(readlink -m "${BUILD_DIR:-$root/build/demo}")

# The fleet: the same steps, with the broker's packages and the agent.
fleet_demo() {
  local form=() shot=()
  while [ $# -gt 0 ]; do
    case $1 in
      --json | --csv) [ ${#form[@]} -eq 0 ] || { echo "demo: --json or --csv, not both" >&2; exit 2; }; form=("$1") ;;
      --screenshot) [ $# -ge 2 ] || { echo "demo: --screenshot FILE" >&2; exit 2; }; shot=(--screenshot "$(readlink -m "$2")"); shift ;;
      *) echo "usage: demo.sh --fleet [--json | --csv] [--screenshot FILE]" >&2; exit 2 ;;
    esac
    shift
  done
  if [ "$(id -u)" -ne 0 ]; then
    echo "demo: the lab needs root for its network namespaces: run 'sudo bash scripts/demo.sh --fleet'" >&2
    exit 77
  fi
  echo "=== installing what is missing" >&2
  bash scripts/install-deps.sh --fleet-demo
  [ ${#shot[@]} -eq 0 ] || bash scripts/install-deps.sh --browser
  echo "=== building the library, the tools and the agent in $build" >&2
  mkdir -p "$build"
  # A tree of the demo's own is configured as the demo configures it; one
  # configured otherwise (build/native, with its tests) is only built.
  if [ ! -f "$build/CMakeCache.txt" ] || grep -x 'VARNHOLT_BUILD_TESTS:BOOL=OFF' "$build/CMakeCache.txt" >/dev/null; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNHOLT_BUILD_TESTS=OFF -DVARNHOLT_BUILD_BENCH=OFF >"$build.configure.log" 2>&1 ||
      { cat "$build.configure.log" >&2; exit 1; }
  fi
  cmake --build "$build" -j "$jobs" --target varnholt varnholt-discover varnholt-devsim varnholt-agent >"$build.demo-build.log" 2>&1 ||
    { tail -50 "$build.demo-build.log" >&2; echo "demo: the build failed (log: $build.demo-build.log)" >&2; exit 1; }
  # The dashboard: its target exists where CMake found npm; npm ci may
  # still have failed (no registry), which leaves the page out.
  local page=()
  if cmake --build "$build" --target dashboard >"$build.dashboard-build.log" 2>&1 && [ -f "$build/dashboard/www/index.html" ]; then
    page=(--www "$build/dashboard/www" --modules "$build/dashboard/npm/node_modules" "${shot[@]}")
  else
    echo "demo: no dashboard in this build (npm missing or npm ci failed: $build.dashboard-build.log)" >&2
    [ ${#shot[@]} -eq 0 ] || exit 1
  fi
  local lab=()
  [ -z "${FLEET_LAB:-}" ] || lab+=(--name "$FLEET_LAB")
  [ -z "${FLEET_LAB_ID:-}" ] || lab+=(--lab-id "$FLEET_LAB_ID")
  python3 scripts/demo_fleet.py --agent "$build/tools/agent/varnholt-agent" \
    --discover "$build/tools/discover/varnholt-discover" --devsim "$build/tools/devsim/varnholt-devsim" \
    --dir "$build/lab-fleet" "${lab[@]}" "${form[@]}" "${page[@]}"
}
if [ "${1:-}" = --fleet ]; then
  shift
  fleet_demo "$@"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: the lab needs root for its network namespaces: run 'sudo bash scripts/demo.sh'" >&2
  exit 77
fi

echo "=== installing what is missing" >&2
bash scripts/install-deps.sh --demo

echo "=== building the library and the tools in $build" >&2
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNHOLT_BUILD_TESTS=OFF -DVARNHOLT_BUILD_BENCH=OFF >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; exit 1; }
cmake --build "$build" -j "$jobs" --target varnholt varnholt-discover varnholt-devsim >"$build.demo-build.log" 2>&1 ||
  { tail -50 "$build.demo-build.log" >&2; echo "demo: the build failed (log: $build.demo-build.log)" >&2; exit 1; }

config=$(mktemp)
trap 'rm -f "$config"' EXIT
# Two links from the host namespace; the plant link carries two addresses,
# and the tool's requests on it leave from the last one.
cat >"$config" <<'EOF'
link office 198.18.1.1/24
link plant 198.18.2.1/24 198.18.2.2/24
device office name="Front desk display" mac=00:1A:2B:3C:4D:01 ip=198.18.1.20 value6=1 value7=2 text8=D-01 text9="Reception, ground floor" value16=20240101
device office name="Meeting room panel" mac=00:1A:2B:3C:4D:02 ip=198.18.1.21 value6=1 value7=3 text8=D-02 text9="Room Oak, first floor" value16=20240315
device plant name="Boiler pump" mac=00:1A:2B:3C:5E:10 ip=198.18.2.30 value6=7 value7=1 text8=P-101 text9="Boiler room, level -1" value16=20231130
device plant name="Feed valve" mac=00:1A:2B:3C:5E:11 ip=198.18.2.31 value6=7 value7=2 text8=V-204 text9="Boiler room, level -1" value16=20231130
device plant name="Tank level sensor" mac=00:1A:2B:3C:5E:12 ip=198.18.2.32 value6=9 value7=1 text8=L-3 text9="Tank farm, east" value16=20220607
EOF

echo "=== discovery in the lab: varnholt-discover${*:+ $*}" >&2
lab_dir=$build/lab-demo
status=0
bash scripts/lab.sh --id demo --dir "$lab_dir" --fresh --duration 300 --timeout 60 \
  --devsim "$build/tools/devsim/varnholt-devsim" \
  run "$config" -- "$build/tools/discover/varnholt-discover" "$@" || status=$?

# What the devices saw: the simulators log every request, reply and
# acknowledgement.
python3 scripts/demo_summary.py "$lab_dir" >&2 || true
echo "=== the lab is down; the simulators' logs are in $lab_dir" >&2
exit $status
