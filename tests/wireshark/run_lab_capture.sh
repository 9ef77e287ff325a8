#!/usr/bin/env bash
# The dissector over a capture taken in a lab of its own, always torn down.
#   run_lab_capture.sh ID DIR CONFIG DEVSIM TOOL LIMIT [lab_capture.py ARGS...]
# Exits 77 (skipped) without root, without tshark, tcpdump or setpriv, or
# without the simulator and the discovery tool.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
id=$1 dir=$2 config=$3 devsim=$4 tool=$5 limit=$6
shift 6

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the capture is taken in network namespaces, which need root (CI runs this as root)"
  exit 77
fi
for c in ip python3 timeout tshark tcpdump setpriv; do
  command -v "$c" >/dev/null || { echo "skipped: $c is not installed (scripts/install-deps.sh)"; exit 77; }
done
for p in "$devsim" "$tool"; do
  [ -x "$p" ] || { echo "skipped: no program at $p (build the native tree first)"; exit 77; }
done
lab_args=(--id "$id" --dir "$dir" --devsim "$devsim" --duration 600 --timeout "$limit" --fresh)
exec bash "$root/scripts/lab.sh" "${lab_args[@]}" run "$config" -- \
  python3 "$here/lab_capture.py" --tool "$tool" "$@"
