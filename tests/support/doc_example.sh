#!/usr/bin/env bash
# Writes out one of the complete programs of a guide as it stands there: the
# fenced block of LANGUAGE that follows the line "<!-- program: NAME -->"
# (blank lines between them allowed).
#   doc_example.sh MARKDOWN NAME LANGUAGE OUTPUT
# Fails, saying why, when the marker is not there exactly once, when no
# complete ```LANGUAGE block follows it, or when the block is empty.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: doc_example.sh MARKDOWN NAME LANGUAGE OUTPUT" >&2; exit 2; }
markdown=$1 name=$2 language=$3 output=$4

fail() { echo "doc example: $*" >&2; exit 1; }
marker="<!-- program: $name -->"
fence="\`\`\`$language"
count=$(grep -c -x -F -- "$marker" "$markdown" || true)
[ "$count" -eq 1 ] || fail "$markdown has $count lines '$marker', expected 1"

awk -v marker="$marker" -v fence="$fence" '
  $0 == marker { state = 1; next }
  state == 1 && /^[[:space:]]*$/ { next }
  state == 1 { if ($0 != fence) { exit 2 } state = 2; next }
  state == 2 && $0 == "```" { state = 3; exit }
  state == 2 { print }
  END { if (state != 3) exit 2 }' "$markdown" >"$output" ||
  fail "no complete $fence block follows '$marker' in $markdown"
[ -s "$output" ] || fail "the block after '$marker' in $markdown is empty"
