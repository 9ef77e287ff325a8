#!/usr/bin/env bash
# Builds both targets and runs every test, one CMake preset after the other
# (CMakePresets.json): the native library and its tools, its unit tests
# under the sanitizers, the fuzz targets for a bounded time, then the
# Windows DLL with its tests under Wine. Installs what is missing. A stage
# that fails does not stop the others; the summary names it.
#   scripts/test.sh            everything
#   JOBS=N scripts/test.sh     build and test parallelism (default: cores)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
# Wine programs start slowly and share one server: fewer at a time.
wine_jobs=$(( jobs < 4 ? jobs : 4 ))

bash scripts/install-deps.sh || { echo "installing the dependencies failed" >&2; exit 1; }

status=0
summary=()
run_preset() {  # SUMMARY-NAME PRESET TEST-PARALLELISM
  local name=$1 preset=$2 parallel=$3
  local started=$SECONDS log=build/$preset.configure.log
  echo "=== $name: configure and build"
  if ! cmake --preset "$preset" >"$log" 2>&1; then
    cat "$log"; status=1; summary+=("$name: configure failed"); return 0
  fi
  if ! cmake --build --preset "$preset" -j "$jobs"; then
    status=1; summary+=("$name: build failed"); return 0
  fi
  echo "=== $name: tests"
  if ctest --preset "$preset" -j "$parallel"; then
    summary+=("$name: all tests passed ($((SECONDS - started)) s)")
  else
    status=1; summary+=("$name: tests failed ($((SECONDS - started)) s)")
  fi
}

mkdir -p build
run_preset native native "$jobs"
# The unit tests again under the sanitizers: memory errors and undefined
# behaviour, then data races. Nothing of ours is suppressed.
run_preset native-asan asan "$jobs"
run_preset native-tsan tsan "$jobs"
echo "=== fuzzing"
started=$SECONDS
if bash scripts/fuzz.sh build/fuzz; then
  summary+=("fuzzing: no finding ($((SECONDS - started)) s)")
else
  status=1; summary+=("fuzzing: failed ($((SECONDS - started)) s)")
fi
# Its lab tests run the native tree's simulator.
run_preset windows windows "$wine_jobs"

echo "=== summary"
printf '%s\n' "${summary[@]}"
exit "$status"
