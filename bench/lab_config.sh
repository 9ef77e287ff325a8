#!/usr/bin/env bash
# Writes a lab description for the discovery benchmarks to standard output:
# two links from the host namespace and simulated devices on them,
# answering every copy of a request or only the first.
#   lab_config.sh N each|first           N devices on each link
#   lab_config.sh --total N each|first   N devices in all: the first link has
#                                        the odd one (N = 1 leaves the second
#                                        link without devices)
# Addresses: link a 198.18.110.0/24, link b 198.18.120.0/24; devices from .11.
set -euo pipefail
total=0
if [ "${1:-}" = --total ]; then total=1; shift; fi
n=${1:?devices}
mode=${2:?each or first}
case $mode in each|first) ;; *) echo "lab_config: each or first" >&2; exit 2 ;; esac
if [ $total -eq 1 ]; then
  if ! [[ $n =~ ^[0-9]+$ ]] || [ "$n" -lt 1 ] || [ "$n" -gt 400 ]; then
    echo "lab_config: 1 to 400 devices in all" >&2; exit 2
  fi
  count_a=$(( (n + 1) / 2 )) count_b=$(( n / 2 ))
  echo "# $n devices on two links ($count_a and $count_b), answering $mode copy of a request"
else
  if ! [[ $n =~ ^[0-9]+$ ]] || [ "$n" -lt 1 ] || [ "$n" -gt 200 ]; then
    echo "lab_config: 1 to 200 devices per link" >&2; exit 2
  fi
  count_a=$n count_b=$n
  echo "# $n devices per link on two links, answering $mode copy of a request"
fi

echo "link a 198.18.110.1/24"
echo "link b 198.18.120.1/24"
for link in a b; do
  net=110 count=$count_a
  [ $link = b ] && net=120 count=$count_b
  for i in $(seq 1 "$count"); do
    printf 'device %s name="Bench %s%03d" mac=02:56:48:%02X:%02X:%02X ip=198.18.%d.%d value6=%d value7=2 text8=PV-1 text9="Hall %s" value16=%d\n' \
      "$link" "$link" "$i" "$net" $((i / 256)) $((i % 256)) "$net" $((10 + i)) "$i" "$link" "$i"
  done
  [ "$count" -eq 0 ] || echo "simulator $link --answer $mode"
done
