#!/bin/bash
# qvcli.exe under Wine, against the machine's own qvswitch: two users set up
# by `qvcli init`, a message and a file sent from one to the other, fetched
# back identical, the inbox then empty; a failure exits 1 with the library's
# text. What qvcli prints travels through Wine's console layer, so line ends
# may carry a carriage return: it is dropped before comparing.
#
#   qvcli_test.sh WINE_RUN QVCLI_EXE SWITCH_DIR WORK_DIR
set -euo pipefail
wine_run=$1
qvcli=$2
switch_dir=$3
work=$4

# Wine shows the machine's root as drive Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
out=""
err=""
status=0
# qvcli as USER (settings in WORK/USER), in WORK; sets out, err and status.
as() {
  local user=$1
  shift
  status=0
  (cd "$work" && "$wine_run" "$qvcli" --dir "$(winpath "$work/$user")" "$@") >"$work/out" 2>"$work/err" || status=$?
  out=$(tr -d '\r' <"$work/out")
  err=$(tr -d '\r' <"$work/err")
}

rm -rf "$work"
mkdir -p "$work"
port=$(cat "$switch_dir/port")

for user in WINCLI01 WINCLI02; do
  as "$user" init --source "$user" --password clipass --port "$port"
  [[ $status -eq 0 && -z "$out$err" ]] || fail "init $user: status $status: $out $err"
  grep -q "^port=$port" "$work/$user/qvbroker.ini" || fail "init $user wrote no port"
  cmp -s "$work/$user/message.cfg" "$switch_dir/message.cfg" || fail "init $user wrote another catalogue"
done

message="hello from Wine"
head -c 20000 /dev/urandom >"$work/report.bin"
as WINCLI01 send --message "$message" --mailbox WINCLI02
[[ $status -eq 0 && -z "$out$err" ]] || fail "send --message: status $status: $out $err"
as WINCLI01 send report.bin --mailbox WINCLI02 --encrypt
[[ $status -eq 0 && -z "$out$err" ]] || fail "send report.bin: status $status: $out $err"

as WINCLI02 inbox
[[ $status -eq 0 && $out == *"2 documents waiting"* ]] || fail "inbox: status $status: $out $err"

as WINCLI02 fetch received
[[ $status -eq 0 && -z "$err" ]] || fail "fetch: status $status: $out $err"
cmp -s "$work/received/report.bin" "$work/report.bin" || fail "report.bin did not arrive identical"
messages=0
for f in "$work/received"/*; do
  name=$(basename "$f")
  [[ $out == *"$name"* ]] || fail "fetch did not print $name: $out"
  if [[ $name != report.bin ]]; then
    [[ $(cat "$f") == "$message" ]] || fail "the message arrived as '$(cat "$f")'"
    messages=$((messages + 1))
  fi
done
[[ $messages -eq 1 ]] || fail "$messages messages fetched"

as WINCLI02 fetch received
[[ $status -eq 0 && -z "$out$err" ]] || fail "second fetch: status $status: $out $err"

as WINCLI01 send no_such_file --mailbox WINCLI02
[[ $status -eq 1 && $err == *"API ERROR The file to be sent cannot be opened"* ]] ||
  fail "missing file: status $status: $err"
echo "qvcli.exe: init, send, inbox, fetch and a failure under Wine"
