#!/usr/bin/env bash
# Runs every benchmark once and writes docs/performance.md and its plot
# (docs/performance-sweep.svg) from that run:
#   codec     the codec against memcpy (Google Benchmark)
#   worker    the idle worker against the waits of its pass
#   lab       discovery through the library in the network lab, 1, 10, 50
#             and 100 simulated devices on each of two links, answering
#             every copy of a request or only the first
#   capacity  how many waiting replies one receive queue holds: the
#             library's socket, natively and under Wine, and a probe socket
#             with the default buffer
#   sweep     complete discovery through varnholt-discover with its
#             defaults, natively and (the DLL) under Wine, for N devices in
#             all on two links, against the design's bound
#   flood     a burst of junk fills the tool's queue: how many datagrams it
#             held and how long the search took to drain them (natively)
#   quiet     the tool's search with quiet periods from 0.1 s to 1 s and
#             its default, one device and two on two links: the runs that
#             found every device with every reply (natively)
#   table     the tool's CPU time among 20,000 UDP sockets of other
#             programs (the look at its sockets' queues); with
#             BENCH_TABLE_BEFORE=PROGRAM also that earlier tool's
#
#   sudo scripts/bench.sh            the full run (a good half hour)
#   sudo scripts/bench.sh --quick    a check that every part still runs:
#             one run of each figure, the sweep for 1 and 10 devices, the
#             parts codec, worker and lab by default, no Windows build
#             unless a part needs it, and the report written to
#             $BENCH_OUT/performance.md instead of docs/ (default
#             BENCH_OUT: $BENCH_BUILD_DIR/bench-quick)
#
# Environment: BENCH_BUILD_DIR (default build-bench; the Windows build goes
# to the same name with -win), BENCH_RUNS (runs of each worker and library
# lab figure, default 5), BENCH_SWEEP_RUNS (runs of the tool per N, answer
# mode and target, default 3), BENCH_SWEEP_SIZES (default "1 10 50 100 200
# 300"), BENCH_PARTS (default "codec worker lab capacity sweep flood
# quiet table"; a part left out shows as not measured), BENCH_KEEP=1 (add the
# parts run to the results already in BENCH_OUT instead of starting
# afresh), BENCH_OUT (results, default
# $BENCH_BUILD_DIR/bench-results), JOBS (build parallelism, default 4).
#
# The lab figures need network namespaces, so root; every packet stays
# inside namespaces of the prefix vhE (labs cb1 to cb4), which the lab
# always tears down, also when a run fails or is interrupted. Every lab
# command runs under a time limit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
quick=0
case ${1:-} in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac
build=${BENCH_BUILD_DIR:-build-bench}
build_win=$build-win
if [ $quick = 1 ]; then
  runs=${BENCH_RUNS:-1}
  sweep_runs=${BENCH_SWEEP_RUNS:-1}
  sweep_sizes=${BENCH_SWEEP_SIZES:-1 10}
  parts=${BENCH_PARTS:-codec worker lab}
  out=${BENCH_OUT:-$build/bench-quick}
else
  runs=${BENCH_RUNS:-5}
  sweep_runs=${BENCH_SWEEP_RUNS:-3}
  sweep_sizes=${BENCH_SWEEP_SIZES:-1 10 50 100 200 300}
  parts=${BENCH_PARTS:-codec worker lab capacity sweep flood quiet table}
  out=${BENCH_OUT:-$build/bench-results}
fi
jobs=${JOBS:-4}
export VARNHOLT_LAB_PREFIX=vhE

if [ "$(id -u)" -ne 0 ]; then
  echo "bench: the lab figures need network namespaces: run as root (sudo $0)" >&2
  exit 77
fi
for value in "$runs" "$sweep_runs"; do
  if ! [[ $value =~ ^[0-9]+$ ]] || [ "$value" -lt 1 ] || [ "$value" -gt 50 ]; then
    echo "bench: BENCH_RUNS and BENCH_SWEEP_RUNS take 1 to 50" >&2; exit 2
  fi
done
for n in $sweep_sizes; do
  if ! [[ $n =~ ^[0-9]+$ ]] || [ "$n" -lt 1 ] || [ "$n" -gt 400 ]; then
    echo "bench: BENCH_SWEEP_SIZES takes numbers of devices from 1 to 400" >&2; exit 2
  fi
done
part() { [[ " $parts " == *" $1 "* ]]; }

# The plot needs matplotlib, which only the benchmarks use; it is Debian's,
# so the scripts run with Debian's Python.
bash "$root/scripts/install-deps.sh" --bench
python=/usr/bin/python3

echo "=== build ($build, Release)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARNHOLT_BUILD_BENCH=ON -DVARNHOLT_BUILD_TOOLS=ON \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" --target varnholt_bench_codec varnholt_bench_worker varnholt_bench_lab \
  varnholt_bench_design varnholt_bench_hold varnholt_bench_burst varnholt-devsim varnholt-discover
# Only the sweep and the queue measurement run the Windows programs.
if [ $quick = 0 ] || part capacity || part sweep; then
  echo "=== build ($build_win, Release, the DLL and its programs)"
  cmake -S "$root" -B "$build_win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/i686-w64-mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DVARNHOLT_BUILD_TESTS=OFF -DVARNHOLT_BUILD_TOOLS=ON -DVARNHOLT_BUILD_BENCH=ON \
    >"$build_win.configure.log" 2>&1 || { cat "$build_win.configure.log"; exit 1; }
  cmake --build "$build_win" -j "$jobs" --target varnholt-discover varnholt_bench_hold
fi
bin=$root/$build/bench
devsim=$root/$build/tools/devsim/varnholt-devsim
tool=$root/$build/tools/discover/varnholt-discover
tool_exe=$root/$build_win/bin/varnholt-discover.exe
hold_exe=$root/$build_win/bin/varnholt_bench_hold.exe

[ "${BENCH_KEEP:-0}" = 1 ] || rm -rf "$out"
mkdir -p "$out/labs" "$out/sweep"
out=$(readlink -f "$out")
# The design's figures that the report measures against, from the code.
"$bin/varnholt_bench_design" >"$out/design.json"

# Labs of this run, torn down also when the run is interrupted (lab.sh
# tears its own down; this catches one that was interrupted while coming up).
lab_ids=() lab_dirs=()
teardown() {
  local i
  for i in "${!lab_ids[@]}"; do
    bash "$root/scripts/lab.sh" --id "${lab_ids[$i]}" --dir "${lab_dirs[$i]}" down >/dev/null 2>&1 || true
  done
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

lab_run() {  # ID NAME CONFIG LIMIT-SECONDS CMD...: the lab ID, its state in labs/NAME
  local id=$1 dir=$out/labs/$2 config=$3 limit=$4
  shift 4
  lab_ids+=("$id") lab_dirs+=("$dir")
  bash "$root/scripts/lab.sh" --id "$id" --dir "$dir" --devsim "$devsim" --duration $((limit + 60)) \
    --timeout "$limit" --fresh run "$config" -- "$@"
}

"$python" "$root/bench/reports/machine.py" "$out/machine.json" "$runs" "$root"

if part codec; then
  echo "=== codec"
  repetitions=9 min_time=0.2
  [ $quick = 0 ] || repetitions=3 min_time=0.01  # the report reads the median of the repetitions
  "$bin/varnholt_bench_codec" --benchmark_repetitions=$repetitions --benchmark_enable_random_interleaving=true \
    --benchmark_min_time=$min_time --benchmark_format=console --benchmark_out_format=json \
    --benchmark_out="$out/codec.json"
fi

if part worker; then
  echo "=== idle worker"
  printf 'link a 198.18.210.1/24\nlink b 198.18.220.1/24\n' >"$out/idle.conf"
  lab_run cb1 worker "$out/idle.conf" $((runs * 20 + 60)) \
    "$bin/varnholt_bench_worker" --runs "$runs" --window-ms 5000 --warmup-ms 1000 >"$out/worker.jsonl"
  cat "$out/worker.jsonl"
fi

# One pass is 20 ms + 0.5 ms + 100 ms; a socket gives one reply per pass.
lab_case() {  # DEVICES-PER-LINK MODE RUNS
  local n=$1 mode=$2 case_runs=$3 copies=3
  [ "$mode" = first ] && copies=1
  local per_socket=$((n * copies)) expect=$((2 * n * copies))
  local name="l$n${mode:0:1}"
  local timeout_ms=$((100 + per_socket * 121 * 3 / 2 + 5000))
  local limit=$(( (timeout_ms / 1000 + 3) * (case_runs + 1) + 30 ))
  echo "--- $n devices per link, answering $mode copy: $per_socket replies per socket, $case_runs runs"
  "$python" "$root/scripts/lab_config.py" --devices "$n" --per-link --answer "$mode" >"$out/$name.conf"
  # shellcheck disable=SC2016  # the inner shell expands its own arguments
  lab_run cb2 "$name" "$out/$name.conf" "$limit" sh -c '
    "$1" --calibrate --expect "$2" && "$1" --runs "$3" --expect "$2" --timeout-ms "$4"' sh \
    "$bin/varnholt_bench_lab" "$expect" "$case_runs" "$timeout_ms" >"$out/$name.jsonl"
  "$python" "$root/bench/reports/lab_case.py" "$out/$name.case.json" "$name" "$n" "$mode" "$copies" "$per_socket" \
    "$expect" "$case_runs"
  cat "$out/$name.jsonl"
}
if part lab; then
  echo "=== discovery in the lab"
  for n in 1 10 50; do
    for mode in each first; do
      lab_case "$n" "$mode" "$runs"
    done
  done
  # 300 replies per socket: more than a socket's default queue holds.
  [ $quick = 1 ] || lab_case 100 each 3
fi

if part capacity; then
  echo "=== what one receive queue holds"
  # One silent device on the first link: the burst's source address.
  device='name="Bench a001" mac=02:56:48:82:00:01 ip=198.18.130.11 value6=1 value7=2 text8=PV-1 text9="Hall a" value16=1'
  printf 'link a 198.18.130.1/24\nlink b 198.18.140.1/24\ndevice a %s\nsimulator a --max-replies 0\n' \
    "$device" >"$out/capacity.conf"
  lab_run cb4 capacity "$out/capacity.conf" 900 "$python" "$root/bench/reports/queue_capacity.py" \
    --burst "$bin/varnholt_bench_burst" --device "$device" --out "$out/capacity.json" \
    --tool "$tool" --hold "$bin/varnholt_bench_hold" --tool-exe "$tool_exe" --hold-exe "$hold_exe"
fi

if part sweep; then
  echo "=== complete discovery through varnholt-discover"
  for mode in each first; do
    for n in $sweep_sizes; do
      echo "--- $n devices on two links, answering $mode copy, $sweep_runs runs natively and under Wine"
      "$python" "$root/scripts/lab_config.py" --devices "$n" --answer "$mode" >"$out/sweep-$n$mode.conf"
      # Each run ends within the tool's --timeout (120 s by default), and
      # tool_sweep.py stops one that does not.
      lab_run cb3 "sweep-$n$mode" "$out/sweep-$n$mode.conf" $((sweep_runs * 2 * 250 + 120)) \
        "$python" "$root/bench/reports/tool_sweep.py" --devices "$n" --answer "$mode" --runs "$sweep_runs" \
        --out "$out/sweep/$n-$mode.jsonl" --tool "$tool" --tool-exe "$tool_exe"
    done
  done
fi

if part flood; then
  echo "=== a burst of junk in the tool's queue"
  lab_run cb5 flood "$root/tests/e2e/lab/flood.conf" 300 "$python" "$root/tests/e2e/lab/lab_check.py" flood \
    --tool "$tool" --count 3000 --within 200 --out "$out/flood.json"
fi

if part quiet; then
  echo "=== the shortest quiet period"
  for n in 1 2; do
    "$python" "$root/scripts/lab_config.py" --devices "$n" --answer each >"$out/quiet-${n}each.conf"
    lab_run cb6 "quiet-${n}each" "$out/quiet-${n}each.conf" 400 "$python" "$root/bench/reports/quiet_period.py" \
      --tool "$tool" --devices "$n" --copies 3 --runs 10 --quiet default 0.1 0.15 0.2 0.25 0.3 0.5 1 >>"$out/quiet.jsonl"
  done
fi

if part table; then
  echo "=== the look at the sockets' queues among 20,000 sockets"
  lab_run cb7 table "$root/tests/e2e/lab/flood.conf" 300 "$python" "$root/bench/reports/socket_table.py" \
    --sockets 20000 --seconds 10 ${BENCH_TABLE_BEFORE:+--tool "before=$BENCH_TABLE_BEFORE"} --tool "now=$tool" \
    >"$out/sockets.jsonl"
fi

echo "=== report"
if [ $quick = 1 ]; then
  "$python" "$root/bench/reports/report.py" "$out" "$out/performance-sweep.svg" >"$out/performance.md"
  echo "$out/performance.md written (a quick run: docs/ left as it is)"
  exit 0
fi
"$python" "$root/bench/reports/report.py" "$out" "$out/performance-sweep.svg" >"$root/docs/performance.md.tmp"
mv "$root/docs/performance.md.tmp" "$root/docs/performance.md"
if [ -f "$out/performance-sweep.svg" ]; then
  cp "$out/performance-sweep.svg" "$root/docs/performance-sweep.svg"
else
  rm -f "$root/docs/performance-sweep.svg"
fi
echo "docs/performance.md written from $out"
