#!/bin/sh
# Runs a Windows program under Wine, headless and quiet, in a 32-bit prefix.
# A caller that runs many programs (CI, ctest) creates the prefix once and
# keeps a wineserver running (`wineserver -p`), then stops it (`wineserver -k`).
#   wine-run.sh PROGRAM ARGS...      runs the program
#   wine-run.sh --server ARGS...     runs wineserver for the same prefix
: "${WINEPREFIX:=${TMPDIR:-/tmp}/qvapi32a-wine-$(id -u)}"
export WINEPREFIX
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ "${1:-}" = "--server" ]; then
  shift
  exec wineserver "$@"
fi
exec wine "$@"
