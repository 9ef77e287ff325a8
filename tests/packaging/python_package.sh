#!/usr/bin/env bash
# Installs the Python package as the README tells users, into a fresh
# virtual environment and without any network, then runs its tests that
# need none from there. The environment, with the library installed into
# its prefix, stays for the lab test (python_lab.sh).
#   python_package.sh SOURCE BUILD VENV PYTHON LIBRARY CMAKE
# Exits 77 (skipped) when this Python cannot make virtual environments.
set -euo pipefail
source=$1 build=$2 venv=$3 python=$4 library=$5 cmake=$6

if ! "$python" -c 'import ensurepip, venv' 2>/dev/null; then
  echo "skipped: $python cannot make virtual environments (install python3-venv)"
  exit 77
fi

rm -rf "$venv"
"$python" -m venv "$venv"
# The install needs nothing from a network: with root it runs in a network
# namespace of its own that has none at all, and pip may use no index.
offline=()
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then offline=(unshare -n); fi
echo "--- pip install ./python ${offline[*]:+(in a namespace without a network)}"
(cd "$source" && env -u PIP_FIND_LINKS PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 \
  PYTHONDONTWRITEBYTECODE=1 timeout 120 "${offline[@]}" "$venv/bin/pip" install ./python)
# The library in the environment's prefix, where the package looks for it.
"$cmake" --install "$build" --prefix "$venv" >/dev/null

echo "--- the package's tests, from the environment"
cd "$venv"
VARNHOLT_EXPECT_INSTALLED=1 VARNHOLT_LIBRARY=$library PYTHONDONTWRITEBYTECODE=1 \
  exec timeout 120 "$venv/bin/python" -m unittest discover -v -s "$source/python/tests" -p 'test_*.py'
