#!/usr/bin/env bash
# Compiles one of the complete host programs of docs/hosts.md as it stands
# there: the C block that follows the line "<!-- program: NAME -->".
#   doc_programs.sh MARKDOWN NAME COMPILER OUTPUT-DIR [COMPILER-ARGS...]
# The program is compiled as C99 with every warning an error, then linked
# with COMPILER-ARGS (the header's folder, the library; -c compiles only);
# it is not run.
set -euo pipefail
markdown=$1 name=$2 cc=$3 out=$4
shift 4

fail() { echo "doc programs: $*" >&2; exit 1; }
marker="<!-- program: $name -->"
count=$(grep -c -x -F -- "$marker" "$markdown" || true)
[ "$count" -eq 1 ] || fail "$markdown has $count lines '$marker', expected 1"

mkdir -p "$out"
source_file=$out/$name.c
awk -v marker="$marker" '
  $0 == marker { state = 1; next }
  state == 1 && /^[[:space:]]*$/ { next }
  state == 1 { if ($0 != "```c") { exit 2 } state = 2; next }
  state == 2 && $0 == "```" { state = 3; exit }
  state == 2 { print }
  END { if (state != 3) exit 2 }' "$markdown" >"$source_file" ||
  fail "no complete \`\`\`c block follows '$marker'"
[ -s "$source_file" ] || fail "the block after '$marker' is empty"

"$cc" -std=c99 -Wall -Wextra -Werror -o "$out/$name" "$source_file" "$@" ||
  fail "the $name program of $markdown does not compile as shown ($source_file)"
echo "doc programs: the $name program ($(grep -c '' "$source_file") lines) builds as shown"
