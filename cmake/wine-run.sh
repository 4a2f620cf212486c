#!/bin/sh
# Runs a Windows program under Wine, headless and quiet, in a 32-bit prefix.
# A caller that runs many programs (CI, ctest) creates the prefix once and
# keeps a wineserver running (`wineserver -p`), then stops it (`wineserver -k`).
: "${WINEPREFIX:=${TMPDIR:-/tmp}/qvapi32a-wine-$(id -u)}"
export WINEPREFIX
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
