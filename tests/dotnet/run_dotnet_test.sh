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
# LIBDIR holds libvarnholt.so.0. Exits 77 (skipped) without mcs or mono, and
# for the lab without root or without the simulator.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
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
compile_binding() { compile "$out/Varnholt.dll" library "$root"/bindings/dotnet/src/*.cs; }

# The block of LANGUAGE that follows the line "<!-- program: NAME -->".
extract_example() {  # GUIDE OUTPUT [NAME LANGUAGE]
  local marker="<!-- program: ${3:-csharp} -->" fence="\`\`\`${4:-csharp}" count
  count=$(grep -c -x -F -- "$marker" "$1" || true)
  [ "$count" -eq 1 ] || fail "$1 has $count lines '$marker', expected 1"
  awk -v marker="$marker" -v fence="$fence" '
    $0 == marker { state = 1; next }
    state == 1 && /^[[:space:]]*$/ { next }
    state == 1 { if ($0 != fence) { exit 2 } state = 2; next }
    state == 2 && $0 == "```" { state = 3; exit }
    state == 2 { print }
    END { if (state != 3) exit 2 }' "$1" >"$2" || fail "no complete $fence block follows '$marker' in $1"
  [ -s "$2" ] || fail "the block after '$marker' is empty"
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
  *) fail "unknown mode $mode (interop, example or lab)" ;;
esac
