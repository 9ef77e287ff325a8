#!/usr/bin/env bash
# Runs the Python package's lab tests (python/tests/test_lab.py) against the
# simulated devices of python/tests/lab.conf, in a lab of their own that is
# always torn down, with the package and the library installed in the
# virtual environment that python_package.sh made. Its namespaces are named
# vhP<ID>h and vhP<ID>d<n>.
#   python_lab.sh ID DIR DEVSIM DISCOVER VENV LIMIT
# Exits 77 (skipped) without root, the simulator or the environment.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
id=$1 dir=$2 devsim=$3 discover=$4 venv=$5 limit=$6
python=$venv/bin/python

# The lab's runner checks for root, ip and the simulator; the environment
# is this test's own.
if [ ! -x "$python" ]; then
  echo "skipped: no package environment at $venv (the python_package test makes it)"
  exit 77
fi
# The library comes from the environment's prefix, as for a user.
unset VARNHOLT_LIBRARY
export VARNHOLT_LAB_REQUIRED=1 VARNHOLT_EXPECT_INSTALLED=1 VARNHOLT_DISCOVER=$discover PYTHONDONTWRITEBYTECODE=1
cd "$venv" || exit 1
exec bash "$root/tests/support/run_in_lab.sh" --prefix vhP --needs "$discover" \
  "$id" "$dir" "$root/python/tests/lab.conf" "$devsim" "$limit" \
  "$python" -m unittest discover -v -s "$root/python/tests" -p test_lab.py
