#!/usr/bin/env bash
# The handle API's examples against qvswitch, with settings given in code:
# the threaded C host (four clients at once) and the Python ctypes host (two).
# handle_examples_test.sh SOURCE_DIR THREADED_HOST LIBRARY QVSWITCH_PROGRAM
source_dir=$1
host=$2
library=$3
qvswitch=$4
source "$source_dir/tests/scripts/switch_helpers.sh"

users=(SRC00001=secret SRC00002=secret2 SRC00003=secret3 SRC00004=secret4)
args=()
for u in "${users[@]}"; do args+=(--user "$u"); done
start_switch "$qvswitch" "${args[@]}"
mkdir -p "$scratch/qvdir"
cp "$source_dir/data/message.cfg" "$scratch/qvdir/"
cd "$scratch"
export QVDIR="$scratch/qvdir"

out=$("$host" 127.0.0.1 "$switch_port" "${users[@]}") || fail "the threaded host failed: $out"
echo "$out"
for u in "${users[@]}"; do
  grep -q "^${u%%=*}: ok (" <<<"$out" || fail "${u%%=*} did not get its message back"
done
[[ -z $(find "$scratch/mail" -name '*.doc') ]] || fail "a fetched document is still at the switch"

# Python loads the library itself: a sanitizer's runtime would have to come
# first, so a sanitized build runs the C host only. (ldd's output is read
# whole: grep -q ending the pipe early would fail it under pipefail.)
if ! command -v python3 >/dev/null; then
  echo "python3 not found: the ctypes host is not run"
elif grep -q -e libasan -e libtsan -e libubsan <<<"$(ldd "$library")"; then
  echo "sanitized library: the ctypes host is not run"
else
  out=$(QVAPI32A_LIBRARY="$library" python3 "$source_dir/examples/two_clients.py" 127.0.0.1 "$switch_port" \
    SRC00001=secret SRC00002=secret2) || fail "the ctypes host failed: $out"
  echo "$out"
  grep -q "^progress reached 100% for clients \[1, 2\]$" <<<"$out" || fail "no progress to 100% for both"
  grep -q "^SRC00001: result -1, switch status 5: REMOTE ERROR" <<<"$out" || fail "the switch's status was not apart"
  grep -q "^SRC00002: SUCCESS$" <<<"$out" || fail "the other client's error was not its own"
  grep -q "^SRC00002: fetched 25 bytes: from SRC00001 to SRC00002$" <<<"$out" || fail "the document did not arrive"
fi
echo "handle API examples: passed"
