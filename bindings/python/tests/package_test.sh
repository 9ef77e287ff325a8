#!/usr/bin/env bash
# Installs the Python package as users install it, into a fresh virtual
# environment and without any network, then runs its tests that need none
# from there. The environment, with the library installed into its prefix,
# stays for the lab test (lab_test.sh).
#   package_test.sh SOURCE BUILD VENV PYTHON LIBRARY CMAKE
# Exits 77 (skipped) when this Python cannot make virtual environments.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source=$1 build=$2 venv=$3 python=$4 library=$5 cmake=$6

if ! "$python" -c 'import ensurepip, venv' 2>/dev/null; then
  echo "skipped: $python cannot make virtual environments (install python3-venv)"
  exit 77
fi

rm -rf "$venv"
"$python" -m venv "$venv"
bash "$here/offline_pip.sh" "$venv/bin/pip" install "$source/bindings/python"
# The library in the environment's prefix, where the package looks for it.
"$cmake" --install "$build" --prefix "$venv" >/dev/null

echo "--- the package's tests, from the environment"
cd "$venv"
VARNHOLT_EXPECT_INSTALLED=1 VARNHOLT_LIBRARY=$library PYTHONDONTWRITEBYTECODE=1 \
  exec timeout 240 "$venv/bin/python" -m unittest discover -v -s "$here" -p 'test_*.py'
