# Shell helpers of the script tests: a scratch directory removed at exit, and
# qvswitch started on a free port (of 127.0.0.1, or of the address given with
# --listen: the "port N" line is the same for IPv6) and stopped at exit.
set -euo pipefail

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qvtest.XXXXXX")
switch_pid=
cleanup() {
  if [[ -n $switch_pid ]]; then
    kill "$switch_pid" 2>/dev/null || true
    wait "$switch_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# start_switch PROGRAM ARGS...: sets switch_port.
start_switch() {
  local program=$1
  shift
  # The file exists before the switch starts writing it: the loop below may
  # read it first.
  : >"$scratch/switch.out"
  "$program" --mailboxes "$scratch/mail" "$@" >>"$scratch/switch.out" 2>&1 &
  switch_pid=$!
  for _ in $(seq 100); do
    switch_port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$scratch/switch.out")
    [[ -n $switch_port ]] && return 0
    kill -0 "$switch_pid" 2>/dev/null || fail "qvswitch stopped: $(cat "$scratch/switch.out")"
    sleep 0.05
  done
  fail "qvswitch did not tell its port"
}

# settings_for DIR PORT: the sample settings of examples/, pointed at the switch.
settings_for() {
  mkdir -p "$1"
  sed -e "s/^port=7001$/port=$2/" -e "s/^port2=7001$/port2=$2/" "$source_dir/examples/qvbroker.ini" >"$1/qvbroker.ini"
  grep -q "^port=$2$" "$1/qvbroker.ini" || fail "the sample settings have no port=7001 line"
  cp "$source_dir/data/message.cfg" "$1/message.cfg"
}
