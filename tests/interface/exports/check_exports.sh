#!/usr/bin/env bash
# Compares the built library's export table with the fixed interface.
#   check_exports.sh so nm libvarnholt.so
#   check_exports.sh dll objdump VarnholtDll.dll
set -euo pipefail
kind=$1 tool=$2 library=$3

fail() { echo "export table: $*" >&2; exit 1; }

if [ "$kind" = so ]; then
  expected=$'VarnholtReplyACK\nVarnholt_Close\nVarnholt_Create\nVarnholt_Discovery\nVarnholt_DiscoveryByMAC\nVarnholt_SetCallback\nVarnholt_Start\nVarnholt_Stop'
  # Every defined dynamic symbol that is not the runtime's own.
  actual=$("$tool" -D --defined-only "$library" | awk '{print $3}' | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort)
  [ "$actual" = "$expected" ] || fail $'expected\n'"$expected"$'\nfound\n'"$actual"
  echo "export table: the eight exports and nothing else"
  exit 0
fi

dump=$("$tool" -p "$library")
grep -q 'file format pei-i386' <<<"$dump" || fail "not a 32-bit PE"
grep -q -E '^Name[[:space:]]+[0-9a-f]+[[:space:]]+VarnholtDll\.dll$' <<<"$dump" || fail "the export directory does not name VarnholtDll.dll"

# The name table lists "[   i] name", where i + the ordinal base is the
# name's ordinal.
base=$(awk '/^Ordinal Base/ {print $3; exit}' <<<"$dump")
rows=$(awk -v base="$base" '/\[Ordinal\/Name Pointer\] Table/ {on=1; next}
         on && /^[[:space:]]*\[/ {gsub(/[][]/, " "); print $1 + base, $2; next}
         on {exit}' <<<"$dump" | sort -n)
expected=$'1 _VarnholtReplyACK@12\n2 _Varnholt_Close@4\n3 _Varnholt_Create@8\n4 _Varnholt_Discovery@4\n5 _Varnholt_DiscoveryByMAC@8\n6 _Varnholt_SetCallback@12\n7 _Varnholt_Start@4\n8 _Varnholt_Stop@4'
[ "$rows" = "$expected" ] || fail $'expected\n'"$expected"$'\nfound\n'"$rows"
count=$(grep -E 'Export Address Table -- Ordinal Base' -A 40 <<<"$dump" | grep -c -E '^\s*\[\s*[0-9]+\] \+base' || true)
[ "$count" -eq 8 ] || fail "$count entries in the export address table, expected 8"
echo "export table: names, ordinals, DLL name and machine type as fixed"
