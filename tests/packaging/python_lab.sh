#!/usr/bin/env bash
# Runs the Python module's lab tests (python/tests/test_lab.py) against the
# simulated devices of python/tests/lab.conf, in a lab of their own that is
# always torn down. Its namespaces are named vhP<ID>h and vhP<ID>d<n>.
#   python_lab.sh ID DIR DEVSIM LIBRARY PYTHON LIMIT
# Exits 77 (skipped) without root or without the simulator.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
id=$1 dir=$2 devsim=$3 library=$4 python=$5 limit=$6

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the Python lab test needs root to build its network namespaces (run ctest as root)"
  exit 77
fi
for c in ip timeout "$python"; do
  command -v "$c" >/dev/null || { echo "skipped: $c is not installed"; exit 77; }
done
if [ ! -x "$devsim" ]; then
  echo "skipped: no device simulator at $devsim (build the tools: -DVARNHOLT_BUILD_TOOLS=ON)"
  exit 77
fi
export VARNHOLT_LAB_PREFIX=vhP VARNHOLT_LIBRARY=$library VARNHOLT_LAB_REQUIRED=1 PYTHONDONTWRITEBYTECODE=1
exec bash "$root/scripts/lab.sh" --id "$id" --dir "$dir" --devsim "$devsim" --duration 600 \
  --timeout "$limit" --fresh run "$root/python/tests/lab.conf" -- \
  "$python" -m unittest discover -v -s "$root/python/tests" -p test_lab.py
