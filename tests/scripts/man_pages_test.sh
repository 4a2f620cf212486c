#!/usr/bin/env bash
# The man pages say what --help says: for each tool the set of option names
# in its help (and, where it has commands, in each command's help, and the
# set of commands) equals the set its page shows; the library's page has a
# section for every export of qvapi.h and for nothing else.
#   man_pages_test.sh SOURCE_DIR QVCLI QVSWITCH
set -u
src=$1
qvcli=$2
qvswitch=$3
fail=0

# Option names in help text: "-x" or "--name" standing after a blank,
# bracket, parenthesis, comma or bar.
help_options() { grep -oP '(?<![^\s\[(,|])--?[A-Za-z][A-Za-z0-9-]*' | sort -u; }

# Option names in a page: roff writes them with escaped hyphens (\-x,
# \-\-name); font changes are dropped first.
page_options() {
  perl -pe 's/\\f[BIRP]//g; s/\\f\(..//g' |
    grep -oP '(?<![^\s\[(,|"])(\\-){1,2}[A-Za-z][A-Za-z0-9]*(\\-[A-Za-z0-9]+)*' | sed 's/\\//g' | sort -u
}

# Commands: the first word of each line of the help's "commands:" list, and
# the tags (.TP then .B NAME) of the page's COMMANDS section.
help_commands() { awk '/^commands:/ {on = 1; next} on && /^$/ {exit} on {print $1}' | sort -u; }
page_commands() {
  awk '/^\.SH / {on = ($2 == "COMMANDS")} on && prev == ".TP" && /^\.B/ {print $2} {prev = $0}' | sort -u
}

compare() {  # what, the expected set, the set in the page[, where the expected set comes from]
  if [ "$2" != "$3" ]; then
    echo "FAIL $1 differ:"
    diff <(echo "$2") <(echo "$3") | sed -n "s/^</  only in ${4:---help}:/p; s/^>/  only in the page:/p"
    fail=1
  else
    echo "ok   $1: $(echo "$2" | tr '\n' ' ')"
  fi
}

check_tool() {  # name, program, page
  local name=$1 program=$2 page=$3
  if [ ! -f "$page" ]; then
    echo "FAIL $page is missing"
    fail=1
    return
  fi
  local help commands
  help=$("$program" --help) || { echo "FAIL $name --help failed"; fail=1; return; }
  commands=$(echo "$help" | help_commands)
  for c in $commands; do
    [ "$c" = help ] && continue
    help+=$'\n'$("$program" "$c" --help) || { echo "FAIL $name $c --help failed"; fail=1; }
  done
  compare "$name options" "$(echo "$help" | help_options)" "$(page_options <"$page")"
  if [ -n "$commands" ]; then
    compare "$name commands" "$commands" "$(page_commands <"$page")"
  fi
}

check_tool qvcli "$qvcli" "$src/man/qvcli.1"
check_tool qvswitch "$qvswitch" "$src/man/qvswitch.1"

# Exports: every function qvapi.h declares with QV_API, and the .SS headings
# of the FUNCTIONS section of the library's page.
exports=$(grep -oP 'QV_API\b.*?\bQV_CALL\s+\Kqv_\w+(?=\()' "$src/include/qvapi.h" |
  sort -u)
documented=$(awk '/^\.SH / {on = ($2 == "FUNCTIONS")} on && /^\.SS / {print $2}' "$src/man/qvapi32a.3" 2>/dev/null |
  sort -u)
compare "qvapi32a(3) exports" "$exports" "$documented" qvapi.h

# The handle API: every function qvclient.h declares is named in a .SS
# heading (one heading per group) of the FUNCTIONS section of qvclient(3).
handle_exports=$(grep -oP 'QV_API\b.*?\bQV_CALL\s+\Kqvc_\w+(?=\()' "$src/include/qvclient.h" | sort -u)
handle_documented=$(awk '/^\.SH / {on = ($2 == "FUNCTIONS")} on && /^\.SS / {print}' "$src/man/qvclient.3" 2>/dev/null |
  grep -oP 'qvc_\w+' | sort -u)
compare "qvclient(3) functions" "$handle_exports" "$handle_documented" qvclient.h

# The title lines of qvcli(1) and qvapi32a(3) name the version qvcli reports.
version=$("$qvcli" --version | awk '{print $2}')
for page in "$src/man/qvcli.1" "$src/man/qvapi32a.3" "$src/man/qvclient.3"; do
  compare "version of $(basename "$page")" "$version" "$(grep -oP '^\.TH .*"qvapi32a \K[0-9.]+(?=")' "$page")" "qvcli --version"
done

exit $fail
