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

# A word no command takes is refused before anything runs; the reading commands take words as
# application names, and refuse one that names none.
for cmd in version scan capture watch serve install push "fleet init"; do
  # shellcheck disable=SC2086
  run $cmd extra
  check "$cmd extra: refused" "1 vantrel: unexpected argument \"extra\" for \"vantrel $cmd\"" "$RC $ERR"
done
new_db "$WORK/words.db"
for cmd in report export open; do
  run --db "$WORK/words.db" $cmd extra
  check "$cmd extra: no such application" '1 vantrel: no application "extra" in the inventory' "$RC $ERR"
done

HOME="$WORK/home" XDG_CONFIG_HOME= run version
check "version: exit" 0 "$RC"
check "version: lines" 5 "$(wc -l <"$WORK/out")"
check "version: db line" "  db:        $WORK/home/.config/vantrel/vantrel.db" "$(sed -n 5p "$WORK/out")"
# Naming the default database creates nothing.
check "version: nothing made" no "$([[ -e $WORK/home ]] && echo yes || echo no)"
check "version: values at column 14" "" "$(sed -n '2,5p' "$WORK/out" | cut -c14 | tr -d -c ' ')"

HOME= XDG_CONFIG_HOME= run version
check "version without HOME: exit" 0 "$RC"
check "version without HOME: no db line" 4 "$(wc -l <"$WORK/out")"

# On a terminal, capture keeps one status line up to date (packets, flows, answers) and erases it
# before its output; a capture in a network namespace of its own sees only its own loopback.
if [[ $(id -u) -eq 0 ]] && command -v script >/dev/null; then
  NS="vtcli$$"
  ip netns add "$NS"
  ip -n "$NS" link set lo up
  ip netns exec "$NS" script -qec "'$VANTREL' --db '$WORK/status.db' capture --for 2s" /dev/null \
    >"$WORK/tty" 2>&1 </dev/null || true
  ip netns del "$NS"
  check "capture status line" yes "$(LC_ALL=C grep -qaE $'\r[0-9]+s elapsed, [0-9]+s left \xc2\xb7 [0-9]+ packet\\(s\\) \xc2\xb7 [0-9]+ flow\\(s\\) \xc2\xb7 [0-9]+ DNS answer\\(s\\)' "$WORK/tty" && echo yes || { cat -v "$WORK/tty" >&2; echo no; })"
  check "capture status line erased" yes "$(grep -qa $'\r\e\\[K' "$WORK/tty" && echo yes || echo no)"
fi

# A new database and the folders made for it are the owner's only, whatever the umask.
for mask in 000 077; do
  (umask "$mask" && new_db "$WORK/umask-$mask/a/v.db")
  check "umask $mask: folders 0700, file 0600" "700 700 600" \
    "$(cd "$WORK" && stat -c %a "umask-$mask" "umask-$mask/a" "umask-$mask/a/v.db" | xargs)"
done

finish
