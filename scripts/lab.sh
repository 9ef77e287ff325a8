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
#   lab.sh [OPTIONS] device list        the simulated devices: link, on or off, description
#   lab.sh [OPTIONS] device stop NAME   the device stops answering (its link's simulator
#                                       starts again without it)
#   lab.sh [OPTIONS] device start NAME  it answers again
#   lab.sh [OPTIONS] device set NAME KEY=VALUE...
#                                       change its description (varnholt-devsim's keys;
#                                       a new ip= gets its address on the link)
#   NAME is the device's name= or its MAC address (any of its spellings).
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

# address_problem WHAT ADDRESS: nothing when ADDRESS is an IPv4 address in
# the test range, else what is wrong with it, and failure.
address_problem() {
  if ! ip_to_int "$2" >/dev/null; then
    echo "$1 $2 is not an IPv4 address (four numbers 0-255 separated by dots)"
  elif ! in_test_range "$2"; then
    echo "$1 $2 lies outside 198.18.0.0/15"
  else
    return 0
  fi
  return 1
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
  local file=$1 number=0 line kind rest lname a i problem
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
          problem=$(address_problem address "${a%/*}") || die "$file:$number: $problem"
        done
        [ ${#link_names[@]} -lt 32 ] || die "$file:$number: at most 32 links"
        link_names+=("$lname"); link_addrs+=("$rest"); link_sims+=("")
        ;;
      device)
        i=$(link_index "$lname") || die "$file:$number: device on unknown link '$lname' (define the link first)"
        a=$(grep -oE '(^|[[:space:]])ip=[0-9.]+' <<<" $rest" | head -1 | sed 's/.*ip=//')
        [ -n "$a" ] || die "$file:$number: the device needs ip=ADDRESS"
        problem=$(address_problem "device address" "$a") || die "$file:$number: $problem"
        device_link+=("$i"); device_spec+=("$rest")
        ;;
      simulator)
        i=$(link_index "$lname") || die "$file:$number: simulator options for unknown link '$lname'"
        link_sims[i]="${link_sims[$i]} $rest"
        ;;
      tun)
        [[ $lname =~ ^[A-Za-z0-9_-]{1,16}$ ]] || die "$file:$number: a tun name is 1-16 letters, digits, _ or -"
        read -r a i <<<"$rest"
        { [ -n "$a" ] && [ -n "$i" ]; } || die "$file:$number: tun $lname needs LOCAL and PEER addresses"
        problem=$(address_problem "tun $lname: address" "$a") || die "$file:$number: $problem"
        problem=$(address_problem "tun $lname: address" "$i") || die "$file:$number: $problem"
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

# The ip= of a device description.
spec_ip() { grep -oE '(^|[[:space:]])ip=[0-9.]+' <<<" $1" | head -1 | sed 's/.*ip=//'; }

# device_address LINK-INDEX IP: the device address on the link's device
# side, with a host route when no address of the host side covers it.
device_address() {
  local i=$1 ip=$2 a covered=0
  local dns=${name}d$i dif=${name}d$i hif=${name}h$i
  if ! ip -n "$dns" -o addr show dev "$dif" | grep -F " $ip/32 " >/dev/null; then
    ip -n "$dns" addr add "$ip/32" dev "$dif" || die "cannot add $ip to $dif"
  fi
  for a in $(plain_addrs "${link_addrs[$i]}"); do in_subnet "$ip" "$a" && covered=1; done
  [ $covered -eq 1 ] || ip -n "$host_ns" route replace "$ip/32" dev "$hif" || die "cannot route $ip over $hif"
}

# start_simulator LINK-INDEX SECONDS: the link's simulator, in the link's
# namespace, with the link's device file; its process id in link-NAME.pid.
start_simulator() {
  local i=$1 base=$dir/link-${link_names[$1]}
  rm -f "$base.ready"
  # shellcheck disable=SC2086
  ip netns exec "${name}d$i" "$devsim" --file "$base.devices" --log "$base.jsonl" \
    --ready-file "$base.ready" --duration "$2" ${link_sims[$i]} >"$base.out" 2>&1 </dev/null 8>&- &
  echo $! >"$base.pid"
}

simulator_ready() {  # LINK-INDEX: waits up to 10 s for the ready file
  local base=$dir/link-${link_names[$1]} n
  for n in $(seq 100); do
    [ -e "$base.ready" ] && return 0
    [ -f "$base.pid" ] && ! alive "$(cat "$base.pid")" && return 1
    sleep 0.1
  done
  return 1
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
  : >"$dir/lab.devices"
  rm -f "$dir"/link-*.pid "$dir"/link-*.earlier.jsonl
  cp "$config" "$dir/lab.conf"
  # A simulator started again (device start, stop, set) is the same program
  # as the others, unless --devsim names another, and stops by itself at
  # the same time as they do.
  echo $(( $(date +%s) + duration )) >"$dir/lab.deadline"
  readlink -f "$devsim" >"$dir/lab.devsim"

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
      printf '%s\ton\t%s\n' "$i" "${device_spec[$d]}" >>"$dir/lab.devices"
      ip=$(spec_ip "${device_spec[$d]}")
      [[ $seen == *" $ip "* ]] && continue
      seen="$seen$ip "
      device_address "$i" "$ip"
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
    [ -s "$dir/link-${link_names[$i]}.devices" ] && start_simulator "$i" "$duration"
  done
  for i in "${!link_names[@]}"; do
    [ -s "$dir/link-${link_names[$i]}.devices" ] || continue
    simulator_ready "$i" || { cat "$dir/link-${link_names[$i]}.out" >&2; die "the simulator of link ${link_names[$i]} did not start"; }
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

# --- one device while the lab is up ------------------------------------
# DIR/lab.devices holds every device of the lab, one tab-separated line
# each: its link's number, on or off, its description. A change rewrites
# the device file of the device's link from the devices that are on and
# starts that link's simulator again (the simulator reads its file once);
# the other devices of that link miss the requests of those few tenths of
# a second. The log of the simulator before goes on in
# DIR/link-NAME.earlier.jsonl.

# device_edit ACTION WHO [KEY=VALUE...]: the state file with the change,
# in DIR/lab.devices.new; prints the device's link number, its state
# before and its description after, tab-separated.
device_edit() {
  python3 - "$dir/lab.devices" "$@" <<'EOF'
import re, sys
path, action, who, *pairs = sys.argv[1:]
PAIR = re.compile(r'\s*([A-Za-z0-9_-]+)=("(?:[^"\\]|\\.)*"|\S*)')

def pairs_of(spec):
    return [(m.group(1), m.group(2)) for m in PAIR.finditer(spec)]

def unquote(value):
    if len(value) >= 2 and value[0] == value[-1] == '"':
        value = re.sub(r'\\x([0-9A-Fa-f]{2})', lambda m: chr(int(m.group(1), 16)), value[1:-1])
        value = re.sub(r'\\(.)', lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), value)
    return value

def mac_digits(text):
    digits = re.sub(r"[:-]", "", text).upper()
    return digits if re.fullmatch(r"[0-9A-F]{12}", digits) else None

rows = []
with open(path) as f:
    for line in f:
        if line.strip():
            rows.append(line.rstrip("\n").split("\t", 2))
wanted_mac = mac_digits(who)
hits = []
for k, (link, state, spec) in enumerate(rows):
    fields = dict(pairs_of(spec))
    if unquote(fields.get("name", "")) == who or (wanted_mac and mac_digits(fields.get("mac", "")) == wanted_mac):
        hits.append(k)
if not hits:
    sys.exit("lab: no device is named %s or has that MAC address (lab.sh device list shows them)" % who)
if len(hits) > 1:
    sys.exit("lab: %d devices are named %s: give the MAC address of the one you mean" % (len(hits), who))
link, state, spec = rows[hits[0]]
if action == "set":
    current = pairs_of(spec)
    for pair in pairs:
        match = PAIR.fullmatch(pair)
        if not match:
            sys.exit("lab: %r is not KEY=VALUE (a value with blanks in double quotes: 'text9=\"Hall B\"')" % pair)
        keys = [key for key, _ in current]
        if match.group(1) in keys:
            current[keys.index(match.group(1))] = (match.group(1), match.group(2))
        else:
            current.append((match.group(1), match.group(2)))
    spec = " ".join("%s=%s" % kv for kv in current)
rows[hits[0]] = [link, "off" if action == "stop" else "on" if action == "start" else state, spec]
with open(path + ".new", "w") as f:
    f.writelines("\t".join(row) + "\n" for row in rows)
print("%s\t%s\t%s" % (link, state, spec))
EOF
}

# restart_link LINK-INDEX: the link's simulator again, with the devices of
# the link that are on (none: no simulator).
restart_link() {
  local i=$1 base=$dir/link-${link_names[$1]} pid left
  awk -F'\t' -v link="$i" '$1 == link && $2 == "on" { print $3 }' "$dir/lab.devices" >"$base.devices"
  if [ -f "$base.pid" ]; then
    pid=$(cat "$base.pid")
    # Only the simulator that the lab started in that namespace.
    if ip netns pids "${name}d$i" 2>/dev/null | grep -x "$pid" >/dev/null; then stop_pid "$pid"; fi
    rm -f "$base.pid"
  fi
  if [ -f "$base.jsonl" ]; then cat "$base.jsonl" >>"$base.earlier.jsonl" && rm -f "$base.jsonl"; fi
  rm -f "$base.ready"
  [ -s "$base.devices" ] || return 0
  left=$(( $(cat "$dir/lab.deadline") - $(date +%s) ))
  [ $left -ge 1 ] || die "the lab's simulators have reached their --duration: bring the lab up again"
  start_simulator "$i" "$left"
  simulator_ready "$i"
}

lab_device() {
  local action=${1:-} who=${2:-} edit link before spec ip problem pair refused
  require_up
  [ -f "$dir/lab.devices" ] || die "this lab keeps no device list ($dir/lab.devices): bring it up again"
  case $action in
    list)
      [ $# -eq 1 ] || { echo "lab: device list" >&2; exit 2; }
      parse_config "$dir/lab.conf"
      while IFS=$'\t' read -r link before spec; do
        printf '%-16s %-3s  %s\n' "${link_names[$link]}" "$before" "$spec"
      done <"$dir/lab.devices"
      return 0 ;;
    stop|start) [ $# -eq 2 ] || { echo "lab: device $action NAME" >&2; exit 2; } ;;
    set)
      [ $# -ge 3 ] || { echo "lab: device set NAME KEY=VALUE..." >&2; exit 2; }
      for pair in "${@:3}"; do
        if [[ $pair == ip=* ]]; then
          problem=$(address_problem "device address" "${pair#ip=}") || { echo "lab: $problem" >&2; exit 2; }
        fi
      done ;;
    *) echo "lab: device list, device stop NAME, device start NAME or device set NAME KEY=VALUE..." >&2; exit 2 ;;
  esac
  parse_config "$dir/lab.conf"
  [ -n "$devsim" ] || [ ! -f "$dir/lab.devsim" ] || devsim=$(cat "$dir/lab.devsim")
  find_devsim
  # One change at a time.
  exec 8>"$dir/lab.lock"
  flock 8
  edit=$(device_edit "$action" "$who" "${@:3}") || exit 2
  IFS=$'\t' read -r link before spec <<<"$edit"
  if { [ "$action" = stop ] && [ "$before" = off ]; } || { [ "$action" = start ] && [ "$before" = on ]; }; then
    rm -f "$dir/lab.devices.new"
    echo "lab: $who is $before already" >&2
    return 0
  fi
  cp "$dir/lab.devices" "$dir/lab.devices.before"
  mv "$dir/lab.devices.new" "$dir/lab.devices"
  ip=$(spec_ip "$spec")
  [ -z "$ip" ] || device_address "$link" "$ip"
  if ! restart_link "$link"; then
    # The simulator refused the description: the devices as they were.
    refused=$(cat "$dir/link-${link_names[$link]}.out")
    mv "$dir/lab.devices.before" "$dir/lab.devices"
    restart_link "$link" || die "the simulator of link ${link_names[$link]} did not start again"
    echo "lab: the simulator refused the change, which was not made: $refused" >&2
    exit 2
  fi
  rm -f "$dir/lab.devices.before"
  case $action in
    stop) echo "lab: $who stopped (link ${link_names[$link]})" >&2 ;;
    start) echo "lab: $who started (link ${link_names[$link]})" >&2 ;;
    set) echo "lab: $who is now: $spec" >&2 ;;
  esac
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
  device) lab_device "$@" ;;
  *) echo "lab: unknown subcommand $command (up, exec, wine, down, run, status, device)" >&2; exit 2 ;;
esac
