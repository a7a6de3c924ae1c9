#!/usr/bin/env bash
# `report`, `export` and `open`: the formats, the output file, the temporary page and its
# rules, and the browser hand-off (a fake xdg-open first on PATH records what it was given).
source "$(dirname "$0")/lib.sh"

DB="$WORK/v.db"
# Reading commands read the database and never create it.
for cmd in report export open; do
  run --db "$DB" $cmd
  check "$cmd, no database: one line" "1 vantrel: no database at $DB" "$RC $ERR"
done
check "no database: nothing made" "" "$(ls -A "$WORK" | grep -v '^\(out\|err\)$' || true)"
new_db "$DB"
run --db "$DB" report
check "empty report: exit" 0 "$RC"
check "empty report: nothing on stderr" "" "$ERR"
sqlite3 "$DB" <"$(dirname "$0")/inventory.sql"
sqlite3 "$DB" <"$(dirname "$0")/../fixtures/recount_sums.sql"

# The desktop's opener, faked: it appends its arguments to $WORK/opened.
mkdir -p "$WORK/bin"
for name in xdg-open open; do
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s/opened"\n' "$WORK" >"$WORK/bin/$name"
  chmod +x "$WORK/bin/$name"
done
PATH="$WORK/bin:$PATH"
opened() {
  # The opener runs detached; give it a moment to write.
  for _ in $(seq 20); do [[ -s "$WORK/opened" ]] && break; sleep 0.1; done
  cat "$WORK/opened" 2>/dev/null || true
  rm -f "$WORK/opened"
}

# --- formats --------------------------------------------------------------------------------
run --db "$DB" report
check "report: exit" 0 "$RC"
check "report: nothing on stderr" "" "$ERR"
check "report: table" "Editor  (org.sample.editor)" "$(grep '^Editor' "$WORK/out")"
check "report: the overview line first" \
  "2 applications, 4 destinations (0 new in 24 h), 160 out / 2.6K in" "$(head -n1 "$WORK/out")"
# On a terminal (script(1) gives the command one) times are relative and lines fit $COLUMNS;
# --utc keeps the exact times; a pipe gets exact times and whole lines, whatever $COLUMNS says.
on_terminal() { COLUMNS=$1 script -qec "$(printf '%q ' "$VANTREL" --db "$DB" report "${@:2}")" /dev/null | tr -d '\r'; }
check "terminal, 60 columns: cut, dated" "  DOMAIN             IP           PORT  BYTES  LAST SEEN
  x<b>y.example.net  2001:db8::1  443   —      2024-05-01" "$(on_terminal 60 | sed -n 5,6p)"
check "terminal, 60 columns, --utc: exact times, the domain narrowed" "  DOMAIN            IP           PORT  BYTES  LAST SEEN
  x<b>y.example.n…  2001:db8::1  443   —      2024-05-01T09:00:00Z" "$(on_terminal 60 --utc | sed -n 5,6p)"
check "pipe: whole lines" "  x<b>y.example.net  2001:db8::1  443   udp    quic  dns_correlated  1      —      2024-05-01T09:00:00Z" \
  "$(COLUMNS=60 "$VANTREL" --db "$DB" report | sed -n 6p)"
run --db "$DB" report -f table --group-domains
check "table --group-domains: Editor's two names are one" \
  "  DOMAIN       IP  PORT  PROTO  L7     CONFIDENCE  COUNT  BYTES     LAST SEEN
  example.org  —   443   tcp    https  direct_sni  5      150/2.6K  2024-05-01T09:30:00Z" \
  "$(sed -n '/^Editor/,$p' "$WORK/out" | sed -n '3,$p')"

plain_csv='app,bundle_id,platform,processes,domain,registrable_domain,ip,port,protocol,l7,attribution,count,bytes_out,bytes_in,first_seen,last_seen,executables,ech
curl,,linux,curl,x<b>y.example.net,example.net,2001:db8::1,443,udp,quic,dns_correlated,1,0,0,2024-05-01T09:00:00.000Z,2024-05-01T09:00:00.000Z,,false
curl,,linux,curl,,,192.0.2.10,80,tcp,http,none,4,10,10,2024-05-01T09:00:00.000Z,2024-05-01T09:05:00.000Z,,false
Editor,org.sample.editor,linux,"editor, editor-helper",api.example.org,example.org,192.0.2.10,443,tcp,https,direct_sni,3,100,2000,2024-05-01T09:00:00.000Z,2024-05-01T09:30:00.125Z,,false
Editor,org.sample.editor,linux,"editor, editor-helper",cdn.example.org,example.org,192.0.2.11,443,tcp,https,dns_correlated,2,50,700,2024-05-01T08:00:00.000Z,2024-05-01T09:10:00.000Z,,false'
grouped_csv='app,bundle_id,platform,processes,domain,registrable_domain,ip,port,protocol,l7,attribution,count,bytes_out,bytes_in,first_seen,last_seen,executables,ech
curl,,linux,curl,,,192.0.2.10,80,tcp,http,none,4,10,10,2024-05-01T09:00:00.000Z,2024-05-01T09:05:00.000Z,,false
curl,,linux,curl,example.net,example.net,,443,udp,quic,dns_correlated,1,0,0,2024-05-01T09:00:00.000Z,2024-05-01T09:00:00.000Z,,false
Editor,org.sample.editor,linux,"editor, editor-helper",example.org,example.org,,443,tcp,https,direct_sni,5,150,2700,2024-05-01T08:00:00.000Z,2024-05-01T09:30:00.125Z,,false'
run --db "$DB" report -f csv
check "report -f csv" "$plain_csv" "$OUT"
run --db "$DB" export --format csv --group-domains
check "export -f csv --group-domains" "$grouped_csv" "$OUT"

run --db "$DB" export
check "export: exit" 0 "$RC"
check "export: json by default" '[
  {
    "name": "curl",' "$(head -n3 "$WORK/out")"
check "export: markup escaped" 1 "$(grep -c '"domain": "x\\u003cb\\u003ey.example.net"' "$WORK/out")"
json="$OUT"
run --db "$DB" report -f json
check "report -f json = export" "$json" "$OUT"

run --db "$DB" report -f md
check "md: title" "# vantrel — application network inventory" "$(head -n1 "$WORK/out")"
md="$OUT"
run --db "$DB" report -f markdown
check "markdown = md" "$md" "$OUT"

run --db "$DB" export -f htm
check "htm: exit" 0 "$RC"
check "htm: page on stdout" "<!doctype html>" "$(head -n1 "$WORK/out")"
check "htm: no wrote line" "" "$ERR"
check "htm: data inside" 1 "$(grep -c 'x\\u003cb\\u003ey.example.net' "$WORK/out")"

for bad in HTML Json xml tbl ""; do
  run --db "$DB" report -f "$bad" -o "$WORK/bad.out"
  check "-f '$bad': exit" 1 "$RC"
  check "-f '$bad': message" "vantrel: unknown format \"$bad\" (want table|json|csv|md|html)" "$ERR"
  check "-f '$bad': no stdout" "" "$OUT"
  check "-f '$bad': no file" no "$([[ -e $WORK/bad.out ]] && echo yes || echo no)"
done

# --- by unit and by container -----------------------------------------------------------------
# This inventory knows no unit or container: every application stands in the group without one,
# in every format; --by app is the report as always; another word is refused in one line.
run --db "$DB" report --by app
by_app="$OUT"
run --db "$DB" report
check "--by app = report" "$OUT" "$by_app"
run --db "$DB" report --by unit
check "--by unit: table" "no unit: 2 applications" "$(grep ': [0-9]* application' <<<"$OUT")"
check "--by unit: the applications' blocks as in the report" "$(grep -v '^$' <<<"$by_app")" \
  "$(grep -v '^$' <<<"$OUT" | grep -v '^no unit: ')"
run --db "$DB" export --by container
check "--by container: json" 'null curl,Editor' "$(jq -r '.[] | "\(.container) \([.applications[].name] | join(","))"' <<<"$OUT")"
run --db "$DB" export --by unit -f csv
check "--by unit: csv, the group's column last" "$plain_csv" "$(sed -e '1s/,group_unit$//' -e '2,$s/,$//' <<<"$OUT")"
check "--by unit: csv header" "group_unit" "$(head -n1 <<<"$OUT" | tr ',' '\n' | tail -n1)"
run --db "$DB" report --by container -f md
check "--by container: md" "## no container — 2 applications
### curl
### Editor (\`org.sample.editor\`)" "$(grep '^##' <<<"$OUT")"
run --db "$DB" export --by unit -f htm
check "--by unit: the page's data carries the group" '"no unit" "no unit"' \
  "$(grep -o '"group":"[^"]*"' <<<"$OUT" | sed 's/"group"://' | paste -sd' ')"
for bad in units pod "" App; do
  run --db "$DB" report --by "$bad"
  check "--by '$bad': refused" "1 vantrel: invalid argument \"$bad\" for \"--by\" flag: want app, unit, container, hour or day" "$RC $ERR"
done
run --db "$DB" report --runs --by unit
check "--runs --by: refused" "1 vantrel: --run and --runs print a table and take no other report flag" "$RC $ERR"

# --- output files ---------------------------------------------------------------------------
run --db "$DB" export -f csv -o "$WORK/list.csv"
check "-o: exit" 0 "$RC"
check "-o: stdout empty" "" "$OUT"
check "-o: wrote line" "wrote $WORK/list.csv" "$ERR"
check "-o: content" "$plain_csv" "$(cat "$WORK/list.csv")"
check "-o: mode 0666 less the umask" 644 "$(stat -c %a "$WORK/list.csv")"
echo "a much longer text than the document that replaces it, so truncation shows" >"$WORK/short.md"
for _ in 1 2 3 4 5 6; do cat "$WORK/short.md" "$WORK/short.md" >"$WORK/x" && mv "$WORK/x" "$WORK/short.md"; done
run --db "$DB" export -f md -o "$WORK/short.md"
check "-o truncates" "$md" "$(cat "$WORK/short.md")"

run --db "$DB" report -f json -o "$WORK/missing/out.json"
check "missing folder: exit" 1 "$RC"
check "missing folder: message" "vantrel: open $WORK/missing/out.json: No such file or directory" "$ERR"
check "missing folder: nothing made" no "$([[ -e $WORK/missing ]] && echo yes || echo no)"
check "missing folder: no stdout" "" "$OUT"

# In a sticky folder all may write to (as /tmp), another user's link at the output's name is
# not followed, so root's report never overwrites the file it points at; nor is another user's
# file written, which they could read.
if [[ $(id -u) -eq 0 ]]; then
  mkdir -m 1777 "$WORK/sticky"
  echo "root's own" >"$WORK/root-file"
  ln -s "$WORK/root-file" "$WORK/sticky/list.csv"
  chown -h 65534:65534 "$WORK/sticky/list.csv"
  for cmd in "report -f csv" "export"; do
    # shellcheck disable=SC2086
    run --db "$DB" $cmd -o "$WORK/sticky/list.csv"
    check "$cmd -o through another user's link: refused" "1:vantrel: open $WORK/sticky/list.csv: a symbolic link of another user in a shared folder; remove it or write elsewhere" "$RC:$ERR"
    check "$cmd -o through another user's link: target untouched" "root's own" "$(cat "$WORK/root-file")"
  done
  rm "$WORK/sticky/list.csv"
  echo theirs >"$WORK/sticky/list.csv"
  chown 65534:65534 "$WORK/sticky/list.csv"
  chmod 0666 "$WORK/sticky/list.csv"
  run --db "$DB" report -f csv -o "$WORK/sticky/list.csv"
  check "-o into another user's file: refused" "1:vantrel: open $WORK/sticky/list.csv: a file of another user in a shared folder; remove it or write elsewhere:theirs" "$RC:$ERR:$(cat "$WORK/sticky/list.csv")"
  # Root's own link there is followed, as the shell's > would.
  rm "$WORK/sticky/list.csv"
  ln -s "$WORK/root-file" "$WORK/sticky/list.csv"
  run --db "$DB" report -f csv -o "$WORK/sticky/list.csv"
  check "-o through one's own link" "0:$plain_csv" "$RC:$(cat "$WORK/root-file")"
fi

# A database in a folder that cannot be written (a read-only mount) is read all the same: a
# checkpointed one as it is, one with commits still in its -wal through the -shm beside it; one
# whose -wal cannot be read without a -shm that cannot be made there is refused in one line.
if [[ $(id -u) -eq 0 ]] && command -v unshare >/dev/null && command -v python3 >/dev/null; then
  mkdir -p "$WORK/ro/clean" "$WORK/ro/wal" "$WORK/ro/noshm"
  cp "$DB" "$WORK/ro/clean/v.db"
  cp "$DB" "$WORK/ro/wal/v.db"
  # A writer killed after its commit leaves the commit in the -wal, and the -shm.
  python3 - "$WORK/ro/wal/v.db" <<'PY'
import os, signal, sqlite3, sys
pid = os.fork()
if pid == 0:
    db = sqlite3.connect(sys.argv[1], isolation_level=None)
    db.execute("PRAGMA journal_mode = WAL")
    db.execute("PRAGMA wal_autocheckpoint = 0")
    db.execute("UPDATE application SET name = 'WalOnly' WHERE name = 'curl'")
    os.kill(os.getpid(), signal.SIGKILL)
os.waitpid(pid, 0)
PY
  cp "$WORK/ro/wal/v.db" "$WORK/ro/wal/v.db-wal" "$WORK/ro/noshm/"
  # ro_report DIR ARGS...: `vantrel --db DIR/v.db ARGS...` with DIR mounted read-only.
  ro_report() {
    local dir=$1
    shift
    run_in() {
      unshare -m sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"' \
        sh "$dir" "$VANTREL" --db "$dir/v.db" "$@"
    }
    set +e
    run_in "$@" >"$WORK/out" 2>"$WORK/err"
    RC=$?
    set -e
    OUT=$(cat "$WORK/out")
    ERR=$(cat "$WORK/err")
  }
  ro_report "$WORK/ro/clean" report -f csv
  check "read-only folder, checkpointed: all of it" "0:$plain_csv:" "$RC:$OUT:$ERR"
  check "read-only folder: nothing made" "v.db" "$(ls -A "$WORK/ro/clean")"
  ro_report "$WORK/ro/wal" report -f csv
  check "read-only folder, commits in the -wal: read" "0:2:" "$RC:$(grep -c '^WalOnly,' "$WORK/out"):$ERR"
  ro_report "$WORK/ro/noshm" report
  check "read-only folder, -wal without -shm: refused" "1:vantrel: open database: $WORK/ro/noshm/v.db-wal holds changes not yet in $WORK/ro/noshm/v.db, and reading them needs $WORK/ro/noshm/v.db-shm, which cannot be made in the read-only folder; open the database once where its folder can be written" "$RC:$ERR"
fi

# --- the temporary page and the browser -----------------------------------------------------
# The page is the user's own: vantrel-report-UID.html in $TMPDIR or /tmp, unless there is a
# private $XDG_RUNTIME_DIR (tried further down).
unset XDG_RUNTIME_DIR
page_name="vantrel-report-$(id -u).html"
mkdir -p "$WORK/tmp"
TMPDIR="$WORK/tmp/" run --db "$DB" open
check "open: exit" 0 "$RC"
check "open: one slash before the name" "wrote $WORK/tmp/$page_name" "$ERR"
check "open: opener got the path" "$WORK/tmp/$page_name" "$(opened)"
check "open: page" "<!doctype html>" "$(head -n1 "$WORK/tmp/$page_name")"
check "open: page is the owner's only" 600 "$(stat -c %a "$WORK/tmp/$page_name")"
check "open: generation time" 1 "$(grep -cE 'generated [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [A-Z+-][A-Za-z0-9]*' "$WORK/tmp/$page_name")"

TMPDIR="$WORK/tmp" run --db "$DB" report --open
check "report --open: html to the temporary page" "wrote $WORK/tmp/$page_name" "$ERR"
check "report --open: opened" "$WORK/tmp/$page_name" "$(opened)"
check "report --open: nothing on stdout" "" "$OUT"

TMPDIR="$WORK/tmp" run --db "$DB" report --open -f csv -o "$WORK/open.csv"
check "report --open -f csv -o: wrote" "wrote $WORK/open.csv" "$ERR"
check "report --open -f csv -o: opens the csv" "$WORK/open.csv" "$(opened)"
check "report --open -f csv -o: csv" "$plain_csv" "$(cat "$WORK/open.csv")"

rm -f "$WORK/opened"
TMPDIR="$WORK/tmp" run --db "$DB" export --open
check "export --open: json on stdout" "$json" "$OUT"
check "export --open: no wrote line" "" "$ERR"
sleep 0.5
check "export --open: opens nothing" no "$([[ -e $WORK/opened ]] && echo yes || echo no)"

TMPDIR="$WORK/tmp" run --db "$DB" report -f htm --open
check "htm --open: stdout, nothing opened" "<!doctype html>:" "$(head -n1 "$WORK/out"):$ERR"

# TMPDIR unset or empty: /tmp. Leave no page of ours behind there.
if [[ ! -e /tmp/$page_name ]]; then
  saved_tmpdir=${TMPDIR-unset}
  unset TMPDIR
  run --db "$DB" open
  check "TMPDIR unset" "wrote /tmp/$page_name" "$ERR"
  check "TMPDIR unset: opened" "/tmp/$page_name" "$(opened)"
  [[ $saved_tmpdir == unset ]] || export TMPDIR=$saved_tmpdir
  rm -f /tmp/$page_name
  TMPDIR= run --db "$DB" open
  check "TMPDIR empty" "wrote /tmp/$page_name" "$ERR"
  check "TMPDIR empty: opened" "/tmp/$page_name" "$(opened)"
  rm -f /tmp/$page_name
fi

# No browser could be started: the page is written, and one line says why, with a failure.
# (lib.sh's run needs cat.)
mkdir -p "$WORK/nothing" "$WORK/failing"
ln -s "$(command -v cat)" "$WORK/nothing/cat"
PATH="$WORK/nothing" TMPDIR="$WORK/tmp" run --db "$DB" open
check "no opener" "1:wrote $WORK/tmp/$page_name
vantrel: could not open browser: exec: \"xdg-open\": executable file not found in \$PATH (open $WORK/tmp/$page_name manually)" "$RC:$ERR"
# An opener that finds no browser exits non-zero (xdg-open's 3: no method available).
printf '#!/bin/sh\necho "xdg-open: no method available for opening $1" >&2\nexit 3\n' >"$WORK/failing/xdg-open"
chmod +x "$WORK/failing/xdg-open"
for cmd in open "report --open"; do
  # shellcheck disable=SC2086
  PATH="$WORK/failing:$PATH" TMPDIR="$WORK/tmp" run --db "$DB" $cmd
  check "$cmd, opener fails" "1:wrote $WORK/tmp/$page_name
vantrel: could not open browser: xdg-open exited with status 3 (open $WORK/tmp/$page_name manually)" "$RC:$ERR"
done
check "opener fails: the page is there" "<!doctype html>" "$(head -n1 "$WORK/tmp/$page_name")"

# A private $XDG_RUNTIME_DIR holds the page; one that is not this user's alone is passed over.
mkdir -m 0700 "$WORK/runtime"
XDG_RUNTIME_DIR="$WORK/runtime" TMPDIR="$WORK/tmp" run --db "$DB" open
check "XDG_RUNTIME_DIR: the page there" "0:wrote $WORK/runtime/vantrel-report.html:$WORK/runtime/vantrel-report.html" "$RC:$ERR:$(opened)"
chmod 0770 "$WORK/runtime"
XDG_RUNTIME_DIR="$WORK/runtime" TMPDIR="$WORK/tmp" run --db "$DB" open
check "XDG_RUNTIME_DIR writable by the group: passed over" "0:wrote $WORK/tmp/$page_name" "$RC:$ERR"
opened >/dev/null
if [[ $(id -u) -eq 0 ]]; then
  mkdir -m 0700 "$WORK/their-runtime"
  chown 65534:65534 "$WORK/their-runtime"
  XDG_RUNTIME_DIR="$WORK/their-runtime" TMPDIR="$WORK/tmp" run --db "$DB" open
  check "another user's XDG_RUNTIME_DIR: passed over" "0:wrote $WORK/tmp/$page_name" "$RC:$ERR"
  opened >/dev/null

  # After `sudo vantrel open`, the user's own `vantrel open` in the same shared folder works:
  # root's page and the user's have different names.
  mkdir -m 1777 "$WORK/shared-tmp"
  TMPDIR="$WORK/shared-tmp" run --db "$DB" open
  check "root's page" "0:wrote $WORK/shared-tmp/vantrel-report-0.html" "$RC:$ERR"
  opened >/dev/null
  mkdir -m 0700 "$WORK/nobody-db"
  cp "$DB" "$WORK/nobody-db/v.db"
  chown -R 65534:65534 "$WORK/nobody-db"
  chmod 0755 "$WORK" "$WORK/bin" "$WORK/bin/xdg-open"
  : >"$WORK/opened"
  chmod 0666 "$WORK/opened"
  set +e
  err=$(setpriv --reuid=65534 --regid=65534 --clear-groups env TMPDIR="$WORK/shared-tmp" PATH="$PATH" \
    "$VANTREL" --db "$WORK/nobody-db/v.db" open 2>&1 >/dev/null)
  rc=$?
  set -e
  check "the user's page after root's" "0:wrote $WORK/shared-tmp/vantrel-report-65534.html" "$rc:$err"
  check "the user's page is theirs" "65534 600" "$(stat -c '%u %a' "$WORK/shared-tmp/vantrel-report-65534.html")"
  opened >/dev/null
fi

# What lies at the temporary page's place in a shared folder is never written through.
page="$WORK/tmp/$page_name"
echo precious >"$WORK/precious"
rm -f "$page"
ln -s "$WORK/precious" "$page"
TMPDIR="$WORK/tmp" run --db "$DB" open
check "symlink: refused" "1:vantrel: open $page: Too many levels of symbolic links" "$RC:$ERR"
check "symlink: target untouched" precious "$(cat "$WORK/precious")"
check "symlink: nothing opened" "" "$(opened)"
rm -f "$page"
ln "$WORK/precious" "$page"
TMPDIR="$WORK/tmp" run --db "$DB" open
check "hard link: refused" "1:vantrel: open $page: the file has other hard links; remove it or set TMPDIR" "$RC:$ERR"
check "hard link: target untouched" precious "$(cat "$WORK/precious")"
rm -f "$page"
if [[ $(id -u) -eq 0 ]]; then
  echo theirs >"$page"
  chown 65534:65534 "$page"
  chmod 0666 "$page"
  TMPDIR="$WORK/tmp" run --db "$DB" open
  check "another user's file: refused" "1:vantrel: open $page: the file belongs to another user; remove it or set TMPDIR" "$RC:$ERR"
  check "another user's file: untouched" theirs "$(cat "$page")"
  rm -f "$page"
fi

# --- windows: --since and --new ------------------------------------------------------------
# Relative to now: Editor's cdn.example.org first seen two days ago (its example.org is old
# for Editor), curl's x<b>y.example.net three days ago (example.net is new for curl); day
# rows for both.
WDB="$WORK/window.db"
cp "$DB" "$WDB"
sqlite3 "$WDB" "
  UPDATE app_endpoint_usage SET first_seen = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-2 days'),
    last_seen = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hours') WHERE domain_id = 2;
  UPDATE app_endpoint_usage SET first_seen = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-3 days'),
    last_seen = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-3 days') WHERE domain_id = 3;
  INSERT INTO app_endpoint_daily (app_id, domain_id, endpoint_id, remote_port, l4_protocol, day,
      best_attr_rank, first_seen, last_seen, observation_count, bytes_out, bytes_in)
    SELECT app_id, domain_id, endpoint_id, remote_port, l4_protocol, substr(last_seen, 1, 10),
      best_attr_rank, last_seen, last_seen, 7, 70, 700 FROM app_endpoint_usage WHERE domain_id IN (2, 3);"
# app|domain|window|count for each destination of the JSON on standard output.
dests() {
  python3 -c '
import json, sys
for app in json.load(sys.stdin):
    for d in app["destinations"] or []:
        print("%s|%s|%s|%s" % (app["name"], d.get("domain", d.get("ip")), d["window"], d["count"]))' <"$WORK/out"
}
run --db "$WDB" export --new 7d
check "--new 7d: newest first" "Editor|cdn.example.org|new|2
curl|x<b>y.example.net|new|1" "$(dests)"
run --db "$WDB" export --new "$(date -u -d '5 days ago' +%F)"
check "--new DATE" "Editor|cdn.example.org|new|2
curl|x<b>y.example.net|new|1" "$(dests)"
run --db "$WDB" export --new "$(date -u -d '60 hours ago' +%Y-%m-%dT%H:%M:%S+00:00)"
check "--new RFC 3339" "Editor|cdn.example.org|new|2" "$(dests)"
run --db "$WDB" export --new 7d --group-domains
check "--new --group-domains: only names new to their app" "curl|example.net|new|1" "$(dests)"
run --db "$WDB" export --since 24h
check "--since 24h: the window's counts" "Editor|cdn.example.org|seen|7" "$(dests)"
run --db "$WDB" report --since 1d -f csv
check "--since csv: window columns" "app,bundle_id,platform,processes,domain,registrable_domain,ip,port,protocol,l7,attribution,count,bytes_out,bytes_in,first_seen,last_seen,executables,ech,window,window_start" "$(head -n1 "$WORK/out")"
check "--since csv: the window's bytes" ",7,70,700," "$(grep -o ',7,70,700,' "$WORK/out")"
run --db "$WDB" report --new 7d
check "--new table: heading" "Destinations new since " "$(sed -n 2p "$WORK/out" | cut -c1-23)"
check "--new table: first seen" 2 "$(grep -c 'FIRST SEEN' "$WORK/out")"
run --db "$WDB" report --new 7d -f md
check "--new md: first seen" 2 "$(grep -c '| Count | First seen |' "$WORK/out")"
run --db "$WDB" export --new 7d -f htm
check "--new html: header and data" "1 1" "$(grep -c '· destinations new since ' "$WORK/out") $(grep -c '"window":"new"' "$WORK/out")"
rm -f "$WORK/opened"
TMPDIR="$WORK/tmp" run --db "$WDB" open --new 7d
check "open --new: the page's window" "0:$WORK/tmp/$page_name:1" "$RC:$(opened):$(grep -c '· destinations new since ' "$WORK/tmp/$page_name")"
run --db "$WDB" report --new 2099-01-01
check "--new, nothing new" "0:No destinations new since 2099-01-01T00:00:00.000Z." "$RC:$OUT"

want_when='want a duration back from now (24h, 7d), a date (2026-12-01) or an RFC 3339 time (2026-12-01T08:00:00Z)'
for flag in --since --new; do
  for bad in 7x 2026-02-30 2026-12-01T08:00:00 yesterday "" -3d; do
    reason=$want_when
    [[ $bad == -3d ]] && reason='a duration back from now must be greater than 0'
    if [[ -z $bad ]]; then run --db "$WDB" report "$flag" ""; else run --db "$WDB" report "$flag=$bad"; fi
    check "$flag '$bad'" "1:vantrel: invalid argument \"$bad\" for \"$flag\" flag: $reason:" "$RC:$ERR:$OUT"
  done
done
run --db "$WDB" report --since 1d --new 1d
check "--since with --new: one line" "1:1" "$RC:$(wc -l <"$WORK/err")"

# --- spans of capture with losses ------------------------------------------------------------
# Capture that lost something leaves the counts of its span incomplete: report and export say
# so in one line on stderr after the document, for the spans of the window shown; the
# document itself is as without.
LDB="$WORK/loss.db"
cp "$DB" "$LDB"
run --db "$LDB" report
whole_table=$OUT
recent_start=$(sqlite3 "$LDB" "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-2 hours')")
recent_end=$(sqlite3 "$LDB" "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hours')")
sqlite3 "$LDB" "INSERT INTO capture_loss (started_at, ended_at, pcap, collector_host) VALUES
  ('2024-05-01T09:00:00.000Z', '2024-05-01T09:05:00.000Z', 3, 'h');
  INSERT INTO capture_loss (started_at, ended_at, ring, sockets) VALUES
  ('$recent_start', '$recent_end', 1, 2);"
run --db "$LDB" report
check "losses: the table as without" "0:$whole_table" "$RC:$OUT"
check "losses: one line for every span" \
  "capture lost 3 packet(s) dropped by libpcap, 1 kernel event(s) (ring buffer full), 2 socket owner(s) (socket map full) between 2024-05-01T09:00:00.000Z and $recent_end: counts are incomplete" \
  "$ERR"
run --db "$LDB" export --since 1d
check "losses --since 1d: the span of the day" \
  "0:capture lost 1 kernel event(s) (ring buffer full), 2 socket owner(s) (socket map full) between $recent_start and $recent_end: counts are incomplete" \
  "$RC:$ERR"
run --db "$LDB" export --new 30m
check "losses --new 30m: none in the window" "0:" "$RC:$ERR"

# A file made before the day rows existed, read without upgrading it: --since answers as the
# upgraded file would, from the usage rows (each on the day it was last seen), with nothing to
# add.
ODB="$WORK/old.db"
cp "$WDB" "$ODB"
sqlite3 "$ODB" "DROP TABLE app_endpoint_daily; PRAGMA user_version = 1;"
chmod 0444 "$ODB"
run --db "$ODB" export --since 24h
check "old file --since: totals" "0:Editor|cdn.example.org|seen|2" "$RC:$(dests)"
check "old file --since: no note" "" "$ERR"
check "old file: left as it was" "0|1" "$(sqlite3 "$ODB" "SELECT count(*) FROM sqlite_master WHERE name = 'app_endpoint_daily'; PRAGMA user_version;" | paste -sd'|')"

finish
