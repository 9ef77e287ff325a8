#!/usr/bin/env bash
# Builds the platform wheel, which carries the library inside the package,
# offline with `pip wheel --no-index`, installs it into a fresh virtual
# environment, also offline, and checks that the package loads the library
# it carries, ahead of a copy in the environment's prefix; it opens no
# socket (the lab test does that, lab_test.sh ... package, from the
# environment that stays here).
#   wheel_test.sh SOURCE DIR PYTHON LIBRARY
# Exits 77 (skipped) when this Python cannot make virtual environments.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source=$1 dir=$2 python=$3 library=$4
venv=$dir/venv

if ! "$python" -c 'import ensurepip, venv' 2>/dev/null; then
  echo "skipped: $python cannot make virtual environments (install python3-venv)"
  exit 77
fi
rm -rf "$dir"
mkdir -p "$dir/wheels"
"$python" -m venv "$venv"
bash "$here/offline_pip.sh" "$venv/bin/pip" wheel --no-deps -w "$dir/wheels" \
  --config-settings "library=$(readlink -f "$library")" "$source/bindings/python"
wheels=("$dir"/wheels/varnholt-*.whl)
[ ${#wheels[@]} -eq 1 ] || { echo "expected one wheel, found: ${wheels[*]}"; exit 1; }
wheel=${wheels[0]}
echo "--- $(basename "$wheel")"
case $(basename "$wheel") in
  *-none-any.whl) echo "a pure wheel, not a platform wheel"; exit 1 ;;
esac
bash "$here/offline_pip.sh" "$venv/bin/pip" install "$wheel"

# A second copy where the pure wheel's users put it: the package's own must win.
mkdir -p "$venv/lib"
cp "$(readlink -f "$library")" "$venv/lib/libvarnholt.so.0"
cd "$dir"
env -u VARNHOLT_LIBRARY PYTHONDONTWRITEBYTECODE=1 timeout 60 "$venv/bin/python" - <<'PY'
import os
import varnholt

package = os.path.dirname(os.path.abspath(varnholt.__file__))
carried = os.path.join(package, "libvarnholt.so.0")
places = varnholt.library_places()
print("places:", *["%s %s" % p for p in places[:3]], sep="\n  ")
assert places[0] == varnholt.Place("installed", carried), places[0]
assert os.path.isfile(carried), carried
library = varnholt.default_library()
print("loaded:", library.path)
assert library.path == carried, library.path
print("the platform wheel's package loads the library it carries")
PY
