#!/usr/bin/env bash
# The command tree as a user meets it: help, failures, version, the database path.
source "$(dirname "$0")/lib.sh"

run
check "no command: exit" 0 "$RC"
check "no command: help first line" "Per-application network inventory: apps → processes → domains → port/protocol" "$(head -n1 <<<"$OUT")"

for args in "nosuch" "version --nosuch" "--db" "--nosuch version"; do
  # shellcheck disable=SC2086
  run $args
  check "$args: exit" 1 "$RC"
  check "$args: one line" 1 "$(wc -l <"$WORK/err")"
  check "$args: prefix" "vantrel: " "${ERR:0:9}"
  check "$args: no stdout" "" "$OUT"
done
run nosuch
check "unknown command message" 'vantrel: unknown command "nosuch" for "vantrel"' "$ERR"

HOME="$WORK/home" XDG_CONFIG_HOME= run version
check "version: exit" 0 "$RC"
check "version: lines" 5 "$(wc -l <"$WORK/out")"
check "version: db line" "  db:        $WORK/home/.config/vantrel/vantrel.db" "$(sed -n 5p "$WORK/out")"
check "version: folder made" yes "$([[ -d $WORK/home/.config/vantrel ]] && echo yes || echo no)"
check "version: values at column 14" "" "$(sed -n '2,5p' "$WORK/out" | cut -c14 | tr -d -c ' ')"

HOME= XDG_CONFIG_HOME= run version
check "version without HOME: exit" 0 "$RC"
check "version without HOME: no db line" 4 "$(wc -l <"$WORK/out")"

finish
