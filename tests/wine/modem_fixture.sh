#!/bin/sh
# A modem on a COM port for tests of the Windows build under Wine: the
# machine's own qvswitch plays a Hayes modem on a pseudo-terminal, reached
# through a link, and Wine's registry maps the COM port to that link.
#
#   modem_fixture.sh start DIR QVSWITCH WINE_RUN COMPORT
#   modem_fixture.sh stop DIR
#
# Wine reads the mapping when its services start: when it has to change, the
# Wine server is restarted (persistent, its services up), so the start runs
# with no other test (RUN_SERIAL).
set -eu
action=$1
dir=$2
case $action in
start)
  qvswitch=$3
  wine_run=$4
  com=$5
  if [ -f "$dir/pid" ]; then kill "$(cat "$dir/pid")" 2>/dev/null || true; fi
  rm -rf "$dir"
  mkdir -p "$dir/mail"
  # Every descriptor to a file: ctest waits for the test's pipes to close.
  # The switch behind the modem answers a connected call over the ASYNC link.
  "$qvswitch" --serial hayes --number 5551 --serial-link "$dir/line" --mailboxes "$dir/mail" --user SRC00001=secret \
    </dev/null >"$dir/modem.out" 2>"$dir/modem.err" &
  echo $! >"$dir/pid"
  tries=0
  while ! grep -q '^device ' "$dir/modem.out" 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ] || ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      echo "qvswitch's modem did not start:" >&2
      cat "$dir/modem.err" >&2
      exit 1
    fi
    sleep 0.1
  done
  mapped=$("$wine_run" reg query 'HKLM\Software\Wine\Ports' /v "$com" 2>/dev/null | tr -d '\r' |
    awk -v c="$com" '$1 == c { print $3 }')
  if [ "$mapped" != "$dir/line" ]; then
    "$wine_run" reg add 'HKLM\Software\Wine\Ports' /v "$com" /t REG_SZ /d "$dir/line" /f >/dev/null 2>&1
    # The server and the services keep none of ctest's pipes.
    "$wine_run" --server -k </dev/null >/dev/null 2>&1 || true
    "$wine_run" --server -w </dev/null >/dev/null 2>&1 || true
    "$wine_run" --server -p </dev/null >/dev/null 2>&1
    "$wine_run" wineboot </dev/null >/dev/null 2>&1
  fi
  echo "$com -> $dir/line -> $(readlink "$dir/line")"
  ;;
stop)
  if [ -f "$dir/pid" ]; then
    kill "$(cat "$dir/pid")" 2>/dev/null || true
    rm -f "$dir/pid"
  fi
  ;;
*)
  echo "usage: $0 start DIR QVSWITCH WINE_RUN COMPORT | stop DIR" >&2
  exit 2
  ;;
esac
