#!/usr/bin/env bash
# Bad input, whole program: damaged or unreachable database files, a full disk, malformed flag
# values and durations, broken capture files, unusable listen addresses. Every case must end
# with exit status 1, standard error ending in exactly one "vantrel: " line (after the
# command's own progress lines, if it printed any), nothing on standard output beyond what the
# command prints before it starts, and the existing database unchanged and readable.
# Cases that need root (another user, a tmpfs, a network namespace) are skipped without it.
source "$(dirname "$0")/lib.sh"

LIMIT=20  # seconds; no command here may run longer (serve in particular must not hang)
IS_ROOT=no
[[ $(id -u) -eq 0 ]] && IS_ROOT=yes
SKIPPED=()
HOLDER=
FULL="$WORK/full"

cleanup() {
  [[ -n $HOLDER ]] && kill "$HOLDER" 2>/dev/null && wait "$HOLDER" 2>/dev/null
  mountpoint -q "$FULL" 2>/dev/null && umount "$FULL"
  chmod -R u+rwX "$WORK" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# Other users must reach the files of the cases that run as nobody.
chmod 0755 "$WORK"
V=("$VANTREL")
# Root reads and writes anything, so permission cases run as nobody there; other users meet
# the permissions themselves.
if [[ $IS_ROOT == yes ]]; then
  AS_USER=(setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$VANTREL")
else
  AS_USER=("$VANTREL")
fi

fingerprint() { sha256sum <"$1" | cut -d' ' -f1; }
# The database as a reader sees it: its integrity and the number of rows of each table.
health() {
  sqlite3 "$1" "PRAGMA integrity_check; SELECT (SELECT count(*) FROM application) || ' ' ||
    (SELECT count(*) FROM process) || ' ' || (SELECT count(*) FROM endpoint) || ' ' ||
    (SELECT count(*) FROM domain) || ' ' || (SELECT count(*) FROM flow_observation) || ' ' ||
    (SELECT count(*) FROM app_endpoint_usage)"
}

# bad NAME DB WANT_ERR WANT_OUT COMMAND...: runs COMMAND bounded in time and checks exit
# status 1, the whole standard error and the whole standard output. When DB is not empty, the
# file must be byte for byte what it was before.
bad() {
  local name=$1 db=$2 want_err=$3 want_out=$4 before=
  shift 4
  [[ -n $db ]] && before=$(fingerprint "$db")
  set +e
  timeout -k 2 "$LIMIT" "$@" </dev/null >"$WORK/out" 2>"$WORK/err"
  local rc=$?
  set -e
  check "$name: exit status" 1 "$rc"
  check "$name: stderr" "$want_err" "$(cat "$WORK/err")"
  check "$name: stdout" "$want_out" "$(cat "$WORK/out")"
  [[ -n $db ]] && check "$name: database unchanged" "$before" "$(fingerprint "$db")"
  return 0
}

skip() { SKIPPED+=("$1"); }

# --- fixtures -------------------------------------------------------------------------------
two_syns_pcap "$WORK/good.pcap"
GOOD="$WORK/good.pcap"

# The healthy database every case starts from: the shared inventory plus one replay.
SEED="$WORK/seed.db"
new_db "$SEED"
sqlite3 "$SEED" <"$(dirname "$0")/inventory.sql"
run --db "$SEED" capture --pcap "$GOOD"
check "seed: capture" 0 "$RC"
SEED_HEALTH=$(health "$SEED")
check "seed: integrity" ok "$(head -n1 <<<"$SEED_HEALTH")"
run --db "$SEED" report
SEED_REPORT=$OUT
fresh() { cp "$SEED" "$1"; chmod 0644 "$1"; }

# db_cases RUNNER...: reads a table "file | command | message" from stdin and runs each
# command against the file with RUNNER. The message is all of stderr (a replay announces
# itself only on a terminal). A file that exists must come out unchanged.
db_cases() {
  local file cmd want guard
  while IFS='|' read -r file cmd want; do
    [[ -z $file ]] && continue
    file="$WORK/$file"
    want="vantrel: $want"
    guard=
    [[ -f $file ]] && guard=$file
    # shellcheck disable=SC2086
    bad "${file#"$WORK/"}: $cmd" "$guard" "$want" "" "$@" --db "$file" $cmd
  done
}

# --- damaged database files -----------------------------------------------------------------
fresh "$WORK/truncated.db"
truncate -s 50000 "$WORK/truncated.db"  # 12 pages and a piece of one more, of 27
fresh "$WORK/garbage-middle.db"
python3 -c '
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(9 * 4096)  # pages 10 to 18 of 27
    f.write(bytes((i * 37 + 11) % 256 for i in range(9 * 4096)))' "$WORK/garbage-middle.db"
fresh "$WORK/garbage-head.db"
printf '%0100d' 0 | dd of="$WORK/garbage-head.db" conv=notrunc status=none
mkdir "$WORK/folder.db"
touch "$WORK/plain-file"

# Files that are not this vantrel's: a newer schema, and a flow table with a NOT NULL column
# that no vantrel writes (once, a capture into such a file said it had captured, stored the
# addresses and no flow). Both are refused before anything is written, by reading and writing
# commands alike.
fresh "$WORK/newer.db"
sqlite3 "$WORK/newer.db" "PRAGMA user_version = 14"
fresh "$WORK/foreign.db"
sqlite3 "$WORK/foreign.db" "PRAGMA writable_schema = ON; UPDATE sqlite_master
  SET sql = replace(sql, 'collector_host     TEXT', 'collector_host TEXT, tag TEXT NOT NULL')
  WHERE name = 'flow_observation'; PRAGMA user_version = 0"
# A batch with a row the file refuses (someone else's trigger) is stored whole or not at all:
# the capture fails and the file is as it was.
fresh "$WORK/refusing.db"
sqlite3 "$WORK/refusing.db" "CREATE TRIGGER refuse BEFORE INSERT ON flow_observation
  WHEN NEW.remote_port = 8443 BEGIN SELECT RAISE(ABORT, 'refused by a trigger'); END"

# The store fails when it opens the file, whatever the command, or at the first read of a
# damaged table (the schema's pages of garbage-middle.db are whole). Reading commands never
# create a database; writing ones create what is missing and name what they could not make.
db_cases "${V[@]}" <<EOF
truncated.db|report|open database: database disk image is malformed
truncated.db|capture --pcap $GOOD|open database: database disk image is malformed
garbage-middle.db|report|database disk image is malformed
garbage-middle.db|capture --pcap $GOOD|nothing stored: upsert endpoint "192.0.2.10": database disk image is malformed
garbage-head.db|report|open database: file is not a database
garbage-head.db|watch --once|open database: file is not a database
folder.db|report|open database: Is a directory
folder.db|capture --pcap $GOOD|open database: Is a directory
plain-file/sub/v.db|report|no database at $WORK/plain-file/sub/v.db
plain-file/sub/v.db|capture --pcap $GOOD|mkdir $WORK/plain-file: Not a directory
missing/v.db|export|no database at $WORK/missing/v.db
missing/v.db|serve --addr 127.0.0.1:0|no database at $WORK/missing/v.db
newer.db|report|database schema v14 is newer than this vantrel (v13)
newer.db|serve --addr 127.0.0.1:0|database schema v14 is newer than this vantrel (v13)
newer.db|capture --pcap $GOOD|database schema v14 is newer than this vantrel (v13)
newer.db|watch --once|database schema v14 is newer than this vantrel (v13)
foreign.db|report|not a vantrel database: table "flow_observation" differs from vantrel's (unknown column "tag")
foreign.db|capture --pcap $GOOD|not a vantrel database: table "flow_observation" differs from vantrel's (unknown column "tag")
refusing.db|capture --pcap $GOOD|nothing stored: refused by a trigger
EOF
check "db is a folder: still an empty folder" "" "$(ls -A "$WORK/folder.db")"
# watch --once writes the machine's connections before it reads the damaged table, and the error
# then names the row it was writing: in a network namespace of its own it sees none, and fails at
# the first read as the reading commands do.
if [[ $(id -u) -eq 0 ]] && unshare --net true 2>/dev/null; then
  bad "garbage-middle.db: watch --once" "$WORK/garbage-middle.db" \
    "vantrel: database disk image is malformed" "" \
    unshare --net "${V[@]}" --db "$WORK/garbage-middle.db" watch --once
fi
check "missing database: nothing made" no "$([[ -e $WORK/missing ]] && echo yes || echo no)"
check "refused batch: nothing of it stored" "$SEED_HEALTH" "$(health "$WORK/refusing.db")"

# --- unreachable database files and folders -------------------------------------------------
if [[ $IS_ROOT == yes ]] && ! command -v setpriv >/dev/null; then
  skip "read-only files and folders (no setpriv to drop root)"
else
  # A write-protected file in a folder that the user may write, and a writable file in a
  # read-only folder.
  mkdir "$WORK/protected"
  fresh "$WORK/protected/v.db"
  chmod 0444 "$WORK/protected/v.db"
  [[ $IS_ROOT == yes ]] && chown nobody:nogroup "$WORK/protected"
  mkdir "$WORK/readonly-folder"
  fresh "$WORK/readonly-folder/v.db"
  chmod 0666 "$WORK/readonly-folder/v.db"
  chmod 0555 "$WORK/readonly-folder"
  readable=("$WORK/protected/v.db" "$WORK/readonly-folder/v.db")
  # Another user's database that everyone may read, in a folder only its owner may write.
  if [[ $IS_ROOT == yes ]]; then
    mkdir "$WORK/roots-folder"
    fresh "$WORK/roots-folder/v.db"
    readable+=("$WORK/roots-folder/v.db")
  fi
  # Reading works wherever the file may be read: in a folder the user may write, SQLite keeps
  # its -wal and -shm files beside the file; where it cannot make them, the file alone is the
  # whole database (no writer has it open) and is read as it is. Writing fails at the batch;
  # in the read-only folder SQLite cannot make those files at all, nor a new database.
  for db in "${readable[@]}"; do
    set +e
    timeout -k 2 "$LIMIT" "${AS_USER[@]}" --db "$db" report </dev/null >"$WORK/out" 2>"$WORK/err"
    RC=$?
    set -e
    check "${db#"$WORK/"}: report works" "0 $SEED_REPORT" "$RC $(cat "$WORK/out" "$WORK/err")"
  done
  db_cases "${AS_USER[@]}" <<EOF
protected/v.db|watch --once|attempt to write a readonly database
protected/v.db|capture --pcap $GOOD|attempt to write a readonly database
readonly-folder/v.db|capture --pcap $GOOD|open database: attempt to write a readonly database
readonly-folder/new.db|report|no database at $WORK/readonly-folder/new.db
readonly-folder/new.db|capture --pcap $GOOD|create $WORK/readonly-folder/new.db: Permission denied
readonly-folder/sub/new.db|report|no database at $WORK/readonly-folder/sub/new.db
readonly-folder/sub/new.db|watch --once|mkdir $WORK/readonly-folder/sub: Permission denied
EOF
  check "read-only folder: nothing made" "v.db" "$(ls -A "$WORK/readonly-folder")"
  [[ $IS_ROOT == yes ]] && check "root's folder: nothing made" "v.db" "$(ls -A "$WORK/roots-folder")"
  # While root's writer holds such a file open, its rows may lie in the -wal file alone; the
  # reader reads them through the -shm file, which it may read but not write.
  if [[ $IS_ROOT == yes ]]; then
    fresh "$WORK/roots-folder/live.db"
    # A replay ends with its file: this one is a pipe whose write end the script holds open
    # until the writer is stopped.
    mkfifo "$WORK/live.fifo"
    "$VANTREL" --db "$WORK/roots-folder/live.db" watch --keep-raw --interval 1s \
      --pcap "$WORK/live.fifo" >/dev/null 2>"$WORK/live.err" &
    HOLDER=$!
    exec {LIVE_FEED}<>"$WORK/live.fifo"  # read and write: opens without waiting for watch
    # The recording, then a record that holds no packet a minute after the last (GOOD's times
    # are 1714554000 and 1714554001): the replay's time moves on, so its flows go idle and reach
    # the writer while the pipe stays open.
    { cat "$GOOD"; printf '\xcd\x43\x32\x66\0\0\0\0\x01\0\0\0\x01\0\0\0\0'; } >&"$LIVE_FEED"
    # The replay's flows, rolled up onto the seed's: the 8443 destination seen twice.
    for _ in $(seq 100); do
      [[ $(sqlite3 "$WORK/roots-folder/live.db" \
        "SELECT max(observation_count) FROM app_endpoint_usage WHERE remote_port = 8443" 2>/dev/null) == 2 ]] && break
      sleep 0.1
    done
    set +e
    timeout -k 2 "$LIMIT" "${AS_USER[@]}" --db "$WORK/roots-folder/live.db" export -f csv \
      </dev/null >"$WORK/out" 2>"$WORK/err"
    RC=$?
    set -e
    check "root's live database: -wal and -shm as the file" "644 644" \
      "$(stat -c %a "$WORK/roots-folder/live.db-wal" "$WORK/roots-folder/live.db-shm" | xargs)"
    check "root's live database: export works" "0 " "$RC $(cat "$WORK/err")"
    check "root's live database: the writer's new rows" 1 \
      "$(grep -c '^(no process recorded),.*,192.0.2.10,8443,tcp,,none,2,' "$WORK/out")"
    kill "$HOLDER" && wait "$HOLDER" 2>/dev/null || true
    HOLDER=
    exec {LIVE_FEED}>&-
  fi
  for db in "${readable[@]}"; do
    check "$db: still the seed" "$(fingerprint "$SEED")" "$(fingerprint "$db")"
  done
fi

# --- a full disk ----------------------------------------------------------------------------
if [[ $IS_ROOT != yes ]]; then
  skip "full disk (mounting a tmpfs needs root)"
else
  mkdir "$FULL"
  # fill_leaving KIB: a fresh tmpfs holding a copy of the seed and a filler that leaves KIB
  # kibibytes free.
  fill_leaving() {
    mountpoint -q "$FULL" && umount "$FULL"
    mount -t tmpfs -o size=256k,mode=0755 tmpfs "$FULL"
    fresh "$FULL/v.db"
    [[ $1 -gt 0 ]] && dd if=/dev/zero of="$FULL/spare" bs=1k count="$1" status=none
    dd if=/dev/zero of="$FULL/fill" bs=4k status=none 2>/dev/null || true
    rm -f "$FULL/spare"
  }
  # after_full NAME: frees the disk; the database must be what it was and readable.
  after_full() {
    rm -f "$FULL/fill"
    check "$1: db healthy" "$SEED_HEALTH" "$(health "$FULL/v.db")"
    run --db "$FULL/v.db" report
    check "$1: report afterwards" "0 $SEED_REPORT" "$RC $OUT"
  }
  # No room for the shared-memory file: opening fails.
  fill_leaving 0
  bad "full disk, capture" "$FULL/v.db" "vantrel: open database: disk I/O error" "" \
    "${V[@]}" --db "$FULL/v.db" capture --pcap "$GOOD"
  bad "full disk, watch" "$FULL/v.db" "vantrel: open database: disk I/O error" "" \
    "${V[@]}" --db "$FULL/v.db" watch --once
  after_full "full disk"
  # Room to open, not to write the batch (a batch needs few pages, so little room is left):
  # the write fails and is rolled back.
  fill_leaving 40
  bad "nearly full disk, capture" "$FULL/v.db" "vantrel: database or disk is full" "" \
    "${V[@]}" --db "$FULL/v.db" capture --pcap "$GOOD"
  after_full "nearly full disk"
  umount "$FULL"
fi

# Results that cannot be written are a failure, not a success with a lost report.
if [[ -w /dev/full ]]; then
  for format in table htm; do
    fresh "$WORK/out.db"
    bad "report -f $format to a full device" "$WORK/out.db" "vantrel: write output: stream refused the bytes" "" \
      bash -c '"$@" >/dev/full' _ "${V[@]}" --db "$WORK/out.db" report -f "$format"
  done
  bad "version to a full device" "" "vantrel: write output: stream refused the bytes" "" \
    bash -c '"$@" >/dev/full' _ "${V[@]}" version
  # An inventory whose documents are larger than a write, of more applications than are read
  # ahead of the writer: the write fails while the reading goes on, which must then stop.
  fresh "$WORK/big.db"
  sqlite3 "$WORK/big.db" <<'SQL'
INSERT INTO application (identity_key, name, platform, first_seen, last_seen)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)
  SELECT 'bulk:' || i, 'bulk' || i, 'linux', 't', 't' FROM n;
INSERT INTO app_endpoint_usage (app_id, endpoint_id, remote_port, l4_protocol, best_attr_rank,
    first_seen, last_seen, observation_count, last_aggregated_at)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8000)
  SELECT a.app_id, e.endpoint_id, 1000 + n.i, 'tcp', 1, '2026-12-01T00:00:00.000Z',
         '2026-12-01T00:00:00.000Z', 1, 'x'
  FROM n JOIN application a ON a.name = 'bulk' || (n.i % 40 + 1)
  JOIN (SELECT MIN(endpoint_id) AS endpoint_id FROM endpoint) e;
SQL
  for format in table json csv md htm; do
    bad "export -f $format of many applications to a full device" "$WORK/big.db" \
      "vantrel: write output: stream refused the bytes" "" \
      bash -c '"$@" >/dev/full' _ "${V[@]}" --db "$WORK/big.db" export -f "$format"
    bad "export -f $format -o a full device" "$WORK/big.db" \
      "vantrel: write /dev/full: No space left on device" "" \
      "${V[@]}" --db "$WORK/big.db" export -f "$format" -o /dev/full
  done
else
  skip "output to a full device (no /dev/full)"
fi
fresh "$WORK/out.db"
bad "report -o a folder" "$WORK/out.db" "vantrel: open $WORK/folder.db: Is a directory" "" \
  "${V[@]}" --db "$WORK/out.db" report -o "$WORK/folder.db"
bad "report -o in a missing folder" "$WORK/out.db" "vantrel: open $WORK/nosuch/r.txt: No such file or directory" "" \
  "${V[@]}" --db "$WORK/out.db" report -o "$WORK/nosuch/r.txt"

# --- malformed flag values and durations ----------------------------------------------------
DB="$WORK/flags.db"
fresh "$DB"
# Each line: the arguments as words ('' for an empty value) | the message.
while IFS='|' read -r args want; do
  [[ -z $want ]] && continue
  eval "set -- $args"
  bad "$args" "$DB" "vantrel: $want" "" "${V[@]}" --db "$DB" "$@"
done <<'EOF'
watch --interval 5x|invalid argument "5x" for "--interval" flag: unknown unit "x" in duration "5x"
watch --interval -1s|invalid argument "-1s" for "--interval" flag: must be greater than 0
watch --interval 0|invalid argument "0" for "--interval" flag: must be greater than 0
watch --interval ''|invalid argument "" for "--interval" flag: invalid duration ""
watch --interval 1.5|invalid argument "1.5" for "--interval" flag: missing unit in duration "1.5"
watch --interval 99999999999h|invalid argument "99999999999h" for "--interval" flag: invalid duration "99999999999h"
watch --once --keep-days 0|invalid argument "0" for "--keep-days" flag: must be greater than 0
watch --keep-days -30|invalid argument "-30" for "--keep-days" flag: must be greater than 0
watch --keep-days 99999999999|invalid argument "99999999999" for "--keep-days" flag: too large
install --keep-days 7d|invalid argument "7d" for "--keep-days" flag: not a whole number of days
capture --for ''|invalid argument "" for "--for" flag: invalid duration ""
capture --for 5x|invalid argument "5x" for "--for" flag: unknown unit "x" in duration "5x"
capture --for|--for needs a value
watch --once=maybe|Could not convert: --once = maybe
report --nosuch|The following argument was not expected: --nosuch
report --format nosuch|unknown format "nosuch" (want table|json|csv|md|html)
export -f ''|unknown format "" (want table|json|csv|md|html)
EOF
check "flags db: still healthy" "$SEED_HEALTH" "$(health "$DB")"

# --- broken capture files -------------------------------------------------------------------
head -c 50 "$GOOD" >"$WORK/cut-in-first-record.pcap"  # 10 of the first frame's 54 bytes
head -c 30 "$GOOD" >"$WORK/cut-in-header.pcap"   # 6 of the first record header's 16 bytes
: >"$WORK/empty.pcap"
python3 -c 'import sys; open(sys.argv[1], "wb").write(bytes((i * 131 + 7) % 256 for i in range(4096)))' \
  "$WORK/garbage.pcap"
python3 -c '
import struct, sys
d = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(d[:20] + struct.pack("<I", 147) + d[24:])' "$GOOD" "$WORK/link147.pcap"
DB="$WORK/pcap.db"
fresh "$DB"
while IFS='|' read -r file want; do
  [[ -z $file ]] && continue
  path="$WORK/$file"
  bad "capture --pcap $file" "$DB" "vantrel: ${want//@/$path}" "" \
    "${V[@]}" --db "$DB" capture --pcap "$path"
done <<'EOF'
cut-in-first-record.pcap|read capture file "@": truncated dump file; tried to read 54 captured bytes, only got 10
cut-in-header.pcap|read capture file "@": truncated dump file; tried to read 16 header bytes, only got 6
empty.pcap|open capture file "@": truncated dump file; tried to read 4 file header bytes, only got 0
garbage.pcap|open capture file "@": unknown file format
link147.pcap|capture file "@": link type 147 is not supported
missing.pcap|open capture file "@": @: No such file or directory
folder.db|open capture file "@": error reading dump file: Is a directory
EOF
check "pcap db: still healthy" "$SEED_HEALTH" "$(health "$DB")"
# A file that breaks off after whole records (a capture killed mid-write) is no failure: what
# was read is stored, and one line says where the file ended.
head -c 120 "$GOOD" >"$WORK/cut-in-record.pcap"  # 10 of the second frame's 54 bytes
DB="$WORK/cut.db"
new_db "$DB"
run --db "$DB" capture --pcap "$WORK/cut-in-record.pcap"
check "capture --pcap cut-in-record.pcap: exit status" 0 "$RC"
check "capture --pcap cut-in-record.pcap: stderr" \
  "vantrel: capture file \"$WORK/cut-in-record.pcap\" ends in a damaged or cut-off record after 1 packet (truncated dump file; tried to read 54 captured bytes, only got 10); stored what was read" \
  "$ERR"
check "capture --pcap cut-in-record.pcap: stdout" "Captured 1 flow(s), 0 DNS answer(s); what this capture stored:" \
  "$(head -n1 <<<"$OUT")"
check "capture --pcap cut-in-record.pcap: the first SYN stored" "1|0" "$(sqlite3 "$DB" \
  "SELECT count(*) FILTER (WHERE remote_port = 443), count(*) FILTER (WHERE remote_port = 8443)
   FROM flow_observation WHERE observed_at = '2024-05-01T09:00:00.000Z'")"
check "cut db: integrity" ok "$(sqlite3 "$DB" "PRAGMA integrity_check")"
# On a terminal a replay announces itself, but only once its file has opened: a file that
# cannot be opened still gives one line.
if command -v script >/dev/null; then
  on_tty() { script -qec "$(printf '%q ' "$@")" /dev/null 2>&1 | tr -d '\r'; }
  check "terminal: a missing capture file is one line" \
    "vantrel: open capture file \"$WORK/missing.pcap\": $WORK/missing.pcap: No such file or directory" \
    "$(on_tty "$VANTREL" --db "$DB" capture --pcap "$WORK/missing.pcap")"
  check "terminal: a replay announces itself" "replaying \"$GOOD\" (Ctrl-C to stop early)…" \
    "$(on_tty "$VANTREL" --db "$WORK/tty.db" capture --pcap "$GOOD" | head -n1)"
else
  skip "replays on a terminal (no script)"
fi

# --- listen addresses -----------------------------------------------------------------------
# serve prints its start line only once it listens, so a failure leaves stdout empty.
DB="$WORK/serve.db"
fresh "$DB"
python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
time.sleep(120)' >"$WORK/port" &
HOLDER=$!
for _ in $(seq 100); do [[ -s $WORK/port ]] && break; sleep 0.1; done
PORT=$(cat "$WORK/port")
while IFS='|' read -r addr want; do
  [[ $addr == '-' ]] && addr=
  bad "serve --addr '$addr'" "$DB" "vantrel: $want" "" "${V[@]}" --db "$DB" serve --addr "$addr"
done <<EOF
127.0.0.1:$PORT|listen tcp 127.0.0.1:$PORT: bind: Address already in use
nosuch|listen tcp: address nosuch: missing port in address
127.0.0.1:99999|listen tcp: address 127.0.0.1:99999: invalid port
-|listen tcp: address : missing port in address
[::1|listen tcp: address [::1: missing ']' in address
1:2:3|listen tcp: address 1:2:3: too many colons in address
192.0.2.1:8080|listen tcp 192.0.2.1:8080: bind: Cannot assign requested address
EOF
kill "$HOLDER" && wait "$HOLDER" 2>/dev/null || true
HOLDER=

# A host that is no address is looked up as a name: only where no query can leave, in a
# network namespace of its own.
if [[ $IS_ROOT == yes ]]; then
  NO_NET=(unshare --net)
else
  NO_NET=(unshare --map-root-user --net)
fi
if "${NO_NET[@]}" true 2>/dev/null; then
  bad "serve --addr 256.1.1.1:80" "$DB" \
    "vantrel: listen tcp 256.1.1.1:80: lookup 256.1.1.1: Temporary failure in name resolution" \
    "" "${NO_NET[@]}" "$VANTREL" --db "$DB" serve --addr 256.1.1.1:80
else
  skip "serve --addr 256.1.1.1:80 (no network namespace)"
fi
check "serve db: still healthy" "$SEED_HEALTH" "$(health "$DB")"

for s in "${SKIPPED[@]}"; do echo "SKIP $s"; done
finish
