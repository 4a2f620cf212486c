#!/usr/bin/env bash
# The library keeps its state in its own Client (src/api). Every other object
# of the core library at namespace scope (or a function's static) is
# constant. This lists the objects the linker puts in writable data (.data,
# .bss, and the per-thread .tdata, .tbss; not the relocated read-only
# .data.rel.ro) and fails on any but the holder of that Client.
#   one_owner_test.sh OBJDUMP LIBQVCORE_A
set -u
objdump=$1
archive=$2
mutable=$("$objdump" -t -C "$archive" |
  awk '(/ O / || /[ \t]\.t(bss|data)/) && ($0 ~ /[ \t]\.t?bss/ || $0 ~ /[ \t]\.t?data/) && $0 !~ /\.rel\.ro/' |
  sed -E 's/.*[0-9a-f]{8,} +//; s/^\.hidden +//' |
  grep -v -e 'guard variable' -e '^DW\.ref\.' -e '^__' -e '^\.L' | sort -u)
echo "writable objects of the core library:"
echo "$mutable"
others=$(echo "$mutable" | grep -v -x -e '(anonymous namespace)::the_client' -e '' || true)
if [[ -n $others ]]; then
  echo "FAIL: mutable state outside the Client:"
  echo "$others"
  exit 1
fi
