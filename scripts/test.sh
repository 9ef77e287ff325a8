#!/usr/bin/env bash
# Builds both targets and runs every test: the native library and its tools,
# then the Windows DLL with its tests under Wine. Installs what is missing.
#   scripts/test.sh            everything
#   JOBS=N scripts/test.sh     build and test parallelism (default: cores)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
# Wine programs start slowly and share one server: fewer at a time.
wine_jobs=$(( jobs < 4 ? jobs : 4 ))

bash scripts/install-deps.sh || { echo "installing the dependencies failed" >&2; exit 1; }

status=0
summary=()
run_suite() {  # name build-dir parallel ctest-args cmake-args...
  local name=$1 dir=$2 parallel=$3 select=$4; shift 4
  local started=$SECONDS
  echo "=== $name: configure and build"
  if ! cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; status=1; summary+=("$name: configure failed"); return
  fi
  if ! cmake --build "$dir" -j "$jobs"; then
    status=1; summary+=("$name: build failed"); return
  fi
  echo "=== $name: tests"
  if (cd "$dir" && ctest --output-on-failure -j "$parallel" --timeout 600 $select); then
    summary+=("$name: all tests passed ($((SECONDS - started)) s)")
  else
    status=1; summary+=("$name: tests failed ($((SECONDS - started)) s)")
  fi
}

mkdir -p build
run_suite native build/native "$jobs" ""
# The unit tests again under the sanitizers: memory errors and undefined
# behaviour, then data races. Nothing of ours is suppressed.
asan="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
run_suite native-asan build/asan "$jobs" "-L unit" -DVARNHOLT_BUILD_TOOLS=OFF \
  -DCMAKE_CXX_FLAGS="$asan" -DCMAKE_C_FLAGS="$asan" \
  -DCMAKE_EXE_LINKER_FLAGS="$asan" -DCMAKE_SHARED_LINKER_FLAGS="$asan"
run_suite native-tsan build/tsan "$jobs" "-L unit" -DVARNHOLT_BUILD_TOOLS=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_C_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread"
echo "=== fuzzing"
started=$SECONDS
if FUZZ_BUILD_DIR=build/fuzz bash scripts/fuzz.sh; then summary+=("fuzzing: no finding ($((SECONDS - started)) s)"); else status=1; summary+=("fuzzing: failed"); fi
run_suite windows build/win "$wine_jobs" "" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/i686-w64-mingw32.cmake" \
  -DVARNHOLT_NATIVE_BUILD_DIR="$root/build/native"

echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status
