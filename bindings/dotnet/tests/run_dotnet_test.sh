#!/usr/bin/env bash
# Builds the C# binding and one of its test programs with Mono's compiler,
# then runs it against the native library.
#   run_dotnet_test.sh interop OUT LIBDIR LAYOUT-DUMP DEF-FILE
#       declarations against the header's layout and the export table; the
#       device texts and MAC addresses of tests/cases
#   run_dotnet_test.sh example OUT HOSTS-GUIDE
#       compiles the C# program of the hosts guide as it stands there
#   run_dotnet_test.sh c-text OUT HOSTS-GUIDE CC LIBDIR PYTHON
#       the text helper of the guide's Linux C program on the cases of
#       tests/cases/texts.json (no network, no Mono)
#   run_dotnet_test.sh lab OUT LIBDIR HOSTS-GUIDE ID DIR DEVSIM LIMIT
#       LabTest.exe, and the guide's program, against the simulated devices
#       of lab.conf, in a lab of its own (namespaces vhN<ID>h, vhN<ID>d0)
#       that is always torn down
#   run_dotnet_test.sh package OUT LIBDIR WIN-DLL ID DIR DEVSIM LIMIT VERSION
#       the NuGet package made by docs/packages.md's command (pack.sh),
#       installed from a folder feed,
#       referenced by a classic project built with xbuild, and that
#       project's program run in a lab like the one above. WIN-DLL is the
#       windows preset's VarnholtDll.dll; without it the package lacks that
#       file, and the test says so
# LIBDIR holds libvarnholt.so.0. Exits 77 (skipped) without mcs or mono, and
# for the lab without root or without the simulator.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
mode=${1:?mode: interop, example or lab}
out=${2:?output folder}
shift 2

skip() { echo "skipped: $*"; exit 77; }
fail() { echo "dotnet test: $*" >&2; exit 1; }

if [ "$mode" != c-text ]; then
  for tool in mcs mono; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (Debian packages mono-mcs and mono-devel; scripts/install-deps.sh installs them)"
  done
fi

rm -rf "$out"
mkdir -p "$out"
compile() {  # OUTPUT TARGET SOURCES...: warnings are errors
  local output=$1 target=$2
  shift 2
  mcs -nologo -warn:4 -warnaserror -target:"$target" -r:System.Core.dll -out:"$output" "$@" ||
    fail "mcs could not build $output"
}
# With its documentation: a public member without one is an error (CS1591).
compile_binding() {
  compile "$out/Varnholt.dll" library -doc:"$out/Varnholt.xml" "$root"/bindings/dotnet/src/*.cs
}

# The block of LANGUAGE that follows the line "<!-- program: NAME -->".
# The guide's program, through the one extractor of the docs' examples.
extract_example() {  # GUIDE OUTPUT [NAME LANGUAGE]
  bash "$root/tests/support/doc_example.sh" "$1" "${3:-csharp}" "${4:-csharp}" "$2"
}
build_example() {  # GUIDE
  extract_example "$1" "$out/Example.cs"
  compile "$out/Example.exe" exe -r:"$out/Varnholt.dll" "$out/Example.cs"
}

case $mode in
  interop)
    [ $# -eq 3 ] || fail "interop OUT LIBDIR LAYOUT-DUMP DEF-FILE"
    libdir=$1 dump=$2 def=$3
    compile_binding
    # System.Web.Extensions (part of mono-devel) reads the cases' JSON.
    compile "$out/InteropTest.exe" exe -r:"$out/Varnholt.dll" -r:System.Web.Extensions.dll \
      "$here/InteropTest.cs" "$here/TestKit.cs"
    LD_LIBRARY_PATH=$libdir timeout 120 mono "$out/InteropTest.exe" "$dump" "$def" "$root/tests/cases"
    ;;
  example)
    [ $# -eq 1 ] || fail "example OUT HOSTS-GUIDE"
    compile_binding
    build_example "$1"
    echo "dotnet test: the C# program of $1 ($(grep -c '' "$out/Example.cs") lines) builds as shown"
    ;;
  c-text)
    [ $# -eq 4 ] || fail "c-text OUT HOSTS-GUIDE CC LIBDIR PYTHON"
    guide=$1 cc=$2 libdir=$3 python=$4
    extract_example "$guide" "$out/linux.c" linux c
    "$cc" -std=c99 -Wall -Wextra -Werror -DGUIDE_PROGRAM="\"$out/linux.c\"" -I"$root/include" \
      -o "$out/guide_text" "$here/guide_text.c" -L"$libdir" -lvarnholt -lpthread ||
      fail "the guide's Linux program does not build with $here/guide_text.c"
    LD_LIBRARY_PATH=$libdir timeout 60 "$python" "$here/guide_text_check.py" "$out/guide_text" "$root/tests/cases/texts.json"
    ;;
  lab)
    [ $# -eq 6 ] || fail "lab OUT LIBDIR HOSTS-GUIDE ID DIR DEVSIM LIMIT"
    libdir=$1 guide=$2 id=$3 dir=$4 devsim=$5 limit=$6
    [ "$(id -u)" -eq 0 ] || skip "the lab test needs root to build its network namespaces (run ctest as root)"
    command -v ip >/dev/null || skip "ip (iproute2) is not installed"
    [ -x "$devsim" ] || skip "no device simulator at $devsim (build the tools: -DVARNHOLT_BUILD_TOOLS=ON)"
    compile_binding
    compile "$out/LabTest.exe" exe -r:"$out/Varnholt.dll" "$here/LabTest.cs" "$here/TestKit.cs"
    build_example "$guide"
    export LD_LIBRARY_PATH=$libdir VARNHOLT_LAB_REQUIRED=1
    exec bash "$root/tests/support/run_in_lab.sh" --prefix vhN "$id" "$dir" "$here/lab.conf" "$devsim" "$limit" \
      mono "$out/LabTest.exe" "$out/Example.exe"
    ;;
  package)
    [ $# -eq 7 ] || fail "package OUT LIBDIR WIN-DLL ID DIR DEVSIM LIMIT VERSION"
    libdir=$1 windll=$2 id=$3 dir=$4 devsim=$5 limit=$6 version=$7
    [ "$(id -u)" -eq 0 ] || skip "the package's lab run needs root to build its network namespaces"
    for tool in nuget xbuild unzip; do
      command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
    done
    [ -x "$devsim" ] || skip "no device simulator at $devsim (build the tools: -DVARNHOLT_BUILD_TOOLS=ON)"
    # The command of docs/packages.md as it stands there, from the top of a
    # source tree: this one's bindings, the libraries where builds put them.
    checkout=$out/checkout
    mkdir -p "$checkout/build/native" "$checkout/build/win/bin"
    ln -s "$root/bindings" "$checkout/bindings"
    ln -s "$libdir/libvarnholt.so.0" "$checkout/build/native/libvarnholt.so.0"
    [ -f "$windll" ] && ln -s "$windll" "$checkout/build/win/bin/VarnholtDll.dll"
    extract_example "$root/docs/packages.md" "$out/pack.sh" nuget-pack sh
    grep -q " $version " "$out/pack.sh" || fail "docs/packages.md packs another version than $version"
    # Offline: no feed but the local folder, and nuget's caches inside OUT.
    export HOME=$out/home XDG_CONFIG_HOME=$out/home/.config NUGET_PACKAGES=$out/home/packages
    mkdir -p "$HOME" "$out/feed"
    (cd "$checkout" && bash -e "$out/pack.sh") 2>"$out/pack.err" || { cat "$out/pack.err" >&2; fail "the guide's pack command failed"; }
    cat "$out/pack.err"
    if [ -f "$windll" ]; then
      ! grep -q "leaves runtimes/win-x86 out" "$out/pack.err" || fail "pack.sh left the DLL out that it was given"
    else
      grep -q "leaves runtimes/win-x86 out" "$out/pack.err" || fail "pack.sh did not say that it left the DLL out"
      echo "dotnet test: no Windows build ($windll): the package is made without runtimes/win-x86/native/VarnholtDll.dll, and its presence is not checked"
    fi
    cp "$checkout/dist/Varnholt.$version.nupkg" "$out/feed/"
    nupkg=$out/feed/Varnholt.$version.nupkg
    want=(lib/net45/Varnholt.dll lib/net45/Varnholt.xml runtimes/linux-x64/native/libvarnholt.so.0 build/Varnholt.targets)
    [ -f "$windll" ] && want+=(runtimes/win-x86/native/VarnholtDll.dll)
    listing=$(unzip -Z1 "$nupkg")
    for f in "${want[@]}"; do
      grep -q -x -F "$f" <<<"$listing" || fail "the package lacks $f; it holds: $listing"
    done
    [ -f "$windll" ] || ! grep -q "runtimes/win-x86" <<<"$listing" || fail "a package without the DLL holds runtimes/win-x86"
    cmp "$libdir/libvarnholt.so.0" <(unzip -p "$nupkg" runtimes/linux-x64/native/libvarnholt.so.0) ||
      fail "the package's libvarnholt.so.0 is not the build's"
    echo "dotnet test: $nupkg holds ${want[*]}"

    app=$out/app
    mkdir -p "$app"
    cp "$here/package/PackageApp.csproj" "$here/package/Program.cs" "$app/"
    printf '<?xml version="1.0" encoding="utf-8"?>\n<packages>\n  <package id="Varnholt" version="%s" targetFramework="net45" />\n</packages>\n' \
      "$version" >"$app/packages.config"
    timeout 120 nuget install Varnholt -Version "$version" -Source "$out/feed" -OutputDirectory "$app/packages" \
      -NonInteractive || fail "nuget install from the folder feed failed"
    (cd "$app" && timeout 180 xbuild /nologo /verbosity:minimal /p:VarnholtVersion="$version" PackageApp.csproj) ||
      fail "xbuild could not build the project that references the package"
    for f in PackageApp.exe Varnholt.dll libvarnholt.so.0; do
      [ -f "$app/bin/$f" ] || fail "the project's output lacks $f: $(ls "$app/bin")"
    done
    # No LD_LIBRARY_PATH: the library beside the assembly is the one taken.
    unset LD_LIBRARY_PATH
    bash "$root/tests/support/run_in_lab.sh" --prefix vhN "$id" "$dir" "$here/lab.conf" "$devsim" "$limit" \
      env LANG=C.UTF-8 mono "$app/bin/PackageApp.exe" | tee "$out/app.out"
    grep -q -x -F "library $app/bin/libvarnholt.so.0" "$out/app.out" ||
      fail "the program did not load the library beside it"
    [ "$(grep -c '^device ' "$out/app.out")" -eq 4 ] || fail "the program did not list lab.conf's 4 devices"
    grep -q -x -F "device 025648004601 198.18.70.11 Pumpe Süd" "$out/app.out" || fail "the first device's line is missing"
    echo "dotnet test: the package, installed from a folder feed and built with xbuild, found the lab's devices"
    ;;
  *) fail "unknown mode $mode (interop, example, c-text, lab or package)" ;;
esac
