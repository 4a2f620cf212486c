#!/usr/bin/env bash
# The demo: builds qvswitch and qvcli, starts the switch on 127.0.0.1 with a
# temporary mailbox directory and two users, and has one user send a message
# and a file that the other fetches. Cleans up after itself; exits non-zero
# when any step fails. Needs cmake, a C++20 compiler, zlib and OpenSSL (see
# README).
#   tools/demo.sh          plain TCP
#   tools/demo.sh --tls    the switch speaks TLS with a certificate made for
#                          the run (the openssl command), the users verify it
set -euo pipefail

tls=
case "${1:-}" in
  "") ;;
  --tls) tls=1 ;;
  *) echo "usage: tools/demo.sh [--tls]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/demo"
work=$(mktemp -d "${TMPDIR:-/tmp}/qvdemo.XXXXXX")
switch_pid=

cleanup() {
  if [[ -n $switch_pid ]] && kill -0 "$switch_pid" 2>/dev/null; then
    kill "$switch_pid"
    wait "$switch_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "demo FAILED at line $LINENO" >&2' ERR

step() { printf '\n== %s\n' "$*"; }
# Shows a command as the user would type it, then runs it.
show() {
  local shown= arg
  for arg in "$@"; do
    arg=${arg//$build\//}
    arg=${arg//$work\//}
    [[ $arg == *" "* ]] && arg="'$arg'"
    shown+=" $arg"
  done
  printf '$%s\n' "$shown" >&2
  "$@"
}

step "Building qvswitch and qvcli (Release, into build/demo)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >"$work/build.log" 2>&1 \
  && cmake --build "$build" --target qvswitch qvcli -j 2 >>"$work/build.log" 2>&1 \
  || { cat "$work/build.log" >&2; exit 1; }
echo "built $build/qvswitch and $build/qvcli"
qvswitch="$build/qvswitch"
qvcli="$build/qvcli"

switch_tls=()
if [[ -n $tls ]]; then
  step "Making a CA and the switch's certificate for localhost and 127.0.0.1 (docs/tls.md)"
  mkdir -p "$work/tls"
  cd "$work/tls"
  key_options="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >switch.ext
  for command in \
    "openssl req -x509 $key_options -keyout ca.key -out ca.pem -days 1 -subj /CN=demo-CA" \
    "openssl req $key_options -keyout switch.key -out switch.csr -subj /CN=localhost" \
    "openssl x509 -req -in switch.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile switch.ext -out switch.pem"; do
    printf '$ %s\n' "$command"
    $command >>"$work/tls/openssl.log" 2>&1 || { cat "$work/tls/openssl.log" >&2; exit 1; }
  done
  cd "$root"
  switch_tls=(--tls-cert "$work/tls/switch.pem" --tls-key "$work/tls/switch.key")
fi

step "Starting qvswitch on 127.0.0.1 with users ALICE001 and BOB00001 (ids have 8 characters)${tls:+, over TLS}"
cd "$work"
# The file exists before the switch writes it: the loop below may read it first.
: >"$work/switch.out"
"$qvswitch" --mailboxes "$work/mail" --user ALICE001=wonder1 --user BOB00001=builder2 --port 0 "${switch_tls[@]}" \
  >>"$work/switch.out" 2>&1 &
switch_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$work/switch.out")
  [[ -n $port ]] && break
  kill -0 "$switch_pid" 2>/dev/null || { cat "$work/switch.out" >&2; exit 1; }
  sleep 0.05
done
[[ -n $port ]] || { echo "qvswitch did not start" >&2; exit 1; }
echo "qvswitch (pid $switch_pid) listens on 127.0.0.1:$port, mailboxes in $work/mail"

step "Writing the settings of each user (qvbroker.ini and message.cfg)"
show "$qvcli" init --dir "$work/alice" --source ALICE001 --password wonder1 --port "$port"
show "$qvcli" init --dir "$work/bob" --source BOB00001 --password builder2 --port "$port"
if [[ -n $tls ]]; then
  # The first line of a key wins: the TLS lines go right under [IP].
  for user in alice bob; do
    sed -i "/^\[IP\]/a tls=y\ntlscafile=$work/tls/ca.pem" "$work/$user/qvbroker.ini"
  done
  echo "TLS on in each [IP] section, the switch's certificate checked against the demo CA:"
  printf '$ openssl s_client -connect 127.0.0.1:%s -CAfile tls/ca.pem -verify_ip 127.0.0.1 -verify_return_error -brief\n' "$port"
  openssl s_client -connect "127.0.0.1:$port" -CAfile "$work/tls/ca.pem" -verify_ip 127.0.0.1 \
    -verify_return_error -brief </dev/null 2>&1 | grep -E '^(Protocol version|Verification):' | sed 's/^/  /'
fi
grep -E '^(connectiontype|sourceid|address|port)=' "$work/alice/qvbroker.ini" | head -4 | sed 's/^/  alice: /'
[[ -z $tls ]] || grep -E '^tls(cafile)?=' "$work/alice/qvbroker.ini" | head -2 | sed 's/^/  alice: /'

step "ALICE sends a message and a file to BOB"
message="Hello BOB, this is ALICE at $(date -u '+%H:%M:%S')."
head -c 300000 /dev/urandom >"$work/payload.bin"
show "$qvcli" --dir "$work/alice" send --message "$message" --mailbox BOB00001 --subject greeting
show "$qvcli" --dir "$work/alice" send "$work/payload.bin" --mailbox BOB00001 --encrypt

step "BOB looks at his inbox and the status of his connection"
show "$qvcli" --dir "$work/bob" inbox
show "$qvcli" --dir "$work/bob" status

step "BOB fetches what waits for him"
show "$qvcli" --dir "$work/bob" fetch "$work/received" | tee "$work/fetched.txt"
[[ $(wc -l <"$work/fetched.txt") -eq 2 ]] || { echo "expected two documents" >&2; exit 1; }

step "What arrived is what was sent"
cmp "$work/payload.bin" "$work/received/payload.bin"
sha256sum "$work/payload.bin" "$work/received/payload.bin" | sed "s|$work/||"
received_message=$(cat "$(grep -v 'payload.bin$' "$work/fetched.txt")")
printf 'sent:     %s\nreceived: %s\n' "$message" "$received_message"
[[ $received_message == "$message" ]] || { echo "the message differs" >&2; exit 1; }
show "$qvcli" --dir "$work/bob" inbox

step "Stopping qvswitch"
kill "$switch_pid"
wait "$switch_pid" || true
switch_pid=
echo "demo passed: the message and the file arrived identical${tls:+, over TLS}"
