#!/usr/bin/env bash
# `vantrel top` in a terminal (tmux) against traffic between two namespaces of its own: an
# iperf3 transfer at 40 Mbit/s is the first line, its rate within 10% of the transfer's; a
# slower HTTP download (1 MB/s) shows under its server's name and flashes when it appears;
# keys sort and filter; an unprivileged user's program named to drive the terminal is shown
# escaped; the plain lines when the output is no terminal carry the same rate; and the
# terminal is as it was (main screen, cursor shown, the same stty modes) after q, SIGTERM and
# Ctrl-C (Ctrl-Z and Ctrl-\ do nothing there). Also the refusals: no root, a bad --sort.
# top, the terminal's shell and the clients run in a cgroup of the test's own, whose sockets
# alone top counts (VANTREL_CAPTURE_CGROUP=self): other tests may run at the same time.
# Needs root, ip, tmux, iperf3, curl, python3, setpriv. Addresses 192.0.2.0/24 only;
# everything is removed on exit.
source "$(dirname "$0")/lib.sh"

needs_root ip tmux iperf3 curl python3 setpriv

# Refusals, before anything is loaded.
set +e
ERR=$(setpriv --reuid nobody --regid nogroup --clear-groups "$VANTREL" top 2>&1 >/dev/null)
RC=$?
set -e
check "no root: exit 1" 1 "$RC"
check "no root: one line" \
  "vantrel: top requires root to count each connection's traffic — re-run with sudo" "$ERR"
run top --sort speed
check "a bad order: exit 1" 1 "$RC"
check "a bad order: one line" "vantrel: --sort: speed not in {rate,connections,name}" "$ERR"

CGROOT=$(awk '{ for (i = 7; i < NF; i++) if ($i == "-") { if ($(i + 1) == "cgroup2") print $5; break } }' \
  /proc/self/mountinfo | head -1)
[[ -n "$CGROOT" ]] || { echo "SKIP: no cgroup v2"; exit 0; }
CG="$CGROOT/vtg-top-$$"
TMUX_SOCKET="vtg-top-$$"
HOME_CG="$CGROOT$(awk -F: '$1 == "0" { print $3 }' /proc/self/cgroup)"

cleanup() {
  tmux -L "$TMUX_SOCKET" kill-server 2>/dev/null || true
  stop_pids
  local pid
  if [[ -d "$CG" ]]; then
    for _ in 1 2 3; do
      while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$CG/cgroup.procs"
      sleep 0.2
    done
    while read -r pid; do echo "$pid" >"$HOME_CG/cgroup.procs" 2>/dev/null || true; done <"$CG/cgroup.procs"
    rmdir "$CG" 2>/dev/null || true
  fi
  netns_down
  rm -rf "/tmp/vtg-top-$$-bin"
  [[ -n "${KEEP:-}" ]] || rm -rf "$WORK"
}
trap cleanup EXIT
mkdir "$CG"

netns_up "vtg$$"
ip netns exec "$SERVER" iperf3 -s -p 5201 >"$WORK/iperf3-server.out" 2>&1 &
PIDS+=($!)
# A download the server paces at 1 MB/s (100 kB every 0.1 s).
paced_http 100000 600

# in_cg CMD...: CMD in the test's cgroup (joined before `ip netns exec`, which mounts a /sys
# of its own).
in_cg() { sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$CG" "$@"; }
t() { tmux -L "$TMUX_SOCKET" "$@"; }
# wait_for WHAT CMD...: runs CMD every 0.1 s until it succeeds, for at most 15 s.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 150); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for $what" >&2
  t capture-pane -p -e >&2 || true
  return 1
}
screen() { t capture-pane -p; }
showing() { screen | grep -q -- "$1"; }
showing_text() { screen | grep -qF -- "$1"; }
at_prompt() { [[ "$(t display -p '#{pane_current_command}')" == bash ]]; }
# The lines of the table, after the title and the column heads.
rows() { screen | sed -n '3,$p' | sed '/^ *$/d'; }
# start_top: vantrel top in the terminal, in the client namespace, until its title shows.
start_top() {
  t send-keys "VANTREL_CAPTURE_CGROUP=self ip netns exec $CLIENT $VANTREL top" Enter
  wait_for "top's title" showing "vantrel top —"
}
TOP_RE='^vantrel top — [0-9]+ application'
# restored CASE: top has ended and the terminal is as it was before.
restored() {
  wait_for "the prompt after $1" at_prompt
  check "$1: main screen" 0 "$(t display -p '#{alternate_on}')"
  check "$1: cursor shown" 1 "$(t display -p '#{cursor_flag}')"
  t send-keys "echo \$? >$WORK/rc.$1; stty -g >$WORK/stty.$1" Enter
  wait_for "stty after $1" test -s "$WORK/stty.$1"
  check "$1: exit status" 0 "$(cat "$WORK/rc.$1")"
  check "$1: stty modes" "$(cat "$WORK/stty.before")" "$(cat "$WORK/stty.$1")"
  check "$1: title gone" 0 "$(screen | grep -cE "$TOP_RE" || true)"
  check "$1: nothing printed" "" "$(screen | grep -E 'vantrel:|Sanitizer|runtime error' || true)"
}
# within_10pct RATE: a rate shown as "4.8M/s" (MiB) is 40 Mbit/s (4.77 MiB/s) within 10%.
within_10pct() {
  [[ "$1" == *M/s ]] && awk -v r="${1%M/s}" 'BEGIN { t = 5e6 / 1048576; exit !(r >= 0.9 * t && r <= 1.1 * t) }'
}

in_cg tmux -L "$TMUX_SOCKET" -f /dev/null new-session -d -x 120 -y 30 "bash --norc --noprofile"
t set-option -g status off
wait_for "the shell" at_prompt
t send-keys "stty -g >$WORK/stty.before" Enter
wait_for "stty" test -s "$WORK/stty.before"
t send-keys "clear" Enter

# ---- q, with traffic ----------------------------------------------------------------------
start_top
check "alternate screen while it runs" 1 "$(t display -p '#{alternate_on}')"
check "cursor hidden while it runs" 0 "$(t display -p '#{cursor_flag}')"
in_cg ip netns exec "$CLIENT" iperf3 -c 192.0.2.2 -p 5201 -b 40M -t 25 >"$WORK/iperf3.out" 2>&1 &
PIDS+=($!)
# The same transfer as plain lines, from a second top running beside the first.
VANTREL_CAPTURE_CGROUP=self sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$CG" \
  ip netns exec "$CLIENT" "$VANTREL" top >"$WORK/plain.out" 2>"$WORK/plain.err" &
PLAIN=$!
PIDS+=($PLAIN)
sleep 3
in_cg ip netns exec "$CLIENT" curl -s -o /dev/null --resolve files.example:8080:192.0.2.2 \
  http://files.example:8080/paced &
PIDS+=($!)
# A new destination: its row is highlighted (reverse video) while it is new.
flashed() { t capture-pane -p -e | grep -F 'files.example' | grep -qE $'\e\\[([0-9]+;)*7m'; }
wait_for "the download's row" showing "files.example"
check "a new destination flashes" 0 "$(flashed && echo 0 || echo 1)"
sleep 4
check "the highlight ends" 1 "$(flashed && echo 0 || echo 1)"
for sample in 1 2 3; do
  SHOWN=$(rows)
  read -r app rate _ <<<"$(head -1 <<<"$SHOWN")"
  [[ "$app" == iperf3 ]] || printf 'sample %s:\n%s\n' "$sample" "$SHOWN" >&2
  check "sample $sample: the transfer is first" iperf3 "$app"
  check "sample $sample: its rate is 40 Mbit/s within 10% (shown $rate)" 0 \
    "$(within_10pct "$rate" && echo 0 || echo 1)"
  sleep 1
done
check "the transfer's destination is its address" "192.0.2.2" "$(rows | awk '$1 == "iperf3" { print $NF }')"
check "the download's destination is its name" "files.example" "$(rows | awk '$1 == "curl" { print $NF }')"
check "the download is second" curl "$(rows | sed -n 2p | awk '{ print $1 }')"

t send-keys n
wait_for "sort by name" showing "sort: name"
check "by name: curl first" curl "$(rows | head -1 | awk '{ print $1 }')"
t send-keys / i p e r
wait_for "the filter typed" showing "filter: iper"
t send-keys Enter
check "filtered: one line" "iperf3" "$(rows | awk '{ print $1 }')"
t send-keys Escape
wait_for "the filter dropped" sh -c "! tmux -L $TMUX_SOCKET capture-pane -p | grep -q 'filter:'"
t send-keys r
wait_for "sort by rate" showing "sort: rate"

# An unprivileged user's program whose name would clear the screen and set the window title:
# shown escaped, the screen left as top draws it.
HOSTILE_DIR="/tmp/vtg-top-$$-bin"
mkdir -m 755 "$HOSTILE_DIR"
HOSTILE="$HOSTILE_DIR/"$'\e[2J\e]0;pwned\a'"evil"
cp "$(command -v curl)" "$HOSTILE"
chmod 755 "$HOSTILE"
in_cg ip netns exec "$CLIENT" setpriv --reuid nobody --regid nogroup --clear-groups \
  "$HOSTILE" -s -o /dev/null http://192.0.2.2:8080/paced &
PIDS+=($!)
wait_for "the hostile name, escaped" showing_text '\x1b[2J\x1b]0;pwned\a'
check "a hostile name: the title stays" 1 "$(screen | head -1 | grep -cE "$TOP_RE" || true)"
check "a hostile name: the window title stays" "$(t display -p '#{pane_title}' | grep -c pwned || true)" 0
t send-keys q
restored q

# The plain lines: a head, then lines whose rates for the transfer are its rate within 10%.
kill -TERM "$PLAIN"
wait "$PLAIN" || true
check "plain: the head line" $'time\tapplication\tout_bytes_per_s\tin_bytes_per_s\tconnections\tbusiest' \
  "$(head -1 "$WORK/plain.out")"
check "plain: nothing on stderr" "" "$(cat "$WORK/plain.err")"
# The seconds of the full transfer (not its first or last).
check "plain: its rates are 40 Mbit/s within 10%" "" \
  "$(awk -F'\t' '$2 == "iperf3" && $6 == "192.0.2.2" { n++; r[n] = $3 }
     END { for (i = 3; i <= n - 2 && i <= 12; i++) if (r[i] < 4500000 || r[i] > 5500000) print "second " i ": " r[i];
           if (n < 8) print "only " n " lines" }' "$WORK/plain.out")"

# ---- SIGTERM and Ctrl-C -------------------------------------------------------------------
start_top
kill -TERM "$(pgrep -P "$(t display -p '#{pane_pid}')")"
restored sigterm
start_top
# Ctrl-Z and Ctrl-\ would leave the terminal taken: they do nothing while top runs.
t send-keys C-z 'C-\'
sleep 0.5
check "Ctrl-Z and Ctrl-\\: top goes on" "no" "$(at_prompt && echo yes || echo no)"
t send-keys C-c
restored ctrl-c

finish
