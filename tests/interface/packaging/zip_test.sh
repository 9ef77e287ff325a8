#!/usr/bin/env bash
# The Windows zip as its users get it: made by CPack in the cross build,
# unpacked into a fresh folder, and used from there only: the programs'
# versions, C hosts built with MinGW against its header and its import
# library, with pkg-config, and against an import library made from its
# .def the way lib.exe makes one, each run under Wine; then its
# varnholt-discover.exe finds the lab's devices under Wine
# (scripts/lab.sh, tests/e2e/lab/discovery.conf, a native build's simulator),
# and again those of its varnholt-devsim.exe under Wine
# (tests/interface/packaging/wine_devices.conf).
#   zip_test.sh BUILD SOURCE VERSION WORK CC EMULATOR LAB-ID DEVSIM
# DEVSIM is the native varnholt-devsim, or "none". Without root or the
# simulator the lab is left out and the test exits with 77 after the rest.
set -euo pipefail
build=$1 source=$2 version=$3 work=$4 cc=$5 emulator=$6 lab_id=$7 devsim=$8
# The cross toolchain's own tools, beside its compiler.
objdump=${cc%gcc*}objdump
dlltool=${cc%gcc*}dlltool

test_name="zip test"
# shellcheck source=tests/interface/packaging/testkit.sh
. "$(dirname "$0")/testkit.sh"
skipped=()

rm -rf "$work"
mkdir -p "$work"
trap '[ -n "${VARNHOLT_KEEP_PACKAGE_TEST:-}" ] || rm -rf "$work"' EXIT

step "cpack -G ZIP"
quietly cpack -G ZIP -B "$work/packages" --config "$build/CPackConfig.cmake" || fail "cpack failed"
zip=$work/packages/varnholt-$version-win32.zip
[ -f "$zip" ] || fail "no varnholt-$version-win32.zip"
mkdir "$work/fresh"
(cd "$work/fresh" && cmake -E tar xf "$zip") || fail "cannot unpack the zip"
top=$work/fresh/varnholt-$version-win32
[ -d "$top" ] || fail "the zip has no folder varnholt-$version-win32"

step "contents"
patterns=('bin/VarnholtDll\.dll' 'bin/varnholt-discover\.exe' 'bin/varnholt-devsim\.exe'
          'lib/libVarnholtDll\.dll\.a' 'lib/VarnholtDll\.def' 'include/varnholt/varnholt\.h'
          'lib/cmake/Varnholt/VarnholtConfig\.cmake' 'lib/cmake/Varnholt/VarnholtConfigVersion\.cmake'
          'lib/cmake/Varnholt/VarnholtTargets\.cmake' 'lib/cmake/Varnholt/VarnholtTargets-[a-z]+\.cmake'
          'lib/pkgconfig/varnholt\.pc' 'README\.md')
for f in "$source"/docs/*.md; do patterns+=("doc/${f##*/}"); done
patterns+=('doc/performance-sweep\.svg')  # the plot that performance.md shows
patterns+=('doc/dashboard\.png')  # the picture that fleet.md shows
license=0
has_licence "$source" && license=1
if [ $license -eq 1 ]; then patterns+=('doc/(LICENSE|LICENSE\.txt|LICENSE\.md|COPYING)'); else patterns+=('doc/COPYRIGHT'); fi
check_entries "the zip" "$(cd "$top" && find . -type f | sed 's|^\./||' | sort)" "${patterns[@]}"
grep -F "lib /def:VarnholtDll.def /machine:x86" "$top/README.md" >/dev/null ||
  fail "the README does not say how to make an import library from the .def"
[ $license -eq 1 ] || echo "note: the sources have no licence file; the zip's doc/COPYRIGHT says that none is granted yet"

wine_run() { "$emulator" "$@" </dev/null | tr -d '\r'; }

step "--version"
for program in varnholt-discover varnholt-devsim; do
  got=$(wine_run "$top/bin/$program.exe" --version) || fail "$program.exe --version failed"
  [ "$got" = "$program $version" ] || fail "$program.exe --version prints '$got'"
done

host=$source/tests/interface/packaging/host/host.c
run_host() {  # DIR: the host there, beside a copy of the zip's DLL
  cp "$top/bin/VarnholtDll.dll" "$1/"
  wine_run "$1/package_host.exe" || fail "the host of $1 failed under Wine"
}

step "a host built with MinGW against the zip's header and import library"
mkdir -p "$work/mingw-host"
"$cc" -std=c99 -Wall -Wextra -Werror -I"$top/include" -o "$work/mingw-host/package_host.exe" "$host" \
  -L"$top/lib" -lVarnholtDll -lws2_32 -lversion || fail "the host did not build against the zip"
run_host "$work/mingw-host"

step "a host built with the zip's pkg-config file"
mkdir -p "$work/pc-host"
[ "$(PKG_CONFIG_LIBDIR=$top/lib/pkgconfig pkg-config --modversion varnholt)" = "$version" ] ||
  fail "pkg-config finds no varnholt $version in the zip"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror $(PKG_CONFIG_LIBDIR=$top/lib/pkgconfig pkg-config --cflags varnholt) \
  -o "$work/pc-host/package_host.exe" "$host" $(PKG_CONFIG_LIBDIR=$top/lib/pkgconfig pkg-config --libs varnholt) \
  -lversion || fail "the host did not build with the zip's pkg-config flags"
run_host "$work/pc-host"

step "VarnholtDll.def: the DLL's exports, and an import library made from it as lib.exe makes one"
# Every export by the name and ordinal that the DLL's export table gives.
dump=$("$objdump" -p "$top/bin/VarnholtDll.dll")
base=$(awk '/^Ordinal Base/ {print $3; exit}' <<<"$dump")
table=$(awk -v base="$base" '/\[Ordinal\/Name Pointer\] Table/ {on=1; next}
          on && /^[[:space:]]*\[/ {gsub(/[][]/, " "); print $2, "@" $1 + base; next}
          on {exit}' <<<"$dump" | sort)
listed=$(awk '/^EXPORTS/ {on=1; next} on && NF {print $1, $2}' "$top/lib/VarnholtDll.def" | tr -d '\r' | sort)
[ -n "$table" ] || fail "no export table in VarnholtDll.dll"
[ "$table" = "$listed" ] ||
  fail $'VarnholtDll.def lists\n'"$listed"$'\nthe DLL exports\n'"$table"
# lib.exe takes each name of such a file as it stands, as the symbol that
# hosts link against (the compiler's name of the declaration) and as the
# name imported from the DLL; dlltool does the same with
# --no-leading-underscore.
mkdir -p "$work/lib-host"
quietly "$dlltool" --no-leading-underscore -d "$top/lib/VarnholtDll.def" -l "$work/lib-host/VarnholtDll.lib" ||
  fail "dlltool did not take VarnholtDll.def"
"$cc" -std=c99 -Wall -Wextra -Werror -I"$top/include" -o "$work/lib-host/package_host.exe" "$host" \
  "$work/lib-host/VarnholtDll.lib" -lws2_32 -lversion || fail "the host did not link with the .def's import library"
run_host "$work/lib-host"

step "varnholt-discover.exe from the zip in the lab, under Wine"
if [ "$(id -u)" -ne 0 ]; then
  echo "not run: the lab needs root"
  skipped+=("the lab")
elif [ "$devsim" = none ] || [ ! -x "$devsim" ]; then
  echo "not run: no native simulator (configure with -DVARNHOLT_NATIVE_BUILD_DIR=<native build>)"
  skipped+=("the lab")
else
  # As in the DLL's own lab tests: under Wine the request leaves from the
  # link's first address, whichever the library chose.
  bash "$source/scripts/lab.sh" --id "$lab_id" --dir "$work/lab" --devsim "$devsim" --duration 600 \
    --timeout 300 --fresh run "$source/tests/e2e/lab/discovery.conf" -- \
    python3 "$source/tests/e2e/lab/lab_check.py" discover --tool "$top/bin/varnholt-discover.exe" --wine \
    --any-link-address --within 180 || fail "the zip's varnholt-discover.exe did not find the lab's devices as expected"

  step "varnholt-devsim.exe from the zip as the lab's simulators, under Wine"
  # Each simulator runs in its link's namespace with a Wine server of its
  # own there, on an overlay of the lab's Wine prefix (made by the step
  # before) that lives in the mount namespace of ip netns exec, so it goes
  # away with the simulator when the lab ends.
  base=${VARNHOLT_LAB_WINE_BASE:-/var/tmp/varnholt-lab-wine/base}
  [ -f "$base/system.reg" ] || fail "no Wine prefix at $base after the lab"
  cat >"$work/devsim-under-wine" <<EOF
#!/bin/bash
set -euo pipefail
state=\$(mktemp -d "$work/wine-devsim.XXXXXX")
mkdir "\$state/upper" "\$state/work" "\$state/prefix"
mount -t overlay overlay -o "lowerdir=$base,upperdir=\$state/upper,workdir=\$state/work" "\$state/prefix"
export WINEPREFIX=\$state/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$top/bin/varnholt-devsim.exe" "\$@"
EOF
  chmod +x "$work/devsim-under-wine"
  bash "$source/scripts/lab.sh" --id "$lab_id" --dir "$work/lab-devsim" --devsim "$work/devsim-under-wine" \
    --duration 600 --timeout 300 --fresh run "$source/tests/interface/packaging/wine_devices.conf" -- \
    python3 "$source/tests/interface/packaging/wine_devsim_check.py" "$top/bin/varnholt-discover.exe" ||
    fail "the zip's programs did not find each other's devices under Wine"
fi

if [ ${#skipped[@]} -ne 0 ]; then
  echo "skipped: everything else passed; not run: ${skipped[*]}"
  exit 77
fi
echo "zip test: the zip of $version unpacks, builds hosts three ways and finds the lab's devices under Wine"
