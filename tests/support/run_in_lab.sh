#!/usr/bin/env bash
# Runs one test command in a lab of its own (scripts/lab.sh) and always
# tears the lab down: the lab's trap does, also on failure, a time-out or an
# interrupt.
#   run_in_lab.sh [--prefix P] [--needs PROG]... ID DIR CONFIG DEVSIM LIMIT CMD...
# LIMIT bounds CMD in seconds; the simulators stop by themselves a minute
# later. P names the lab's namespaces and links (P<ID>...; scripts/lab.sh's
# own default without it). DEVSIM is the native simulator, or "none" when
# the build knows of none. Each --needs names a further program the test
# needs: a name is looked up in PATH, a path must be executable. Exits 77
# (skipped) without root or a needed program.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
needs=(ip python3 timeout)
while [ $# -gt 0 ]; do
  case $1 in
    --prefix) export VARNHOLT_LAB_PREFIX=$2; shift 2 ;;
    --needs) needs+=("$2"); shift 2 ;;
    *) break ;;
  esac
done
id=$1 dir=$2 config=$3 devsim=$4 limit=$5
shift 5

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "the lab's tests need root to build network namespaces (CI runs them as root)"
[ "$devsim" != none ] ||
  skip "no native simulator; configure this build with -DVARNHOLT_NATIVE_BUILD_DIR=<native build dir>"
[ -x "$devsim" ] || skip "no simulator at $devsim (build the native tree first: it provides varnholt-devsim)"
for c in "${needs[@]}"; do
  case $c in
    */*) [ -x "$c" ] || skip "no program at $c (build it first)" ;;
    *) command -v "$c" >/dev/null || skip "$c is not installed (scripts/install-deps.sh)" ;;
  esac
done
# A check that runs its program under a memory checker needs the checker.
for arg in "$@"; do
  case $arg in
    valgrind*) command -v valgrind >/dev/null || skip "valgrind is not installed" ;;
  esac
done
exec bash "$root/scripts/lab.sh" --id "$id" --dir "$dir" --devsim "$devsim" --duration $((limit + 60)) \
  --timeout "$limit" --fresh run "$config" -- "$@"
