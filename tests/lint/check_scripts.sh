#!/usr/bin/env bash
# Checks every shell script of the tree (git ls-files '*.sh', so a new one
# is checked as soon as it is added): shellcheck finds nothing in it, at
# any severity, and its first command is `set -euo pipefail`, or a comment
# says why not ("Not set -e: ...").
#   check_scripts.sh SOURCE-DIR
# Exits 77 (skipped) without shellcheck, git or a git checkout.
set -euo pipefail
source_dir=$1

command -v shellcheck >/dev/null || { echo "skipped: shellcheck is not installed (scripts/install-deps.sh)"; exit 77; }
command -v git >/dev/null || { echo "skipped: git is not installed"; exit 77; }
if ! files=$(git -C "$source_dir" ls-files '*.sh' 2>/dev/null); then
  echo "skipped: $source_dir is not a git checkout"
  exit 77
fi
[ -n "$files" ] || { echo "no shell script in $source_dir"; exit 1; }

failures=0 count=0
while IFS= read -r file; do
  count=$((count + 1))
  path=$source_dir/$file
  # From the top of the tree, so that a sourced file is followed (-x) by
  # the path its directive names.
  if ! (cd "$source_dir" && shellcheck -x "$file"); then
    failures=$((failures + 1))
  fi
  first=$(awk '!/^[[:space:]]*(#|$)/ { print; exit }' "$path")
  if [ "$first" != "set -euo pipefail" ] && ! grep -qiE '^[[:space:]]*#.*\bnot set -e\b' "$path"; then
    echo "$file: the first command is '$first', not 'set -euo pipefail', and no comment says why (\"Not set -e: ...\")"
    failures=$((failures + 1))
  fi
done <<<"$files"

if [ "$failures" -ne 0 ]; then
  echo "$failures finding(s) in $count shell scripts"
  exit 1
fi
echo "$count shell scripts: shellcheck finds nothing, each stops on failure or says why not"
