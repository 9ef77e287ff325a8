# shellcheck shell=bash
# What the package and install tests share; sourced, after the caller has
# set test_name (the prefix of its failure messages). Not set -e here: the
# caller sets its own options.

: "${test_name:=test}"
fail() { echo "$test_name: $*" >&2; exit 1; }
step() { echo "--- $*"; }
quietly() {  # CMD...: its output only when it fails
  local log
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then cat "$log" >&2; rm -f "$log"; return 1; fi
  rm -f "$log"
}

# has_licence SOURCE: whether the sources carry a licence file.
has_licence() {
  local f
  for f in LICENSE LICENSE.txt LICENSE.md COPYING; do [ -e "$1/$f" ] && return 0; done
  return 1
}

# check_entries WHAT ENTRIES REGEX...: every line of ENTRIES (one path per
# line) matches exactly one pattern, and every pattern matches a line.
check_entries() {
  local what=$1 entries=$2 entry pattern hits
  shift 2
  while IFS= read -r entry; do
    hits=0
    for pattern in "$@"; do [[ $entry =~ ^$pattern$ ]] && hits=$((hits + 1)); done
    [ $hits -eq 1 ] || fail "$what holds $entry, which it should not"
  done <<<"$entries"
  for pattern in "$@"; do
    grep -E -x -- "$pattern" <<<"$entries" >/dev/null || fail "$what lacks $pattern"
  done
}
