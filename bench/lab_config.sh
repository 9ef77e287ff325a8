#!/usr/bin/env bash
# Writes a lab description for the discovery benchmark to standard output:
# two links from the host namespace, N simulated devices on each, answering
# every copy of a request or only the first.
#   lab_config.sh N each|first
# Addresses: link a 198.18.110.0/24, link b 198.18.120.0/24; devices from .11.
set -euo pipefail
n=${1:?devices per link}
mode=${2:?each or first}
if ! [[ $n =~ ^[0-9]+$ ]] || [ "$n" -lt 1 ] || [ "$n" -gt 200 ]; then echo "lab_config: 1 to 200 devices per link" >&2; exit 2; fi
case $mode in each|first) ;; *) echo "lab_config: each or first" >&2; exit 2 ;; esac

echo "# $n devices per link on two links, answering $mode copy of a request"
echo "link a 198.18.110.1/24"
echo "link b 198.18.120.1/24"
for link in a b; do
  net=120
  if [ $link = a ]; then net=110; fi
  for i in $(seq 1 "$n"); do
    printf 'device %s name="Bench %s%03d" mac=02:56:48:%02X:%02X:%02X ip=198.18.%d.%d value6=%d value7=2 text8=PV-1 text9="Hall %s" value16=%d\n' \
      "$link" "$link" "$i" "$net" $((i / 256)) $((i % 256)) "$net" $((10 + i)) "$i" "$link" "$i"
  done
  echo "simulator $link --answer $mode"
done
