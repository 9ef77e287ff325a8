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
mkdir -p "$out"
source_file=$out/$name.c
bash "$(dirname "$0")/../../support/doc_example.sh" "$markdown" "$name" c "$source_file"

"$cc" -std=c99 -Wall -Wextra -Werror -o "$out/$name" "$source_file" "$@" ||
  fail "the $name program of $markdown does not compile as shown ($source_file)"
echo "doc programs: the $name program ($(grep -c '' "$source_file") lines) builds as shown"
