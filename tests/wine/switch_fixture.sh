#!/bin/sh
# Runs the machine's own qvswitch for tests of the Windows build under Wine.
#
#   switch_fixture.sh start DIR QVSWITCH MESSAGE_CFG [qvswitch options...]
#       starts the switch on a free port of 127.0.0.1 with its mailboxes in
#       DIR/mail, and writes DIR/port (the port) and DIR/message.cfg
#   switch_fixture.sh stop DIR
#       stops that switch
#
# The Windows programs find the port and the mailboxes through DIR, which
# Wine shows them as Z:\<DIR with backslashes>.
set -eu
action=$1
dir=$2
case $action in
start)
  qvswitch=$3
  catalogue=$4
  shift 4
  if [ -f "$dir/pid" ]; then kill "$(cat "$dir/pid")" 2>/dev/null || true; fi
  rm -rf "$dir"
  mkdir -p "$dir/mail"
  cp "$catalogue" "$dir/message.cfg"
  # Every descriptor to a file: ctest waits for the test's pipes to close.
  "$qvswitch" --mailboxes "$dir/mail" "$@" </dev/null >"$dir/switch.out" 2>"$dir/switch.err" &
  echo $! >"$dir/pid"
  tries=0
  while ! grep -q '^port ' "$dir/switch.out" 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ] || ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      echo "qvswitch did not start:" >&2
      cat "$dir/switch.err" >&2
      exit 1
    fi
    sleep 0.1
  done
  sed -n 's/^port //p' "$dir/switch.out" >"$dir/port"
  echo "qvswitch $(cat "$dir/pid") listens on port $(cat "$dir/port")"
  ;;
stop)
  if [ -f "$dir/pid" ]; then
    kill "$(cat "$dir/pid")" 2>/dev/null || true
    rm -f "$dir/pid"
  fi
  ;;
*)
  echo "usage: $0 start DIR QVSWITCH MESSAGE_CFG [options] | stop DIR" >&2
  exit 2
  ;;
esac
