#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time, starting from
# its seed corpus. Fails on any finding.
#   scripts/fuzz.sh               about a minute per target
#   FUZZ_SECONDS=600 scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${FUZZ_SECONDS:-60}
dir=${FUZZ_BUILD_DIR:-build/fuzz}
jobs=${JOBS:-$(nproc)}

mkdir -p "$(dirname "$dir")"
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link -g -O1"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNHOLT_FUZZ=ON \
  -DVARNHOLT_BUILD_TOOLS=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >"$dir.configure.log" 2>&1 ||
  { cat "$dir.configure.log"; exit 1; }

targets=$(cd tests/fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
cmake --build "$dir" -j "$jobs" --target $targets

status=0
for target in $targets; do
  corpus_name=${target%_fuzz}
  work=$(mktemp -d)
  cp tests/fuzz/corpus/"$corpus_name"/* "$work"/
  echo "=== $target: ${seconds}s"
  if ! (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 "./tests/fuzz/$target" -max_total_time="$seconds" \
        -max_len=512 -print_final_stats=1 -artifact_prefix="$root/$dir/$target-" "$work" 2>&1 | tail -n 25); then
    status=1
    echo "$target: finding, see $dir/$target-*"
  fi
  rm -rf "$work"
done
exit $status
