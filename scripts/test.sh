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
failures=()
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
  if ctest --preset "$preset" -j "$parallel" --output-log "build/$preset.ctest.log"; then
    summary+=("$name: all tests passed ($((SECONDS - started)) s)")
  else
    status=1; summary+=("$name: tests failed ($((SECONDS - started)) s): $(failed_tests "$preset")")
    failures+=("$preset")
  fi
}

# The names of the tests that failed in a preset's last run, on one line.
failed_tests() {
  local list=build/$1/Testing/Temporary/LastTestsFailed.log
  [ -f "$list" ] && cut -d: -f2 "$list" | tr '\n' ' '
}

# The end of each failed test's output, again after the summary: a long
# run's log is often read from its end only. CTest prints a failed test's
# output after its result line, until the next test's line.
print_failures() {
  local preset name
  for preset in "$@"; do
    for name in $(failed_tests "$preset"); do
      echo "=== $preset: $name, the end of its output"
      awk -v name="$name" '
        $0 ~ ("Test +#[0-9]+: " name " [.]+[*][*][*]") { on = 1; next }
        on && (/^ *Start +[0-9]+:/ || /^ *[0-9]+[/][0-9]+ Test +#/ || /^[0-9]+% tests passed/) { exit }
        on { print }' "build/$preset.ctest.log" | tail -n 40
    done
  done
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

if [ ${#failures[@]} -gt 0 ]; then print_failures "${failures[@]}"; fi
echo "=== summary"
printf '%s\n' "${summary[@]}"
exit "$status"
