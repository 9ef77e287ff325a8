#!/usr/bin/env bash
# The network lab: Linux network namespaces with simulated devices, so that
# discovery runs over real sockets without a packet reaching any other
# network.
#
#   lab.sh [OPTIONS] up CONFIG          build the lab described by CONFIG
#   lab.sh [OPTIONS] exec -- CMD...     run CMD in the host namespace
#   lab.sh [OPTIONS] wine -- PROG.exe [ARGS...]
#                                       run a Windows program under Wine in the
#                                       host namespace (prefix and server of the lab's own)
#   lab.sh [OPTIONS] down               stop everything and delete the namespaces
#   lab.sh [OPTIONS] run CONFIG -- CMD...
#                                       up, CMD in the host namespace, down (always);
#                                       exits with CMD's status
#   lab.sh [OPTIONS] status             show the lab's namespaces and addresses
#
# Options (before the subcommand):
#   --id ID         lab identifier, 1-8 letters or digits (default 0, or $VARNHOLT_LAB_ID);
#                   several labs with different identifiers can run at once
#   --dir DIR       where the lab keeps its state and the simulators' logs
#                   (default /tmp/varnholt-lab/<prefix><id>, or $VARNHOLT_LAB_DIR)
#   --devsim PATH   the simulator (default $VARNHOLT_DEVSIM, else build/native, build, build-* trees)
#   --duration SEC  the simulators stop by themselves after SEC seconds (default 3600)
#   --timeout SEC   run: CMD is killed after SEC seconds (default: no limit)
#   --fresh         up, run: first tear down what a previous lab of this identifier left
#
# CONFIG, one statement a line ('#' starts a comment line):
#   link NAME ADDRESS/PREFIX...      a link from the host namespace to a namespace of
#                                    devices; the host side carries the addresses in this order;
#                                    ADDRESS/PREFIX:N gives an address the label <host iface>:N
#   device LINK KEY=VALUE...         a simulated device behind LINK (varnholt-devsim's
#                                    device description; ip= is required)
#   simulator LINK OPTION...         extra options for LINK's simulator (e.g. --answer first)
#   tun NAME LOCAL PEER              a point-to-point tun link in the host namespace, without
#                                    devices (left out, with a note, where the kernel has no tun)
# Every address must lie in 198.18.0.0/15. A device address outside the
# link's subnets gets a host route on that link.
#
# Names: the host namespace is <prefix><id>h; link number n (from 0, in
# CONFIG order) is the veth pair <prefix><id>h<n> (host side) and
# <prefix><id>d<n> (in namespace <prefix><id>d<n>); tun number n is
# <prefix><id>t<n>. The prefix is vhC, or $VARNHOLT_LAB_PREFIX. Commands run
# by exec, wine and run see VARNHOLT_LAB_ID, VARNHOLT_LAB_NAME
# (<prefix><id>), VARNHOLT_LAB_DIR and VARNHOLT_LAB (this script) in their
# environment. The lab's description, with the log of each link's
# simulator, is written to DIR/lab.json.
#
# Needs root; without it the script says so and exits with 77.
set -u -o pipefail
# Not set -e: every step checks its own result (|| die, or || true where a
# failure is harmless), so that a failure says what went wrong.

self=$(readlink -f "${BASH_SOURCE[0]}")
root=$(dirname "$(dirname "$self")")
prefix=${VARNHOLT_LAB_PREFIX:-vhC}
id=${VARNHOLT_LAB_ID:-0}
dir=${VARNHOLT_LAB_DIR:-}
devsim=${VARNHOLT_DEVSIM:-}
duration=3600
timeout_s=""
fresh=0
registry=/run/varnholt-lab

die() { echo "lab: $*" >&2; exit 1; }
usage() { sed -n '2,/^set -u/p' "$self" | sed '$d; s/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  case $1 in
    --id) id=${2:?--id needs a value}; shift 2 ;;
    --dir) dir=${2:?--dir needs a value}; shift 2 ;;
    --devsim) devsim=${2:?--devsim needs a value}; shift 2 ;;
    --duration) duration=${2:?--duration needs a value}; shift 2 ;;
    --timeout) timeout_s=${2:?--timeout needs a value}; shift 2 ;;
    --fresh) fresh=1; shift ;;
    -h|--help) usage; exit 0 ;;
    --) shift; break ;;
    -*) echo "lab: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { usage >&2; exit 2; }
command=$1; shift

[[ $id =~ ^[A-Za-z0-9]{1,8}$ ]] || { echo "lab: --id takes 1 to 8 letters or digits" >&2; exit 2; }
[[ $prefix =~ ^[A-Za-z][A-Za-z0-9]{0,3}$ ]] || { echo "lab: VARNHOLT_LAB_PREFIX takes 1 to 4 letters or digits" >&2; exit 2; }
{ [[ $duration =~ ^[0-9]+$ ]] && [ "$duration" -ge 1 ] && [ "$duration" -le 86400 ]; } ||
  { echo "lab: --duration takes 1 to 86400 seconds" >&2; exit 2; }
[ -z "$timeout_s" ] || [[ $timeout_s =~ ^[0-9]+$ ]] || { echo "lab: --timeout takes whole seconds" >&2; exit 2; }

if [ "$(id -u)" -ne 0 ]; then
  echo "lab: skipped: the lab needs root (network namespaces); run it as root, e.g. with sudo" >&2
  exit 77
fi
command -v ip >/dev/null || die "the ip command (iproute2) is missing"

name=$prefix$id
host_ns=${name}h
if [ -z "$dir" ]; then
  if [ -f "$registry/$name" ]; then dir=$(cat "$registry/$name"); else dir=/tmp/varnholt-lab/$name; fi
fi

# --- addresses ------------------------------------------------------------

ip_to_int() {  # dotted quad -> integer, or failure
  [[ $1 =~ ^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$ ]] || return 1
  local a=$((10#${BASH_REMATCH[1]})) b=$((10#${BASH_REMATCH[2]})) c=$((10#${BASH_REMATCH[3]})) d=$((10#${BASH_REMATCH[4]}))
  [ $a -le 255 ] && [ $b -le 255 ] && [ $c -le 255 ] && [ $d -le 255 ] || return 1
  echo $(( (a << 24) | (b << 16) | (c << 8) | d ))
}

# 198.18.0.0/15: the range set aside for network tests.
in_test_range() {
  local n
  n=$(ip_to_int "$1") || return 1
  [ $(( n >> 17 )) -eq $(( (198 << 7) | (18 >> 1) )) ]
}

in_subnet() {  # ADDRESS CIDR
  local a n p mask
  a=$(ip_to_int "$1") || return 1
  n=$(ip_to_int "${2%/*}") || return 1
  p=${2#*/}
  mask=$(( p == 0 ? 0 : (0xffffffff << (32 - p)) & 0xffffffff ))
  [ $(( a & mask )) -eq $(( n & mask )) ]
}

# --- teardown -------------------------------------------------------------

our_namespaces() {
  ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^${name}(h|d[0-9]+)$" || true
}

alive() {  # PID: running (a zombie has ended)
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ]
}

stop_pid() {  # PID: TERM, up to 3 s, then KILL
  local pid=$1 i
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 30); do alive "$pid" || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

lab_down() {
  local pid ns pids
  if [ -f "$dir/wine.prefix" ]; then
    local wp
    wp=$(cat "$dir/wine.prefix")
    if ip netns list 2>/dev/null | awk '{print $1}' | grep -x "$host_ns" >/dev/null; then
      WINEPREFIX=$wp timeout 20 ip netns exec "$host_ns" wineserver -k >/dev/null 2>&1 || true
    fi
    rm -rf "$wp"
    rm -f "$dir/wine.prefix"
  fi
  # Whatever runs in the lab's namespaces (the simulators, and anything a
  # command left behind) was started in them by the lab.
  for ns in $(our_namespaces); do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in $pids; do stop_pid "$pid"; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -f "$registry/$name" "$dir/up"
}

# --- bring-up -------------------------------------------------------------

find_devsim() {
  if [ -n "$devsim" ]; then [ -x "$devsim" ] && return 0; die "no simulator at $devsim"; fi
  local c
  for c in "$root/build/native/tools/devsim/varnholt-devsim" "$root/build/tools/devsim/varnholt-devsim" \
           "$root"/build*/tools/devsim/varnholt-devsim; do
    if [ -x "$c" ]; then devsim=$c; return 0; fi
  done
  c=$(command -v varnholt-devsim || true)
  [ -n "$c" ] && { devsim=$c; return 0; }
  die "varnholt-devsim not found: build it (cmake --build build/native) or pass --devsim PATH"
}

link_names=() link_addrs=() link_sims=()
device_link=() device_spec=()
tun_names=() tun_local=() tun_peer=()

link_index() {  # NAME -> index, or failure
  local i
  for i in "${!link_names[@]}"; do [ "${link_names[$i]}" = "$1" ] && { echo "$i"; return 0; }; done
  return 1
}

parse_config() {
  local file=$1 number=0 line kind rest lname a i
  [ -r "$file" ] || die "cannot read the configuration $file"
  while IFS= read -r line || [ -n "$line" ]; do
    number=$((number + 1))
    line=${line%$'\r'}
    [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
    read -r kind lname rest <<<"$line"
    case $kind in
      link)
        [[ $lname =~ ^[A-Za-z0-9_-]{1,16}$ ]] || die "$file:$number: a link name is 1-16 letters, digits, _ or -"
        link_index "$lname" >/dev/null && die "$file:$number: link $lname defined twice"
        [ -n "$rest" ] || die "$file:$number: link $lname needs at least one ADDRESS/PREFIX"
        for a in $rest; do
          { [[ $a =~ ^[0-9.]+/([0-9]{1,2})(:[0-9]{1,2})?$ ]] && [ "${BASH_REMATCH[1]}" -ge 8 ] &&
            [ "${BASH_REMATCH[1]}" -le 32 ]; } ||
            die "$file:$number: $a is not ADDRESS/PREFIX or ADDRESS/PREFIX:N (prefix 8 to 32)"
          in_test_range "${a%/*}" || die "$file:$number: $a lies outside 198.18.0.0/15"
        done
        [ ${#link_names[@]} -lt 32 ] || die "$file:$number: at most 32 links"
        link_names+=("$lname"); link_addrs+=("$rest"); link_sims+=("")
        ;;
      device)
        i=$(link_index "$lname") || die "$file:$number: device on unknown link '$lname' (define the link first)"
        a=$(grep -oE '(^|[[:space:]])ip=[0-9.]+' <<<" $rest" | head -1 | sed 's/.*ip=//')
        [ -n "$a" ] || die "$file:$number: the device needs ip=ADDRESS"
        in_test_range "$a" || die "$file:$number: device address $a lies outside 198.18.0.0/15"
        device_link+=("$i"); device_spec+=("$rest")
        ;;
      simulator)
        i=$(link_index "$lname") || die "$file:$number: simulator options for unknown link '$lname'"
        link_sims[i]="${link_sims[$i]} $rest"
        ;;
      tun)
        [[ $lname =~ ^[A-Za-z0-9_-]{1,16}$ ]] || die "$file:$number: a tun name is 1-16 letters, digits, _ or -"
        read -r a i <<<"$rest"
        { in_test_range "$a" && in_test_range "$i"; } ||
          die "$file:$number: tun $lname needs LOCAL and PEER addresses in 198.18.0.0/15"
        [ ${#tun_names[@]} -lt 8 ] || die "$file:$number: at most 8 tun links"
        tun_names+=("$lname"); tun_local+=("$a"); tun_peer+=("$i")
        ;;
      *) die "$file:$number: unknown statement '$kind' (link, device, simulator or tun)" ;;
    esac
  done <"$file"
  [ ${#link_names[@]} -ge 1 ] || die "$file: no link defined"
}

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

no_ipv6() {  # quiet links: no router solicitations or address autoconfiguration
  # shellcheck disable=SC2016  # the inner shell expands $f
  in_ns "$1" sh -c 'for f in /proc/sys/net/ipv6/conf/*/disable_ipv6; do echo 1 >"$f"; done' 2>/dev/null || true
}

# The host side's address list of a link: ADDRESS/PREFIX, without a label.
plain_addrs() { local a; for a in $1; do printf '%s ' "${a%:*}"; done; }

# DIR/lab.json, from DIR/lab.links (one tab-separated line per link: name,
# host interface, device namespace, device interface, addresses, device
# addresses, log) and DIR/lab.tuns (name, interface, local, peer).
write_lab_json() {
  python3 - "$dir" "$id" "$name" "$host_ns" "$devsim" <<'EOF' || die "cannot write $dir/lab.json"
import json, os, sys
folder, lab_id, name, host_ns, devsim = sys.argv[1:]
def rows(file):
    with open(os.path.join(folder, file)) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]
links = [{"name": r[0], "host_iface": r[1], "device_ns": r[2], "device_iface": r[3],
          "addresses": r[4].split(), "device_addresses": r[5].split(), "log": r[6]}
         for r in rows("lab.links")]
tuns = [{"name": r[0], "iface": r[1], "local": r[2], "peer": r[3]} for r in rows("lab.tuns")]
lab = {"id": lab_id, "name": name, "host_ns": host_ns, "dir": folder, "devsim": devsim,
       "links": links, "tuns": tuns}
with open(os.path.join(folder, "lab.json.tmp"), "w") as f:
    json.dump(lab, f, indent=1)
os.replace(os.path.join(folder, "lab.json.tmp"), os.path.join(folder, "lab.json"))
EOF
}

# Tun links where the kernel offers them; a lab without one says so.
make_tuns() {
  local i t
  for i in "${!tun_names[@]}"; do
    t=${name}t$i
    if [ -c /dev/net/tun ] && ip -n "$host_ns" tuntap add dev "$t" mode tun 2>/dev/null; then
      { ip -n "$host_ns" addr add "${tun_local[$i]}" peer "${tun_peer[$i]}" dev "$t" &&
        ip -n "$host_ns" link set "$t" up; } || die "cannot set up the tun link $t"
      printf '%s\t%s\t%s\t%s\n' "${tun_names[$i]}" "$t" "${tun_local[$i]}" "${tun_peer[$i]}" >>"$dir/lab.tuns"
    else
      echo "lab: no tun link ${tun_names[$i]}: the kernel offers no tun device here" >&2
    fi
  done
}

lab_up() {
  local config=$1
  parse_config "$config"
  find_devsim
  if [ -n "$(our_namespaces)" ]; then
    if [ "$fresh" -eq 1 ]; then lab_down; else
      die "a lab with id $id is up already (namespaces ${name}h...): '$0 --id $id down' first, or use --fresh"
    fi
  fi
  mkdir -p "$dir" "$registry" || die "cannot create $dir"
  dir=$(readlink -f "$dir")
  echo "$dir" >"$registry/$name"
  rm -f "$dir"/link-*.jsonl "$dir"/link-*.ready "$dir"/link-*.out "$dir"/link-*.devices "$dir/lab.json"
  : >"$dir/lab.links"
  : >"$dir/lab.tuns"
  cp "$config" "$dir/lab.conf"

  ip netns add "$host_ns" || die "cannot create namespace $host_ns"
  no_ipv6 "$host_ns"
  ip -n "$host_ns" link set lo up || die "loopback of $host_ns"

  local i n hif dif dns a d ip seen covered devices
  for i in "${!link_names[@]}"; do
    hif=${name}h$i dif=${name}d$i dns=${name}d$i
    ip netns add "$dns" || die "cannot create namespace $dns"
    no_ipv6 "$dns"
    ip link add "$hif" netns "$host_ns" type veth peer name "$dif" netns "$dns" ||
      die "cannot create the veth pair $hif/$dif"
    for a in ${link_addrs[$i]}; do
      if [[ $a == */*:* ]]; then
        ip -n "$host_ns" addr add "${a%:*}" dev "$hif" label "$hif:${a##*:}" || die "cannot add $a to $hif"
      else
        ip -n "$host_ns" addr add "$a" dev "$hif" || die "cannot add $a to $hif"
      fi
    done
    { ip -n "$dns" link set lo up && ip -n "$dns" link set "$dif" up && ip -n "$host_ns" link set "$hif" up; } ||
      die "cannot bring up link ${link_names[$i]}"
    : >"$dir/link-${link_names[$i]}.devices"
    seen=" "
    devices=""
    for d in "${!device_link[@]}"; do
      [ "${device_link[$d]}" = "$i" ] || continue
      printf '%s\n' "${device_spec[$d]}" >>"$dir/link-${link_names[$i]}.devices"
      ip=$(grep -oE '(^|[[:space:]])ip=[0-9.]+' <<<" ${device_spec[$d]}" | head -1 | sed 's/.*ip=//')
      [[ $seen == *" $ip "* ]] && continue
      seen="$seen$ip "
      ip -n "$dns" addr add "$ip/32" dev "$dif" || die "cannot add $ip to $dif"
      covered=0
      for a in $(plain_addrs "${link_addrs[$i]}"); do in_subnet "$ip" "$a" && covered=1; done
      [ $covered -eq 1 ] || ip -n "$host_ns" route add "$ip/32" dev "$hif" || die "cannot route $ip over $hif"
      devices="$devices${devices:+ }$ip"
    done
    # The devices answer whatever address a request came from, on the link.
    ip -n "$dns" route add default dev "$dif" || die "cannot route from $dns"
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "${link_names[$i]}" "$hif" "$dns" "$dif" \
      "$(plain_addrs "${link_addrs[$i]}")" "$devices" "$dir/link-${link_names[$i]}.jsonl" >>"$dir/lab.links"
  done
  make_tuns

  # One simulator per link with devices, inside that link's namespace.
  for i in "${!link_names[@]}"; do
    local base=$dir/link-${link_names[$i]}
    [ -s "$base.devices" ] || continue
    # shellcheck disable=SC2086
    ip netns exec "${name}d$i" "$devsim" --file "$base.devices" --log "$base.jsonl" \
      --ready-file "$base.ready" --duration "$duration" ${link_sims[$i]} >"$base.out" 2>&1 </dev/null &
  done
  local ok
  for i in "${!link_names[@]}"; do
    local base=$dir/link-${link_names[$i]}
    [ -s "$base.devices" ] || continue
    ok=0
    for n in $(seq 100); do
      [ -e "$base.ready" ] && { ok=1; break; }
      sleep 0.1
    done
    [ $ok -eq 1 ] || { cat "$base.out" >&2; die "the simulator of link ${link_names[$i]} did not start"; }
  done

  write_lab_json
  touch "$dir/up"
  echo "lab $id is up: host namespace $host_ns, state in $dir" >&2
  for i in "${!link_names[@]}"; do
    n=$(grep -c . "$dir/link-${link_names[$i]}.devices" || true)
    echo "  link ${link_names[$i]}: ${name}h$i ${link_addrs[$i]} -> $n simulated device(s) in ${name}d$i" >&2
  done
}

require_up() {
  ip netns list 2>/dev/null | awk '{print $1}' | grep -x "$host_ns" >/dev/null ||
    die "lab $id is not up (no namespace $host_ns); start it with '$0 --id $id up CONFIG'"
}

lab_exec() {
  require_up
  ip netns exec "$host_ns" env VARNHOLT_LAB_ID="$id" VARNHOLT_LAB_NAME="$name" VARNHOLT_LAB_DIR="$dir" \
    VARNHOLT_LAB="$self" "$@"
}

# The Wine server makes the sockets of every Windows program, so it has to
# run inside the host namespace: each lab has a prefix of its own (a copy
# of a base prefix that is made once) and starts its server there.
wine_prepare() {
  { command -v wine >/dev/null && command -v wineserver >/dev/null; } || die "wine is not installed"
  local wp=$dir/wineprefix
  if [ -f "$dir/wine.prefix" ] && [ -f "$wp/system.reg" ]; then return 0; fi
  local base=${VARNHOLT_LAB_WINE_BASE:-/var/tmp/varnholt-lab-wine/base}
  mkdir -p "$(dirname "$base")" || die "cannot create $(dirname "$base")"
  (
    flock 9
    if [ ! -f "$base/system.reg" ]; then
      echo "lab: making the Wine base prefix $base (once)" >&2
      rm -rf "$base"
      # Made inside the host namespace too: nothing of Wine runs outside the lab.
      ip netns exec "$host_ns" env WINEPREFIX="$base" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
        timeout 300 sh -c 'wineboot -i >/dev/null 2>&1; wineserver -w' || true
      [ -f "$base/system.reg" ] || exit 1
    fi
  ) 9>"$base.lock" || die "cannot make the Wine prefix $base"
  rm -rf "$wp"
  cp -a "$base" "$wp" || die "cannot copy the Wine prefix"
  echo "$wp" >"$dir/wine.prefix"
  ip netns exec "$host_ns" env WINEPREFIX="$wp" WINEDEBUG=-all wineserver -p \
    >/dev/null 2>&1 </dev/null || die "cannot start wineserver"
  # The first program of a prefix starts Wine's own background processes,
  # which live as long as the server and keep the standard handles they
  # inherited: they get /dev/null here, not the caller's pipes.
  ip netns exec "$host_ns" env WINEPREFIX="$wp" timeout 120 bash "$root/cmake/wine-run.sh" cmd /c exit 0 \
    >/dev/null 2>&1 </dev/null || true
}

lab_wine() {
  require_up
  wine_prepare
  ip netns exec "$host_ns" env VARNHOLT_LAB_ID="$id" VARNHOLT_LAB_NAME="$name" VARNHOLT_LAB_DIR="$dir" \
    VARNHOLT_LAB="$self" WINEPREFIX="$(cat "$dir/wine.prefix")" bash "$root/cmake/wine-run.sh" "$@"
}

lab_status() {
  local ns
  for ns in $(our_namespaces); do
    echo "== $ns"
    ip -n "$ns" -br addr show 2>/dev/null
  done
  [ -f "$dir/lab.json" ] && echo "state: $dir"
}

case $command in
  up)
    [ $# -eq 1 ] || { echo "lab: up CONFIG" >&2; exit 2; }
    trap 'status=$?; [ $status -eq 0 ] || lab_down; exit $status' EXIT
    trap 'exit 130' INT TERM
    lab_up "$1"
    trap - EXIT INT TERM
    ;;
  down)
    lab_down
    echo "lab $id is down" >&2
    ;;
  exec|wine)
    [ "${1:-}" = "--" ] && shift
    [ $# -ge 1 ] || { echo "lab: $command -- CMD..." >&2; exit 2; }
    if [ "$command" = exec ]; then lab_exec "$@"; else lab_wine "$@"; fi
    ;;
  run)
    { [ $# -ge 3 ] && [ "$2" = "--" ]; } || { echo "lab: run CONFIG -- CMD..." >&2; exit 2; }
    config=$1; shift 2
    trap 'lab_down' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    lab_up "$config"
    # The command runs as a child that the script waits for, so a signal
    # reaches the traps at once, also while the command runs; it keeps the
    # script's standard input.
    if [ -n "$timeout_s" ]; then
      lab_exec timeout --kill-after=5 "$timeout_s" "$@" <&0 &
    else
      lab_exec "$@" <&0 &
    fi
    status=0
    wait $! || status=$?
    [ -n "$timeout_s" ] && [ $status -eq 124 ] && echo "lab: the command ran out of its $timeout_s seconds" >&2
    exit $status
    ;;
  status) lab_status ;;
  *) echo "lab: unknown subcommand $command (up, exec, wine, down, run, status)" >&2; exit 2 ;;
esac
