#!/usr/bin/env bash
# Installs the package offline and runs its tests that need no network with
# every Python it declares (the "Programming Language :: Python :: 3.N"
# classifiers of pyproject.toml), each in a fresh virtual environment. The
# interpreters are pyenv's ($PYENV_ROOT, else ~/.pyenv) or python3.N in
# PATH; a declared version that is not on this machine is skipped with a
# note, and the test is skipped when none is. Set VARNHOLT_REQUIRE_PYTHONS=1
# to make a missing one fail instead.
#   versions_test.sh SOURCE DIR LIBRARY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source=$1 dir=$2 library=$(readlink -f "$3")
package=$source/bindings/python
pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}

declared=$(sed -n 's/^ *"Programming Language :: Python :: \(3\.[0-9]*\)",$/\1/p' "$package/pyproject.toml")
[ -n "$declared" ] || { echo "pyproject.toml declares no Python 3.N"; exit 1; }

interpreter() {
  local found="" folder
  for folder in "$pyenv_root/versions/$1".[0-9]*; do
    [ -x "$folder/bin/python$1" ] && found=$(printf '%s\n%s\n' "$found" "$folder" | sort -V | tail -n 1)
  done
  if [ -n "$found" ]; then echo "$found/bin/python$1"; return; fi
  command -v "python$1" || true
}

ran=() missing=() failed=()
rm -rf "$dir"
mkdir -p "$dir"
for version in $declared; do
  python=$(interpreter "$version")
  if [ -z "$python" ]; then
    echo "=== Python $version: not on this machine, skipped"
    missing+=("$version")
    continue
  fi
  echo "=== Python $version: $python ($("$python" -c 'import platform; print(platform.python_version())'))"
  venv=$dir/venv-$version
  if "$python" -m venv "$venv" &&
     bash "$here/offline_pip.sh" "$venv/bin/pip" install "$package" &&
     (cd "$venv" && VARNHOLT_LIBRARY=$library PYTHONDONTWRITEBYTECODE=1 \
        timeout 240 "$venv/bin/python" -m unittest discover -s "$here" -p 'test_*.py'); then
    ran+=("$version")
  else
    failed+=("$version")
  fi
done

echo "=== declared: ${declared//$'\n'/ }; passed: ${ran[*]:-none}; failed: ${failed[*]:-none}; not here: ${missing[*]:-none}"
[ ${#failed[@]} -eq 0 ] || exit 1
if [ ${#missing[@]} -gt 0 ] && [ "${VARNHOLT_REQUIRE_PYTHONS:-}" = 1 ]; then exit 1; fi
[ ${#ran[@]} -gt 0 ] || { echo "skipped: none of the declared Pythons is on this machine"; exit 77; }
