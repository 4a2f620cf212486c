#!/usr/bin/env bash
# Delivery under random kills, on loopback only: senders send documents with
# `qvcli send` and fetchers fetch them with `qvcli fetch` while qvswitch and
# the fetches are killed (SIGKILL) at random. At the end the switch runs
# undisturbed until every inbox is empty, and the test counts:
#   - every send qvcli reported done was fetched (nothing acknowledged lost);
#   - every file fetched holds exactly the bytes of the document of its name
#     (nothing corrupted, nothing made up);
#   - every copy of one document carries the same reference and content (the
#     only duplicates are redeliveries, which the contract allows).
#
# usage: kill_test.sh SOURCE_DIR QVCLI QVSWITCH [SECONDS]
# SECONDS (default 30, or QV_KILL_SECONDS) is how long the kills go on.
source_dir=$1
qvcli=$2
qvswitch=$3
seconds=${4:-${QV_KILL_SECONDS:-30}}
source "$source_dir/tests/scripts/switch_helpers.sh"

senders=3
receivers=2  # mailboxes, each with one fetcher
mail=$scratch/mail
mkdir -p "$mail"
users=()
for r in $(seq 1 $receivers); do users+=(--user "RECV000$r=rpass$r"); done
for s in $(seq 1 $senders); do users+=(--user "SEND000$s=spass$s"); done

# The switch on one port for the whole run: restarts take the same one.
"$qvswitch" --mailboxes "$mail" "${users[@]}" --port 0 --no-log >"$scratch/first.out" 2>&1 &
switch_pid=$!
for _ in $(seq 100); do
  port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$scratch/first.out")
  [[ -n $port ]] && break
  sleep 0.05
done
[[ -n ${port:-} ]] || fail "qvswitch did not tell its port"
start_switch_on_port() {
  for _ in $(seq 100); do
    "$qvswitch" --mailboxes "$mail" "${users[@]}" --port "$port" --no-log >"$scratch/switch.out" 2>&1 &
    switch_pid=$!
    for _ in $(seq 40); do
      grep -q "^port " "$scratch/switch.out" && return 0
      kill -0 "$switch_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$switch_pid" 2>/dev/null || true
    wait "$switch_pid" 2>/dev/null || true
    sleep 0.1  # the port may still be held by the killed one's sockets
  done
  fail "qvswitch did not start again on port $port"
}

for r in $(seq 1 $receivers); do
  "$qvcli" init --dir "$scratch/recv$r" --source "RECV000$r" --password "rpass$r" --port "$port" >/dev/null
  mkdir -p "$scratch/in$r"
done
for s in $(seq 1 $senders); do
  "$qvcli" init --dir "$scratch/send$s" --source "SEND000$s" --password "spass$s" --port "$port" >/dev/null
  mkdir -p "$scratch/out$s"
done

stop_at=$((SECONDS + seconds))

# sender S: documents S-N.txt of random content to the receivers in turn;
# "acked S-N.txt" for each send qvcli reported done.
sender() {
  local s=$1 n=0
  while ((SECONDS < stop_at)); do
    n=$((n + 1))
    local name="s$s-$n.txt" r=$(((n % receivers) + 1))
    head -c $((RANDOM % 3000 + RANDOM % 2 * 70000 + 1)) /dev/urandom >"$scratch/out$s/$name"
    if timeout 20 "$qvcli" --dir "$scratch/send$s" -q send "$scratch/out$s/$name" --mailbox "RECV000$r" \
        >/dev/null 2>>"$scratch/send$s.err"; then
      echo "$name RECV000$r" >>"$scratch/acked$s"
    fi
    echo "$name" >>"$scratch/tried$s"
  done
}

# fetch R: one qvcli fetch -v into in/R, its output kept for the references
# (run in the background, it is the process whose id $! gives).
fetch_once() {
  local r=$1 tag=$2
  exec "$qvcli" --dir "$scratch/recv$r" -v fetch "$scratch/in$r/" \
    >"$scratch/fetch$r.$tag.out" 2>"$scratch/fetch$r.$tag.err"
}

# fetcher R: fetches, each killed at a random moment one time in three.
fetcher() {
  local r=$1 k=0
  while ((SECONDS < stop_at)); do
    k=$((k + 1))
    fetch_once "$r" "$k" &
    local pid=$!
    if ((RANDOM % 3 == 0)); then
      sleep "0.$((RANDOM % 10))"
      kill -KILL "$pid" 2>/dev/null && echo kill >>"$scratch/fetch_kills"
    fi
    wait "$pid" 2>/dev/null || true
    sleep "0.$((RANDOM % 3))"
  done
}

pids=()
for s in $(seq 1 $senders); do
  sender "$s" &
  pids+=($!)
done
for r in $(seq 1 $receivers); do
  fetcher "$r" &
  pids+=($!)
done

switch_kills=0
while ((SECONDS < stop_at)); do
  sleep "$((RANDOM % 3)).$((RANDOM % 10))"
  kill -KILL "$switch_pid" 2>/dev/null || true
  wait "$switch_pid" 2>/dev/null || true
  switch_kills=$((switch_kills + 1))
  sleep "0.$((RANDOM % 5))"
  start_switch_on_port
done
for p in "${pids[@]}"; do wait "$p" || true; done

# Undisturbed: fetch until every inbox is empty.
for r in $(seq 1 $receivers); do
  for k in $(seq 1 200); do
    (fetch_once "$r" "final$k") || fail "a fetch without kills failed: $(cat "$scratch/fetch$r.final$k.err")"
    [[ -s $scratch/fetch$r.final$k.out ]] || break
  done
done
for r in $(seq 1 $receivers); do
  [[ -z $(ls -A "$mail/RECV000$r" 2>/dev/null | grep -v '^\.') ]] || fail "RECV000$r still holds documents"
done

# The counts.
cat "$scratch"/tried* 2>/dev/null | wc -l >"$scratch/n_tried"
acked=0 lost=0 corrupt=0 made_up=0 copies=0 dup_docs=0 dup_bad=0
for s in $(seq 1 $senders); do
  [[ -f $scratch/acked$s ]] || continue
  while read -r name box; do
    acked=$((acked + 1))
    r=${box#RECV000}
    ls "$scratch/in$r/$name" >/dev/null 2>&1 || {
      lost=$((lost + 1))
      echo "lost: $name (acknowledged to SEND000$s)" >&2
    }
  done <"$scratch/acked$s"
done
# Each fetched file against the document of its name; the references of the
# copies from the verbose output (a path, then "  document REF, ..." under it).
for r in $(seq 1 $receivers); do
  for out in "$scratch"/fetch$r.*.out; do
    [[ -f $out ]] || continue
    awk '/^  document [0-9]+/ { if (p != "") { n = split(p, a, "/"); print a[n], $2 + 0 }; p = ""; next } { p = $0 }' \
      "$out" >>"$scratch/refs$r"
  done
  for file in "$scratch/in$r"/*; do
    [[ -f $file ]] || continue
    base=$(basename "$file")
    name=$(sed -E 's/\.[0-9]+$//' <<<"$base")
    [[ $name == "$base" ]] || copies=$((copies + 1))
    s=$(sed -E 's/^s([0-9]+)-.*/\1/' <<<"$name")
    if [[ ! -f $scratch/out$s/$name ]]; then
      made_up=$((made_up + 1))
      echo "made up: $file" >&2
    elif ! cmp -s "$file" "$scratch/out$s/$name"; then
      corrupt=$((corrupt + 1))
      echo "corrupted: $file" >&2
    fi
  done
  # Every copy of one name came with one reference.
  touch "$scratch/refs$r"
  while read -r name nrefs ncopies; do
    ((ncopies > 1)) && dup_docs=$((dup_docs + 1))
    if ((nrefs != 1)); then
      dup_bad=$((dup_bad + 1))
      echo "copies of $name with $nrefs references" >&2
    fi
  done < <(sed -E 's/\.[0-9]+ / /' "$scratch/refs$r" |
    awk '{ copies[$1]++; if (!seen[$1 " " $2]++) refs[$1]++ } END { for (k in refs) print k, refs[k], copies[k] }')
done
fetch_kills=$(cat "$scratch/fetch_kills" 2>/dev/null | wc -l)
echo "kill test: ${seconds}s, qvswitch killed $switch_kills times, qvcli fetch killed $fetch_kills times;" \
  "sends tried $(cat "$scratch/n_tried"), acknowledged $acked; lost $lost, corrupted $corrupt, made up $made_up;" \
  "extra copies $copies of $dup_docs documents, copies with another reference $dup_bad"
((lost == 0 && corrupt == 0 && made_up == 0 && dup_bad == 0)) || fail "the delivery contract broke"
((acked > 0 && switch_kills > 0)) || fail "nothing was exercised"
