#!/usr/bin/env bash
# Runs the Python package's lab tests (test_lab.py) against the simulated
# devices of lab.conf, in a lab of their own that is always torn down, from
# a virtual environment that holds the package: package_test.sh's, with the
# library in the environment's prefix (WHERE "prefix"), or wheel_test.sh's,
# with the library inside the package (WHERE "package"). Its namespaces are
# named vhP<ID>h and vhP<ID>d<n>.
#   lab_test.sh ID DIR DEVSIM DISCOVER VENV LIMIT WHERE
# Exits 77 (skipped) without root, the simulator or the environment.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
id=$1 dir=$2 devsim=$3 discover=$4 venv=$5 limit=$6 where=$7
python=$venv/bin/python

# The lab's runner checks for root, ip and the simulator; the environment
# is this test's own.
if [ ! -x "$python" ]; then
  echo "skipped: no package environment at $venv (python_package or python_wheel makes it)"
  exit 77
fi
# The library comes from where the environment installed it, as for a user.
unset VARNHOLT_LIBRARY
export VARNHOLT_LAB_REQUIRED=1 VARNHOLT_EXPECT_INSTALLED=$where VARNHOLT_DISCOVER=$discover
export PYTHONDONTWRITEBYTECODE=1 VARNHOLT_DEVSIM=$devsim
cd "$venv" || exit 1
exec bash "$root/tests/support/run_in_lab.sh" --prefix vhP --needs "$discover" \
  "$id" "$dir" "$here/lab.conf" "$devsim" "$limit" \
  "$python" -m unittest discover -v -s "$here" -p test_lab.py
