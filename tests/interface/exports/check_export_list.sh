#!/usr/bin/env bash
# The module-definition file and the public header name the same exports:
# every function the header declares has one line in the .def, with the
# stdcall decoration its parameters give on the 32-bit target and the
# internal name that decoration implies, every line names such a function,
# and the ordinals are 1 to N. Needs no build.
#   check_export_list.sh varnholt.h VarnholtDll.def
set -euo pipefail
header=$1 def=$2
here=$(dirname "$0")
# shellcheck source=tests/interface/exports/def_exports.sh
. "$here/def_exports.sh"

fail() { echo "export list: $*" >&2; exit 1; }

# The declarations, one a line, whatever their line breaks: preprocessor
# lines and comments dropped, then split at each semicolon.
declared=$(grep -v -E '^[[:space:]]*#' "$header" | sed -e 's://.*$::' | tr '\n' ' ' |
           sed -e 's:/\*[^*]*\*\+\([^/*][^*]*\*\+\)*/: :g' | tr ';' '\n' |
           grep -E 'VARNHOLT_EXPORT[[:space:]].*VARNHOLT_CALL[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\(' || true)
[ -n "$declared" ] || fail "$header declares no export"

# Each parameter of the interface takes 4 bytes of the 32-bit stack; a type
# whose size this does not know stops the check rather than guess.
expected=$(while IFS= read -r line; do
  name=$(sed -E 's/.*VARNHOLT_CALL[[:space:]]+([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*\(.*/\1/' <<<"$line")
  params=$(sed -E 's/^[^(]*\((.*)\)[[:space:]]*$/\1/' <<<"$line")
  bytes=0
  if ! grep -q -E '^[[:space:]]*(void)?[[:space:]]*$' <<<"$params"; then
    IFS=',' read -r -a list <<<"$params"
    for p in "${list[@]}"; do
      if [[ $p == *'*'* ]] || grep -q -E '^[[:space:]]*(const[[:space:]]+)?(int32_t|uint32_t|uintptr_t|VarnholtSocket|HostCallback)[[:space:]]+[A-Za-z_]' <<<"$p"; then
        bytes=$((bytes + 4))
      else
        fail "$name: no known size for parameter '$p'"
      fi
    done
  fi
  echo "_$name@$bytes $name@$bytes"
done <<<"$declared" | LC_ALL=C sort)

rows=$(def_rows "$def") || fail "$def is not readable"
listed=$(awk '{print $2, $3}' <<<"$rows" | LC_ALL=C sort)
[ "$listed" = "$expected" ] ||
  fail $'the header declares\n'"$expected"$'\nthe .def lists\n'"$listed"
ordinals=$(awk '{print $1}' <<<"$rows" | tr '\n' ' ')
want=$(seq 1 "$(wc -l <<<"$rows")" | tr '\n' ' ')
[ "$ordinals" = "$want" ] || fail "ordinals $ordinals, expected $want"
echo "export list: the header's $(wc -l <<<"$rows") functions, each once in the .def"
