#!/usr/bin/env bash
# The command-line contract of varnholt-discover: exit codes and messages
# for bad arguments, --help, and a local port that is already taken.
#   cli_test.sh PROGRAM [WINE_RUN]
# Everything runs inside a network namespace of its own, with loopback and
# one veth pair whose both ends stay inside it: even a run that got past
# its arguments by mistake reaches nothing outside. Under Wine the server
# makes the sockets, so it starts inside the namespace on a copy of the
# build's prefix.
set -euo pipefail

if [ -z "${VHD_CLI_INSIDE:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "skipped: needs root for a network namespace" >&2
    exit 77
  fi
  work=$(mktemp -d)
  # shellcheck disable=SC2317  # the EXIT trap runs it
  cleanup() {
    if [ -d "$work/prefix" ]; then WINEPREFIX=$work/prefix wineserver -k >/dev/null 2>&1 || true; fi
    rm -rf "$work"
  }
  trap cleanup EXIT
  if [ $# -ge 2 ]; then
    base=${VARNHOLT_WINEPREFIX:?the Wine prefix of the build}
    VARNHOLT_WINEPREFIX=$base "$2" cmd /c exit 0 >/dev/null 2>&1 || true   # makes the base prefix once
    cp -a "$base" "$work/prefix"
    export VARNHOLT_WINEPREFIX=$work/prefix
  fi
  VHD_CLI_INSIDE=1 VHD_CLI_WORK=$work timeout 240 unshare -n bash "$0" "$@"
  exit $?
fi

ip link set lo up
ip link add vhd0 type veth peer name vhd1
ip addr add 198.18.253.1/24 dev vhd0
# Both ends carry an address: IP Helper under Wine lists an adapter without
# one with 0.0.0.0, and a socket on the wildcard address would collide
# with the one that Wine binds on the other end's interface.
ip addr add 198.18.253.2/24 dev vhd1
ip link set vhd0 up
ip link set vhd1 up

program=$1
runner=()
if [ $# -ge 2 ]; then runner=("$2"); fi
out=$VHD_CLI_WORK/out
err=$VHD_CLI_WORK/err
failures=0

# expect CODE STREAM TEXT ARGS...: the exit code, and TEXT in the named
# stream (stdout or stderr). Standard error must stay empty on success.
expect() {
  local code=$1 stream=$2 text=$3; shift 3
  local got=0
  "${runner[@]}" "$program" "$@" >"$out" 2>"$err" </dev/null || got=$?
  local file=$out
  [ "$stream" = stderr ] && file=$err
  if [ "$got" -ne "$code" ] || ! grep -qF -- "$text" "$file"; then
    echo "FAIL: $* -> exit $got (expected $code), $stream lacks '$text'"
    echo "  stdout: $(head -c 400 "$out")"
    echo "  stderr: $(head -c 400 "$err")"
    failures=$((failures + 1))
  elif [ "$code" -eq 2 ] && [ -s "$out" ]; then
    echo "FAIL: $* wrote to standard output: $(head -c 200 "$out")"
    failures=$((failures + 1))
  else
    echo "ok: $*"
  fi
}

expect 0 stdout "Usage: varnholt-discover" --help
expect 0 stdout "acknowledges every" -h
expect 2 stderr 'invalid MAC address "00A0B1C2D3E"' --mac 00A0B1C2D3E
expect 2 stderr "invalid MAC address" --mac 00:A0:B1:C2:D3:GG
# Twelve zero digits would ask every device: refused, not searched for.
expect 2 stderr "00:00:00:00:00:00 is no device's address" --mac 00:00:00:00:00:00
expect 2 stderr "options --json and --csv exclude each other" --json --csv
expect 2 stderr "invalid port '0'" --port 0
expect 2 stderr "invalid port '65536'" --port 65536
expect 2 stderr "must not be negative" --timeout -1
expect 2 stderr "expected a number of seconds" --timeout soon
expect 2 stderr "invalid quiet period '-1': it must not be negative" --quiet -1
expect 2 stderr "invalid quiet period 'soon': expected a number of seconds" --quiet soon
expect 2 stderr "invalid quiet period '1e3'" --quiet 1e3
expect 2 stderr "at most 86400 seconds" --quiet 90000
expect 2 stderr "option --quiet needs a value" --quiet
expect 2 stderr "unknown option '--bogus'" --bogus
expect 2 stderr "Try 'varnholt-discover --help'." --port
expect 2 stderr "invalid watch interval '0.5': at least 1 second" --watch 0.5
expect 2 stderr "invalid watch interval 'soon'" --watch soon
expect 2 stderr "option --watch needs a value" --watch

# Searches with nobody to answer (the request reaches only the other end
# of the veth pair): quiet after the request, or cut short by --timeout
# before the quiet period, which the tool reports as incomplete.
expect 0 stdout '{"complete": true, "elapsed_ms": ' --json --quiet 0.2
expect 0 stdout '"devices": []}' --json --quiet 0.2 --timeout 5
expect 0 stdout '{"complete": false, ' --json --quiet 5 --timeout 0.3
expect 0 stderr "the list may be incomplete" --json --quiet 5 --timeout 0.3
expect 0 stdout '{"complete": true, ' --json --quiet 0 --timeout 1.2
expect 0 stdout 'name,mac,ip,value6,value7,text8,text9,value16,replies,first_report_ms' --csv --quiet 0.2
# RFC 4180 lines end with CR LF, on Windows too (no CR added by a text stream).
if [ "$(od -An -c "$out" | tr -d ' \n')" != 'name,mac,ip,value6,value7,text8,text9,value16,replies,first_report_ms\r\n' ]; then
  echo "FAIL: --csv of no device is not its header line with CR LF: $(od -c "$out" | head -5)"
  failures=$((failures + 1))
fi
# --verbose names the adapters searched, on standard error and in JSON,
# and never loopback, which the library does not search.
expect 0 stderr "searching on adapter vhd0 from 198.18.253.1" --verbose --quiet 0.2
expect 0 stdout '"adapters": [{"name": ' --json --verbose --quiet 0.2
if grep -q '"127.0.0.1"' "$out"; then
  echo "FAIL: --verbose lists loopback: $(head -c 300 "$out")"
  failures=$((failures + 1))
fi

# An output that cannot be written has its own exit status.
got=0
"${runner[@]}" "$program" --json --quiet 0.2 >/dev/full 2>"$err" </dev/null || got=$?
if [ "$got" -ne 3 ] || ! grep -qF "cannot write the result" "$err"; then
  echo "FAIL: a full output ended with $got (expected 3), stderr '$(head -c 300 "$err")'"
  failures=$((failures + 1))
else
  echo "ok: --json >/dev/full"
fi

# A machine with nothing but loopback up: no adapter to search is an
# error, not an empty network. It runs in a namespace of its own inside
# this one; under Wine on a prefix of its own, so that a Wine server of
# that namespace makes the sockets, not the one of this namespace.
got=0
if [ ${#runner[@]} -eq 0 ]; then
  # shellcheck disable=SC2016  # $0 is the inner shell's: the program
  unshare -n bash -c 'ip link set lo up && exec "$0" --json --quiet 0.2' "$program" >"$out" 2>"$err" </dev/null || got=$?
else
  cp -a "$VARNHOLT_WINEPREFIX" "$VHD_CLI_WORK/prefix-lo"
  # shellcheck disable=SC2016  # $@ is the inner shell's: the runner and the program
  VARNHOLT_WINEPREFIX=$VHD_CLI_WORK/prefix-lo unshare -n bash -c 'ip link set lo up && exec "$@" --json --quiet 0.2' \
    bash "${runner[@]}" "$program" >"$out" 2>"$err" </dev/null || got=$?
  WINEPREFIX=$VHD_CLI_WORK/prefix-lo wineserver -k >/dev/null 2>&1 || true
fi
if [ "$got" -ne 1 ] || ! grep -qF "no network adapter to search" "$err" || [ -s "$out" ]; then
  echo "FAIL: loopback only ended with $got (expected 1), stdout '$(head -c 200 "$out")', stderr '$(head -c 300 "$err")'"
  failures=$((failures + 1))
else
  echo "ok: --json with loopback only"
fi

# Sends SIGNAL to the program's PID and waits up to 10 s for it to end,
# killing it after that; its exit status is left in $got.
stop_within() {
  local signal=$1 pid=$2 what=$3
  kill "-$signal" "$pid"
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    echo "FAIL: $what did not end within 10 s of SIG$signal"
    failures=$((failures + 1))
  fi
  got=0
  wait "$pid" || got=$?
}

# Ctrl-C during a single search: the partial list, a note, exit 130.
if [ ${#runner[@]} -eq 0 ]; then
  "$program" --json --quiet 30 --timeout 60 >"$out" 2>"$err" </dev/null &
  searcher=$!
  sleep 1.5
  stop_within INT "$searcher" "a search"
  if [ "$got" -ne 130 ] || ! grep -qF '{"complete": false, ' "$out" || ! grep -qF "interrupted" "$err"; then
    echo "FAIL: SIGINT ended a search with $got (expected 130), stdout '$(head -c 200 "$out")', stderr '$(head -c 300 "$err")'"
    failures=$((failures + 1))
  else
    echo "ok: --json --quiet 30, ended by SIGINT"
  fi
fi

# A watch that nobody answers prints nothing and ends with 0 at SIGTERM as
# at SIGINT (under Wine a SIGTERM ends the process without its handler).
if [ ${#runner[@]} -eq 0 ]; then
  "$program" --watch 1 --quiet 0.2 >"$out" 2>"$err" </dev/null &
  watcher=$!
  sleep 2.5
  stop_within TERM "$watcher" "--watch"
  if [ "$got" -ne 0 ] || [ -s "$out" ] || [ -s "$err" ]; then
    echo "FAIL: --watch ended with $got after SIGTERM, stdout '$(head -c 200 "$out")', stderr '$(head -c 200 "$err")'"
    failures=$((failures + 1))
  else
    echo "ok: --watch 1 --quiet 0.2, ended by SIGTERM"
  fi
fi

# A port held by another socket on every address: the instance cannot bind
# its sockets, and the tool says so with exit code 1.
python3 - "$VHD_CLI_WORK/ready" <<'EOF' &
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 10777))
open(sys.argv[1], "w").close()
time.sleep(60)
EOF
holder=$!
for _ in $(seq 50); do [ -e "$VHD_CLI_WORK/ready" ] && break; sleep 0.1; done
expect 1 stderr "cannot open the network on local UDP port 10777" --port 10777 --timeout 0
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
