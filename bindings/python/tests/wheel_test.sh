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
# Its tag names the glibc that the library needs: the highest version of
# the library's own glibc symbols, as the loader sees them.
needed=$(objdump -T "$(readlink -f "$library")" | grep -o 'GLIBC_[0-9]*\.[0-9]*' | sort -t. -k2,2n -u | tail -1 |
         sed 's/GLIBC_\([0-9]*\)\.\([0-9]*\)/\1_\2/')
[ -n "$needed" ] || { echo "objdump shows no glibc symbol of $library"; exit 1; }
tag=py3-none-manylinux_${needed}_$(uname -m)
case $(basename "$wheel") in
  *-"$tag".whl) echo "--- tagged $tag: the library needs glibc ${needed/_/.}" ;;
  *) echo "the wheel's tag is not $tag, which the library's glibc symbols ask for"; exit 1 ;;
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

# The hosts guide's commands for the platform wheel, as they stand there,
# from the top of a source tree (this one's bindings, the library where a
# build puts it) with a home of their own, offline.
checkout=$dir/checkout
mkdir -p "$checkout/build/native" "$dir/home"
ln -s "$source/bindings" "$checkout/bindings"
ln -s "$(readlink -f "$library")" "$checkout/build/native/libvarnholt.so.0"
"$python" -m venv "$dir/home/varnholt-env"
bash "$source/tests/support/doc_example.sh" "$source/docs/hosts.md" platform-wheel sh "$dir/guide.sh"
offline=()
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then offline=(unshare -n); fi
(cd "$checkout" && env HOME="$dir/home" PWD="$checkout" PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1 \
   timeout 180 "${offline[@]}" bash -e "$dir/guide.sh") || { echo "the guide's platform wheel commands failed"; exit 1; }
"$dir/home/varnholt-env/bin/python" -c 'import os, varnholt; assert os.path.isfile(os.path.join(os.path.dirname(varnholt.__file__), "libvarnholt.so.0"))' ||
  { echo "the guide's platform wheel did not install the library in the package"; exit 1; }
echo "the hosts guide's platform wheel commands run as written"
