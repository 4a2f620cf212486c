#!/usr/bin/env bash
# The example host of examples/ against qvswitch, with the sample settings:
# example_test.sh SOURCE_DIR HOST_PROGRAM QVSWITCH_PROGRAM
source_dir=$1
host=$2
qvswitch=$3
source "$source_dir/tests/scripts/switch_helpers.sh"

start_switch "$qvswitch" --user SRC00001=secret
settings_for "$scratch/qvdir" "$switch_port"
cd "$scratch"
out=$(QVDIR="$scratch/qvdir" "$host" "from the example") || fail "the example host failed: $out"
echo "$out"
grep -q '^stored as document [0-9]*$' <<<"$out" || fail "no document stored"
grep -q '^fetched document [0-9]*: from the example$' <<<"$out" || fail "the message did not come back"
# The close acknowledged the fetch: nothing is left in the mailbox.
[[ -z $(find "$scratch/mail/SRC00001" -name '*.doc') ]] || fail "the fetched document is still in the mailbox"
echo "example host: passed"
