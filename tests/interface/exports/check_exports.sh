#!/usr/bin/env bash
# Compares the built library's export table with the module-definition
# file, which fixes the interface's names (and, for the DLL, decorations
# and ordinals).
#   check_exports.sh so nm libvarnholt.so VarnholtDll.def
#   check_exports.sh dll objdump VarnholtDll.dll VarnholtDll.def
set -euo pipefail
kind=$1 tool=$2 library=$3 def=$4
here=$(dirname "$0")
# shellcheck source=tests/interface/exports/def_exports.sh
. "$here/def_exports.sh"

fail() { echo "export table: $*" >&2; exit 1; }

rows=$(def_rows "$def") || fail "$def is not readable"
[ -n "$rows" ] || fail "$def lists no export"
count=$(wc -l <<<"$rows")

if [ "$kind" = so ]; then
  expected=$(def_names "$def")
  # Every defined dynamic symbol that is not the runtime's own.
  actual=$("$tool" -D --defined-only "$library" | awk '{print $3}' | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | LC_ALL=C sort)
  [ "$actual" = "$expected" ] || fail $'expected\n'"$expected"$'\nfound\n'"$actual"
  echo "export table: the $count exports of the .def and nothing else"
  exit 0
fi

dump=$("$tool" -p "$library")
grep -q 'file format pei-i386' <<<"$dump" || fail "not a 32-bit PE"
grep -q -E '^Name[[:space:]]+[0-9a-f]+[[:space:]]+VarnholtDll\.dll$' <<<"$dump" || fail "the export directory does not name VarnholtDll.dll"

# The name table lists "[   i] name", where i + the ordinal base is the
# name's ordinal.
base=$(awk '/^Ordinal Base/ {print $3; exit}' <<<"$dump")
found=$(awk -v base="$base" '/\[Ordinal\/Name Pointer\] Table/ {on=1; next}
         on && /^[[:space:]]*\[/ {gsub(/[][]/, " "); print $1 + base, $2; next}
         on {exit}' <<<"$dump" | sort -n)
expected=$(awk '{print $1, $2}' <<<"$rows")
[ "$found" = "$expected" ] || fail $'expected\n'"$expected"$'\nfound\n'"$found"
entries=$(grep -E 'Export Address Table -- Ordinal Base' -A 40 <<<"$dump" | grep -c -E '^\s*\[\s*[0-9]+\] \+base' || true)
[ "$entries" -eq "$count" ] || fail "$entries entries in the export address table, expected $count"
echo "export table: names, ordinals, DLL name and machine type as fixed"
