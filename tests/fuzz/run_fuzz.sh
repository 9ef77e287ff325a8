#!/usr/bin/env bash
# Runs one libFuzzer program for a bounded time from its seed corpus, and
# fails on any finding, which it leaves as ARTIFACT-PREFIX{crash,leak,timeout}-...
#   run_fuzz.sh PROGRAM SEEDS SECONDS ARTIFACT-PREFIX LOG [MAX-LEN]
# MAX-LEN bounds an input's size (default 512 bytes).
# New inputs go to a temporary folder, so the seed corpus stays as it is in
# the tree. The whole output goes to LOG; its end is printed.
set -euo pipefail
program=$1 seeds=$2 seconds=$3 artifacts=$4 log=$5 max_len=${6:-512}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
ASAN_OPTIONS=detect_leaks=1 "$program" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 \
  -artifact_prefix="$artifacts" "$work" "$seeds" >"$log" 2>&1 </dev/null || status=$?
tail -n 25 "$log"
# libFuzzer ends with 77 on a finding, which CTest must not take for a skip.
if [ "$status" -ne 0 ]; then
  echo "$(basename "$program"): finding (exit $status), see ${artifacts}*"
  exit 1
fi
