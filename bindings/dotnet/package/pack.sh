#!/usr/bin/env bash
# Makes the NuGet package Varnholt.VERSION.nupkg in OUT: builds the binding
# (bindings/dotnet/src) with Mono's compiler, stages it with the native
# libraries as Varnholt.nuspec lists them, and packs it with nuget.
#   pack.sh OUT VERSION LIBVARNHOLT [VARNHOLTDLL]
# LIBVARNHOLT is the Linux library (libvarnholt.so.0 of build/native);
# VARNHOLTDLL the 32-bit Windows DLL (build/win/bin/VarnholtDll.dll of the
# windows preset). Without the DLL the package is made for Linux alone, and
# this says so: it leaves runtimes/win-x86 out. Relative paths are taken
# from the folder it is run in. Needs mcs and nuget (mono-mcs, nuget).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 3 ] || [ $# -eq 4 ] || { echo "usage: pack.sh OUT VERSION LIBVARNHOLT [VARNHOLTDLL]" >&2; exit 2; }
out=$1 version=$2 library=$3 dll=${4:-}
fail() { echo "pack.sh: $*" >&2; exit 1; }
for tool in mcs nuget; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (Debian: mono-mcs, nuget)"
done
[ -f "$library" ] || fail "no Linux library at $library (build the native preset first)"

mkdir -p "$out"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
# The nuspec's pattern for the DLL needs its folder, empty or not.
mkdir -p "$stage/lib/net45" "$stage/runtimes/linux-x64/native" "$stage/runtimes/win-x86/native" "$stage/build"
mcs -nologo -warn:4 -warnaserror -target:library -r:System.Core.dll -doc:"$stage/lib/net45/Varnholt.xml" \
  -out:"$stage/lib/net45/Varnholt.dll" "$here"/../src/*.cs || fail "mcs could not build the binding"
cp -L "$library" "$stage/runtimes/linux-x64/native/libvarnholt.so.0"
cp "$here/Varnholt.targets" "$stage/build/"
if [ -n "$dll" ] && [ -f "$dll" ]; then
  cp "$dll" "$stage/runtimes/win-x86/native/VarnholtDll.dll"
else
  echo "pack.sh: no Windows DLL${dll:+ at $dll}: the package leaves runtimes/win-x86 out and serves Linux alone" \
       "(build the windows preset and give build/win/bin/VarnholtDll.dll for both)" >&2
fi
timeout 120 nuget pack "$here/Varnholt.nuspec" -BasePath "$stage" -Version "$version" \
  -OutputDirectory "$out" -NoPackageAnalysis -NonInteractive >"$stage/nuget.log" 2>&1 ||
  { cat "$stage/nuget.log" >&2; fail "nuget pack failed"; }
[ -f "$out/Varnholt.$version.nupkg" ] || fail "nuget made no $out/Varnholt.$version.nupkg"
echo "$out/Varnholt.$version.nupkg"
