#!/usr/bin/env bash
# Installs a build into a fresh prefix and builds a small host against the
# installed tree, as hosts do: with find_package(Varnholt) and with
# pkg-config. Then runs the host, which calls the exports only with
# arguments that they refuse (no network).
#   install_test.sh native  BUILD SOURCE VERSION WORK CC
#   install_test.sh windows BUILD SOURCE VERSION WORK CC TOOLCHAIN EMULATOR
set -euo pipefail
mode=$1 build=$2 source=$3 version=$4 work=$5 cc=$6
toolchain=${7:-} emulator=${8:-}
host_source=$source/tests/interface/packaging/host
major=${version%%.*}
minor=${version#*.}; minor=${minor%%.*}

test_name="install test"
# shellcheck source=tests/interface/packaging/testkit.sh
. "$(dirname "$0")/testkit.sh"

rm -rf "$work"
mkdir -p "$work"
trap '[ -n "${VARNHOLT_KEEP_INSTALL_TEST:-}" ] || rm -rf "$work"' EXIT
prefix=$work/prefix

step "cmake --install into $prefix"
quietly cmake --install "$build" --prefix "$prefix" || fail "cmake --install failed"
pc=$(find "$prefix" -path '*/pkgconfig/varnholt.pc' | head -1)
[ -n "$pc" ] || fail "no varnholt.pc installed"
libdir=$(dirname "$(dirname "$pc")")
package=$libdir/cmake/Varnholt
for f in "$prefix/include/varnholt/varnholt.h" "$package/VarnholtConfig.cmake" \
         "$package/VarnholtConfigVersion.cmake" "$package/VarnholtTargets.cmake"; do
  [ -f "$f" ] || fail "missing ${f#"$prefix"/}"
done

pc_check() {  # the pkg-config file of this prefix, and only it
  local got
  got=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --modversion varnholt) || fail "pkg-config finds no varnholt"
  [ "$got" = "$version" ] || fail "pkg-config gives version $got, expected $version"
  # The Windows tree's file names its prefix relative to its own folder.
  got=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --variable=prefix varnholt)
  [ "$(realpath -m "$got")" = "$(realpath -m "$prefix")" ] || fail "varnholt.pc names the prefix $got, not $prefix"
}

if [ "$mode" = native ]; then
  for f in "libvarnholt.so.$version" "libvarnholt.so.$major" libvarnholt.so; do
    [ -e "$libdir/$f" ] || fail "missing ${libdir#"$prefix"/}/$f"
  done
  [ "$(readlink "$libdir/libvarnholt.so")" = "libvarnholt.so.$major" ] || fail "libvarnholt.so does not point to libvarnholt.so.$major"
  soname=$(readelf -d "$libdir/libvarnholt.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "libvarnholt.so.$major" ] || fail "SONAME is '$soname', expected libvarnholt.so.$major"
  step "SONAME $soname"

  uses_installed() {  # PROGRAM: needs the SONAME and finds it in the prefix
    readelf -d "$1" | grep "(NEEDED).*\[libvarnholt.so.$major\]" >/dev/null || fail "$1 does not need libvarnholt.so.$major"
    ldd "$1" | grep "libvarnholt.so.$major => $libdir/libvarnholt.so.$major" >/dev/null ||
      fail "$1 does not load the installed library: $(ldd "$1" | grep varnholt)"
  }

  step "find_package(Varnholt $major.$minor)"
  quietly cmake -S "$host_source" -B "$work/cmake-host" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
    -DVARNHOLT_REQUEST_VERSION="$major.$minor" -DVARNHOLT_EXPECTED_VERSION="$version" ||
    fail "the host project did not configure against the installed package"
  quietly cmake --build "$work/cmake-host" || fail "the host did not build against the installed package"
  uses_installed "$work/cmake-host/package_host"
  "$work/cmake-host/package_host" || fail "the CMake-built host failed"

  step "find_package refuses version $((major + 1)).0"
  if cmake -S "$host_source" -B "$work/cmake-newer" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
       -DVARNHOLT_REQUEST_VERSION="$((major + 1)).0" >"$work/newer.log" 2>&1; then
    fail "find_package(Varnholt $((major + 1)).0) accepted version $version"
  fi
  grep -q "compatible" "$work/newer.log" || { cat "$work/newer.log" >&2; fail "no version refusal in the output"; }

  step "pkg-config"
  pc_check
  # shellcheck disable=SC2046
  "$cc" -std=c99 -Wall -Wextra -Werror $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags varnholt) \
    -o "$work/pc-host" "$host_source/host.c" \
    $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --libs varnholt) -Wl,-rpath,"$libdir" ||
    fail "the host did not build with pkg-config's flags"
  uses_installed "$work/pc-host"
  "$work/pc-host" || fail "the pkg-config-built host failed"

  step "the CMake package after the tree moved"
  mv "$prefix" "$work/moved"
  quietly cmake -S "$host_source" -B "$work/cmake-moved" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$work/moved" ||
    fail "the moved tree's package was not found"
  quietly cmake --build "$work/cmake-moved" || fail "the host did not build against the moved tree"
  "$work/cmake-moved/package_host" || fail "the host built against the moved tree failed"
  echo "install test: native tree found by CMake and pkg-config, SONAME libvarnholt.so.$major"
  exit 0
fi

[ "$mode" = windows ] || fail "mode is native or windows, not $mode"
for f in bin/VarnholtDll.dll lib/libVarnholtDll.dll.a; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
[ "$libdir" = "$prefix/lib" ] || fail "the package lies in $libdir, not $prefix/lib"

step "find_package(Varnholt $major.$minor) with the cross toolchain"
# The toolchain keeps find_package inside its root, so the package is named
# by its folder.
quietly cmake -S "$host_source" -B "$work/cmake-host" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DVarnholt_DIR="$package" -DVARNHOLT_REQUEST_VERSION="$major.$minor" -DVARNHOLT_EXPECTED_VERSION="$version" ||
  fail "the host project did not configure against the installed package"
quietly cmake --build "$work/cmake-host" || fail "the host did not build against the installed package"
[ -f "$work/cmake-host/VarnholtDll.dll" ] || fail "the package's DLL was not copied beside the host"
"$emulator" "$work/cmake-host/package_host.exe" | tr -d '\r' || fail "the CMake-built host failed under Wine"

step "pkg-config with the cross compiler"
pc_check
mkdir -p "$work/pc-host"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags varnholt) \
  -o "$work/pc-host/package_host.exe" "$host_source/host.c" \
  $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --libs varnholt) -lversion ||
  fail "the host did not build with pkg-config's flags"
cp "$prefix/bin/VarnholtDll.dll" "$work/pc-host/"
"$emulator" "$work/pc-host/package_host.exe" | tr -d '\r' || fail "the pkg-config-built host failed under Wine"
echo "install test: Windows tree found by CMake and pkg-config, version resource $version"
