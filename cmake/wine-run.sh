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
) 9>"$WINEPREFIX.lock"
exec wine "$@"
