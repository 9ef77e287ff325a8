#!/usr/bin/env bash
# Runs one end-to-end check in a lab of its own and always tears it down.
#   run_lab_test.sh ID DIR CONFIG DEVSIM TIMEOUT CHECK-ARGS...
# DEVSIM is the native simulator, or "none" when the build knows of none. Exits 77 (skipped) without root or
# without a simulator.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
id=$1 dir=$2 config=$3 devsim=$4 limit=$5
shift 5

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the end-to-end tests need root to build network namespaces (CI runs them as root)"
  exit 77
fi
for c in ip python3 timeout; do
  command -v "$c" >/dev/null || { echo "skipped: $c is not installed"; exit 77; }
done
if [ "$devsim" = none ]; then
  echo "skipped: no native simulator; configure this build with -DVARNHOLT_NATIVE_BUILD_DIR=<native build dir>"
  exit 77
fi
if [ ! -x "$devsim" ]; then
  echo "skipped: no simulator at $devsim (build the native tree first: it provides varnholt-devsim)"
  exit 77
fi
lab_args=(--id "$id" --dir "$dir" --devsim "$devsim" --duration 600 --timeout "$limit" --fresh)
exec bash "$root/scripts/lab.sh" "${lab_args[@]}" run "$config" -- python3 "$here/lab_check.py" "$@"
