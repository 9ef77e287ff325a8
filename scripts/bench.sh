#!/usr/bin/env bash
# Runs every benchmark once and writes docs/performance.md from that run:
# the codec against memcpy (Google Benchmark), the idle worker against the
# waits of its pass, and discovery in the network lab for 1, 10 and 50
# simulated devices on each of two links, answering every copy of a
# request or only the first, against the design's bounds.
#
#   sudo scripts/bench.sh
#
# Environment: BENCH_BUILD_DIR (default build-bench), BENCH_RUNS (runs of
# each worker and lab figure, default 5), BENCH_OUT (results, default
# $BENCH_BUILD_DIR/bench-results), JOBS (build parallelism, default 8).
#
# The worker and lab figures need network namespaces, so root; every packet
# stays inside namespaces of the prefix vhE, which the lab always tears down.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BENCH_BUILD_DIR:-build-bench}
runs=${BENCH_RUNS:-5}
out=${BENCH_OUT:-$build/bench-results}
jobs=${JOBS:-8}
export VARNHOLT_LAB_PREFIX=vhE

if [ "$(id -u)" -ne 0 ]; then
  echo "bench: the worker and lab figures need network namespaces: run as root (sudo $0)" >&2
  exit 77
fi
for c in ip python3 cmake; do
  command -v "$c" >/dev/null || { echo "bench: $c is missing" >&2; exit 1; }
done

echo "=== build ($build, Release)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARNHOLT_BUILD_BENCH=ON -DVARNHOLT_BUILD_TOOLS=ON \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" --target varnholt_bench_codec varnholt_bench_worker varnholt_bench_lab \
  varnholt-devsim
bin=$root/$build/bench
devsim=$root/$build/tools/devsim/varnholt-devsim

rm -rf "$out"
mkdir -p "$out/labs"
out=$(readlink -f "$out")

# Labs of this run, torn down also when the run is interrupted (lab.sh
# tears its own down; this catches one that was interrupted while coming up).
lab_ids=()
teardown() {
  local id
  for id in "${lab_ids[@]}"; do
    bash "$root/scripts/lab.sh" --id "$id" --dir "$out/labs/$id" down >/dev/null 2>&1 || true
  done
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

lab_run() {  # ID CONFIG LIMIT-SECONDS CMD...
  local id=$1 config=$2 limit=$3
  shift 3
  lab_ids+=("$id")
  bash "$root/scripts/lab.sh" --id "$id" --dir "$out/labs/$id" --devsim "$devsim" --duration $((limit + 60)) \
    --timeout "$limit" --fresh run "$config" -- "$@"
}

# A JSON object of NAME=TEXT and NAME:=INTEGER arguments, in their order.
json_object() {
  python3 -c 'import json, re, sys
out = {}
for a in sys.argv[1:]:
    m = re.fullmatch(r"(\w+)(:?)=(.*)", a, re.S)
    out[m[1]] = int(m[3]) if m[2] else m[3]
print(json.dumps(out))' "$@"
}

cpu=$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//') || true
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null) || commit=unknown
json_object nproc:="$(nproc)" cpu="$cpu" kernel="$(uname -r)" date="$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
  commit="$commit" compiler="$(c++ --version | sed -n 1p)" runs:="$runs" >"$out/machine.json"

echo "=== codec"
"$bin/varnholt_bench_codec" --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.2 --benchmark_format=console --benchmark_out_format=json \
  --benchmark_out="$out/codec.json"

echo "=== idle worker"
printf 'link a 198.18.210.1/24\nlink b 198.18.220.1/24\n' >"$out/idle.conf"
lab_run w "$out/idle.conf" $((runs * 20 + 60)) \
  "$bin/varnholt_bench_worker" --runs "$runs" --window-ms 5000 --warmup-ms 1000 >"$out/worker.jsonl"
cat "$out/worker.jsonl"

# One pass is 20 ms + 0.5 ms + 100 ms; a socket gives one reply per pass.
echo "=== discovery in the lab"
lab_case() {  # DEVICES-PER-LINK MODE RUNS
  local n=$1 mode=$2 case_runs=$3 copies=3
  if [ "$mode" = first ]; then copies=1; fi
  local per_socket=$((n * copies)) expect=$((2 * n * copies))
  local id="l$n${mode:0:1}"
  local timeout_ms=$((100 + per_socket * 121 * 3 / 2 + 5000))
  local limit=$(( (timeout_ms / 1000 + 3) * (case_runs + 1) + 30 ))
  echo "--- $n devices per link, answering $mode copy: $per_socket replies per socket, $case_runs runs"
  bash "$root/bench/lab_config.sh" "$n" "$mode" >"$out/$id.conf"
  # shellcheck disable=SC2016  # the inner shell expands its own arguments
  lab_run "$id" "$out/$id.conf" "$limit" sh -c '
    "$1" --calibrate --expect "$2" && "$1" --runs "$3" --expect "$2" --timeout-ms "$4"' sh \
    "$bin/varnholt_bench_lab" "$expect" "$case_runs" "$timeout_ms" >"$out/$id.jsonl"
  json_object id="$id" devices_per_link:="$n" links:=2 answer="$mode" copies:="$copies" \
    per_socket:="$per_socket" expect:="$expect" runs:="$case_runs" >"$out/$id.case.json"
  cat "$out/$id.jsonl"
}
for n in 1 10 50; do
  for mode in each first; do
    lab_case "$n" "$mode" "$runs"
  done
done
# Beyond what a socket's receive queue holds: the design loses the rest.
lab_case 100 each 3

echo "=== report"
python3 "$root/bench/report.py" "$out" >"$root/docs/performance.md.tmp"
mv "$root/docs/performance.md.tmp" "$root/docs/performance.md"
echo "docs/performance.md written from $out"
