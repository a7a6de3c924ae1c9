#!/usr/bin/env bash
# Root running for a user through sudo, with the user's HOME kept (`sudo -E`, or macOS sudo):
# what vantrel makes inside the user's folders (~/.config, ~/.config/vantrel, the database and
# its -wal and -shm files) is the user's, so the user's own later `report` and `scan` work; and
# a database the user made stays the user's after root wrote to it. Both orders, on a real file
# tree, with a real second user (made here when missing, removed again). Needs root.
source "$(dirname "$0")/lib.sh"

if [[ $(id -u) -ne 0 ]] || ! command -v setpriv >/dev/null || ! command -v useradd >/dev/null; then
  echo "SKIP needs root, setpriv and useradd"
  finish
  exit
fi

NAME=vantrel-e2e-user
MADE_USER=no
ROOT_PID=
cleanup() {
  [[ -n $ROOT_PID ]] && kill "$ROOT_PID" 2>/dev/null && wait "$ROOT_PID" 2>/dev/null
  [[ $MADE_USER == yes ]] && userdel "$NAME" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
if ! id "$NAME" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$NAME"
  MADE_USER=yes
fi
U=$(id -u "$NAME")
G=$(id -g "$NAME")
chmod 0755 "$WORK"
two_syns_pcap "$WORK/good.pcap"
chmod 0644 "$WORK/good.pcap"

# The default database of a home, by the same rule vantrel follows; root reads the installed
# service's database when one exists, so then the path is given.
db_args() {
  if [[ -e /var/lib/vantrel/vantrel.db ]]; then
    printf '%s\n' --db "$1/.config/vantrel/vantrel.db"
  fi
}

# as_root HOME ARGS...: vantrel as sudo runs it for the user, HOME kept.
as_root() {
  local home=$1
  shift
  env -u XDG_CONFIG_HOME HOME="$home" SUDO_UID="$U" SUDO_GID="$G" SUDO_USER="$NAME" \
    "$VANTREL" $(db_args "$home") "$@"
}
# as_user HOME ARGS...: vantrel as the user.
as_user() {
  local home=$1
  shift
  env -u XDG_CONFIG_HOME HOME="$home" \
    setpriv --reuid="$U" --regid="$G" --clear-groups -- "$VANTREL" $(db_args "$home") "$@"
}

# owners HOME: "path mode owner" of the folders and the database under HOME, then every file
# there (-wal and -shm included, when a writer left them) that is not the user's 0600 or 0700.
owners() {
  (cd "$1" && find .config ! -name '*-wal' ! -name '*-shm' -printf '%p %m %u\n' | sort)
  (cd "$1" && find .config -name '*-wal' -o -name '*-shm' | while read -r f; do
    [[ $(stat -c '%a %U' "$f") == "600 $NAME" ]] || stat -c '%n %a %U' "$f"
  done)
}

# user_runs NAME HOME: the user's own report and scan work on what is there.
user_runs() {
  set +e
  as_user "$2" report >"$WORK/out" 2>"$WORK/err"
  local rc=$?
  set -e
  check "$1: the user's report" "0 1" "$rc $(grep -c '192.0.2.10  443' "$WORK/out")"
  check "$1: the user's report, no error" "" "$(cat "$WORK/err")"
  set +e
  as_user "$2" scan >"$WORK/out" 2>"$WORK/err"
  rc=$?
  set -e
  check "$1: the user's scan" "0" "$rc"
  check "$1: the user's scan, only its note" "" "$(grep -v '^note: limited visibility' "$WORK/err" || true)"
}

# root_writer_files NAME HOME: while a root `watch` holds the database open (its -wal and -shm
# files exist then), they are the user's too.
root_writer_files() {
  local db="$2/.config/vantrel/vantrel.db"
  # Started directly (not through a function), so that $! is vantrel itself.
  # A replay ends with its file: this one is a pipe whose write end the script holds open
  # until the writer is stopped.
  rm -f "$WORK/feed.fifo"
  mkfifo "$WORK/feed.fifo"
  env -u XDG_CONFIG_HOME HOME="$2" SUDO_UID="$U" SUDO_GID="$G" SUDO_USER="$NAME" \
    "$VANTREL" $(db_args "$2") watch --interval 1h --pcap "$WORK/feed.fifo" \
    >"$WORK/watch.out" 2>"$WORK/watch.err" &
  ROOT_PID=$!
  exec {FEED}<>"$WORK/feed.fifo"  # read and write: opens without waiting for watch
  cat "$WORK/good.pcap" >&"$FEED"
  for _ in $(seq 100); do
    [[ -e $db-wal && -e $db-shm ]] && break
    sleep 0.1
  done
  check "$1: -wal and -shm while root writes" \
    "600 $NAME"$'\n'"600 $NAME" "$(stat -c '%a %U' "$db-wal" "$db-shm" 2>&1)"
  kill -TERM "$ROOT_PID"
  wait "$ROOT_PID" || true
  ROOT_PID=
  exec {FEED}>&-
  check "$1: root's watch ended cleanly" "" "$(grep -v '^$\|^stopped\.$\|^watching every' "$WORK/watch.err" || true)"
}

WANT_TREE=".config 700 $NAME
.config/vantrel 700 $NAME
.config/vantrel/vantrel.db 600 $NAME"

# --- root first, then the user ----------------------------------------------------------------
HOME_A="$WORK/home-a"
mkdir "$HOME_A"
chown "$U:$G" "$HOME_A"
set +e
as_root "$HOME_A" capture --pcap "$WORK/good.pcap" >"$WORK/out" 2>"$WORK/err"
RC=$?
set -e
check "root first: capture" "0 " "$RC $(cat "$WORK/err")"
check "root first: the tree is the user's" "$WANT_TREE" "$(owners "$HOME_A")"
root_writer_files "root first" "$HOME_A"
check "root first: after root's writer" "$WANT_TREE" "$(owners "$HOME_A")"
user_runs "root first" "$HOME_A"

# --- the user first, then root ----------------------------------------------------------------
HOME_B="$WORK/home-b"
mkdir "$HOME_B"
chown "$U:$G" "$HOME_B"
set +e
as_user "$HOME_B" capture --pcap "$WORK/good.pcap" >"$WORK/out" 2>"$WORK/err"
RC=$?
set -e
check "user first: capture" "0 " "$RC $(cat "$WORK/err")"
check "user first: the tree is the user's" "$WANT_TREE" "$(owners "$HOME_B")"
root_writer_files "user first" "$HOME_B"
set +e
as_root "$HOME_B" capture --pcap "$WORK/good.pcap" >"$WORK/out" 2>"$WORK/err"
RC=$?
set -e
check "user first: root's capture" "0 " "$RC $(cat "$WORK/err")"
check "user first: still the user's" "$WANT_TREE" "$(owners "$HOME_B")"
user_runs "user first" "$HOME_B"

# --- root without sudo keeps what it makes ----------------------------------------------------
HOME_C="$WORK/home-c"
mkdir "$HOME_C"
chown "$U:$G" "$HOME_C"
env -u SUDO_UID -u SUDO_GID -u XDG_CONFIG_HOME HOME="$HOME_C" "$VANTREL" $(db_args "$HOME_C") \
  capture --pcap "$WORK/good.pcap" >/dev/null
check "plain root: its own files" ".config 700 root
.config/vantrel 700 root
.config/vantrel/vantrel.db 600 root" "$(owners "$HOME_C")"

finish
