#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (the fuzz preset, in any build folder), and
# runs each for a bounded time, starting from its seed corpus, as the tests
# of the label fuzz. Fails on any finding.
#   scripts/fuzz.sh                       about a minute per target, in build/fuzz
#   scripts/fuzz.sh /abs/or/relative/dir  another build folder (relative: from the tree's top)
#   FUZZ_SECONDS=600 scripts/fuzz.sh      longer runs
# FUZZ_BUILD_DIR names the folder too; JOBS the build's parallelism and the
# least number of tests at once (default: cores).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
dir=$(readlink -m "${1:-${FUZZ_BUILD_DIR:-build/fuzz}}")
jobs=${JOBS:-$(nproc)}

if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ] || [ "$seconds" -gt 86400 ]; then
  echo "fuzz: FUZZ_SECONDS takes 1 to 86400" >&2
  exit 2
fi
# Another kind of tree would lose its cache when the compiler changes.
if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx 'VARNHOLT_FUZZ:BOOL=ON' "$dir/CMakeCache.txt"; then
  echo "fuzz: $dir holds a build that is not a fuzz build; name another folder" >&2
  exit 2
fi

mkdir -p "$dir"
cmake --preset fuzz -B "$dir" -DVARNHOLT_FUZZ_SECONDS="$seconds" >"$dir.configure.log" 2>&1 ||
  { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$jobs" --target varnholt_fuzzers

# Every target at once, however few the cores: each runs for its time, so
# the stage takes that time once (on shared cores a target makes fewer
# executions in it), not once per round of JOBS targets.
targets=$(ctest --test-dir "$dir" -L '^fuzz$' -N | grep -c 'Test *#' || true)
status=0
ctest --test-dir "$dir" -L '^fuzz$' -j "$(( targets > jobs ? targets : jobs ))" --output-on-failure || status=$?
for log in "$dir"/tests/fuzz/*_fuzz.log; do
  [ -f "$log" ] || continue
  echo "=== $(basename "$log" .log)"
  grep -E '^(Done [0-9]+ runs|stat::)' "$log" || true
done
[ "$status" -eq 0 ] || echo "fuzz: a target failed; a finding lies in $dir/<target>-crash-* (or -leak-, -timeout-)" >&2
exit "$status"
