#!/usr/bin/env bash
# The soak: create, start, discover, stop and close cycles of the library
# against simulated devices in the network lab, with open descriptors,
# threads, heap in use and resident memory measured before and after. The
# host program (varnholt-fault-host) waits in every cycle until a device
# is reported, and checks every call's result and every event; afterwards
# the devices' logs must show one acknowledgement for each report.
#
#   scripts/soak.sh                      500 cycles over 4 instances at a time
#   scripts/soak.sh --cycles 20000       a longer run
#   scripts/soak.sh --minutes 60         as many cycles as fit in an hour
#
# Options:
#   --cycles N      cycles in all (default 500)
#   --minutes M     as many cycles as fit in M minutes (at most 10000000)
#   --lanes L       instances cycling at the same time, each on its own port
#                   (default 4)
#   --host PATH     varnholt-fault-host (default: build/native, then build-* trees)
#   --devsim PATH   varnholt-devsim (default: beside the host's tree)
#   --id ID --dir DIR
#                   the lab's identifier and state folder (default: S0, a temporary folder)
#
# Needs root (network namespaces, named vhH...); without it exits 77.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

cycles=500
minutes=""
lanes=4
host=""
devsim=""
id=S0
dir=""
while [ $# -gt 0 ]; do
  case $1 in
    --cycles) cycles=${2:?}; shift 2 ;;
    --minutes) minutes=${2:?}; shift 2 ;;
    --lanes) lanes=${2:?}; shift 2 ;;
    --host) host=${2:?}; shift 2 ;;
    --devsim) devsim=${2:?}; shift 2 ;;
    --id) id=${2:?}; shift 2 ;;
    --dir) dir=${2:?}; shift 2 ;;
    -h|--help) sed -n '2,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "soak: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
in_range() {  # VALUE LOW HIGH: a whole number from LOW to HIGH
  [[ $1 =~ ^[0-9]+$ ]] && [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]
}
in_range "$cycles" 1 10000000 || { echo "soak: --cycles takes 1 to 10000000" >&2; exit 2; }
in_range "$lanes" 1 16 || { echo "soak: --lanes takes 1 to 16" >&2; exit 2; }
if [ -n "$minutes" ]; then
  in_range "$minutes" 1 1440 || { echo "soak: --minutes takes 1 to 1440" >&2; exit 2; }
  cycles=10000000
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "soak: skipped: the soak needs root (network namespaces)" >&2
  exit 77
fi
if [ -z "$host" ]; then
  for c in build/native/tests/e2e/faults/varnholt-fault-host build*/tests/e2e/faults/varnholt-fault-host; do
    if [ -x "$c" ]; then host=$c; break; fi
  done
fi
if [ -z "$host" ] || [ ! -x "$host" ]; then
  echo "soak: no varnholt-fault-host (build the native tree, or --host)" >&2
  exit 1
fi
host=$(readlink -f "$host")
if [ -z "$devsim" ]; then
  devsim=$(dirname "$(dirname "$(dirname "$host")")")/tools/devsim/varnholt-devsim
fi
[ -x "$devsim" ] || { echo "soak: no varnholt-devsim at $devsim (--devsim)" >&2; exit 1; }
if [ -z "$dir" ]; then
  dir=$(mktemp -d /tmp/varnholt-soak.XXXXXX)
fi

# A cycle takes about a tenth of a second; the lab's own bound lies well
# above that and ends the run should anything hang.
if [ -n "$minutes" ]; then
  limit=$(( minutes * 60 + 300 ))
  seconds=$(( minutes * 60 ))
else
  limit=$(( cycles / lanes + 120 ))
  seconds=0
fi
export VARNHOLT_LAB_PREFIX=vhH
echo "soak: $cycles cycles over $lanes lanes, state in $dir" >&2
exec bash "$root/scripts/lab.sh" --id "$id" --dir "$dir" --devsim "$devsim" --duration $((limit + 60)) \
  --timeout "$limit" --fresh run "$root/tests/e2e/faults/lifecycle.conf" -- \
  python3 "$root/tests/e2e/faults/faults_check.py" lifecycle --host "$host" --cycles "$cycles" --lanes "$lanes" \
  --port 10201 --report-limit-ms 3000 --seconds "$seconds"
