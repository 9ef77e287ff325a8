#!/usr/bin/env bash
# Runs one fault check in a lab of its own and always tears it down (the
# lab's trap does, also on failure, a time-out or an interrupt).
#   run_fault_test.sh ID DIR CONFIG DEVSIM LIMIT CHECK-ARGS...
# The lab's namespaces and links are named vhH<ID>...; LIMIT bounds the
# check in seconds. Exits 77 (skipped) without root or a needed program.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
id=$1 dir=$2 config=$3 devsim=$4 limit=$5
shift 5

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the fault tests need root to build network namespaces (CI runs them as root)"
  exit 77
fi
for c in ip python3 timeout; do
  command -v "$c" >/dev/null || { echo "skipped: $c is not installed"; exit 77; }
done
if [ ! -x "$devsim" ]; then
  echo "skipped: no simulator at $devsim"
  exit 77
fi
# A check that runs the host under a memory checker needs the checker.
for arg in "$@"; do
  case $arg in
    valgrind*) command -v valgrind >/dev/null || { echo "skipped: valgrind is not installed"; exit 77; } ;;
  esac
done
export VARNHOLT_LAB_PREFIX=vhH
exec bash "$root/scripts/lab.sh" --id "$id" --dir "$dir" --devsim "$devsim" --duration $((limit + 60)) \
  --timeout "$limit" --fresh run "$config" -- python3 "$here/faults_check.py" "$@"
