#!/usr/bin/env bash
# Runs a Windows program under Wine with a prefix of the build's own, made
# on first use. WINEPREFIX may be set by the caller (the lab sets one per
# namespace).
set -euo pipefail
: "${WINEPREFIX:=${VARNHOLT_WINEPREFIX:-$PWD/wineprefix}}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w || true
  fi
  # One server for a run of programs, kept a minute after the last one:
  # a server that shuts down while the next program connects fails that
  # program ("recvmsg: Connection reset by peer"). It and the prefix's own
  # processes are started here, apart from the caller's output, since a
  # test's output is open until every process holding it has ended.
  # They must not hold this lock either. (wineserver exits 2 when a server
  # of the prefix runs already.)
  if wineserver -p60 </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$WINEPREFIX.lock"
exec wine "$@"
