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
check "report: table" "Editor  (org.sample.editor)  [linux]" "$(grep '^Editor' "$WORK/out")"
run --db "$DB" report -f table --group-domains
check "table --group-domains: Editor's two names are one" \
  "  DOMAIN       IP  PORT  PROTO  L7     CONFIDENCE  COUNT  LAST SEEN
  example.org  —   443   tcp    https  direct_sni  5      2024-05-01T09:30:00.125Z" \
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

# --- the temporary page and the browser -----------------------------------------------------
mkdir -p "$WORK/tmp"
TMPDIR="$WORK/tmp/" run --db "$DB" open
check "open: exit" 0 "$RC"
check "open: one slash before the name" "wrote $WORK/tmp/vantrel-report.html" "$ERR"
check "open: opener got the path" "$WORK/tmp/vantrel-report.html" "$(opened)"
check "open: page" "<!doctype html>" "$(head -n1 "$WORK/tmp/vantrel-report.html")"
check "open: page is the owner's only" 600 "$(stat -c %a "$WORK/tmp/vantrel-report.html")"
check "open: generation time" 1 "$(grep -cE 'generated [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [A-Z+-][A-Za-z0-9]*' "$WORK/tmp/vantrel-report.html")"

TMPDIR="$WORK/tmp" run --db "$DB" report --open
check "report --open: html to the temporary page" "wrote $WORK/tmp/vantrel-report.html" "$ERR"
check "report --open: opened" "$WORK/tmp/vantrel-report.html" "$(opened)"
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
if [[ ! -e /tmp/vantrel-report.html ]]; then
  saved_tmpdir=${TMPDIR-unset}
  unset TMPDIR
  run --db "$DB" open
  check "TMPDIR unset" "wrote /tmp/vantrel-report.html" "$ERR"
  check "TMPDIR unset: opened" "/tmp/vantrel-report.html" "$(opened)"
  [[ $saved_tmpdir == unset ]] || export TMPDIR=$saved_tmpdir
  rm -f /tmp/vantrel-report.html
  TMPDIR= run --db "$DB" open
  check "TMPDIR empty" "wrote /tmp/vantrel-report.html" "$ERR"
  check "TMPDIR empty: opened" "/tmp/vantrel-report.html" "$(opened)"
  rm -f /tmp/vantrel-report.html
fi

# The opener is missing: a note, and success. (lib.sh's run needs cat.)
mkdir -p "$WORK/nothing"
ln -s "$(command -v cat)" "$WORK/nothing/cat"
PATH="$WORK/nothing" TMPDIR="$WORK/tmp" run --db "$DB" open
check "no opener: exit" 0 "$RC"
check "no opener: note" "wrote $WORK/tmp/vantrel-report.html
could not open browser: exec: \"xdg-open\": executable file not found in \$PATH (open $WORK/tmp/vantrel-report.html manually)" "$ERR"

# What lies at the temporary page's place in a shared folder is never written through.
page="$WORK/tmp/vantrel-report.html"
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
check "--new table: heading" "Destinations new since " "$(head -n1 "$WORK/out" | cut -c1-23)"
check "--new table: first seen" 2 "$(grep -c 'FIRST SEEN' "$WORK/out")"
run --db "$WDB" report --new 7d -f md
check "--new md: first seen" 2 "$(grep -c '| Count | First seen |' "$WORK/out")"
run --db "$WDB" export --new 7d -f htm
check "--new html: header and data" "1 1" "$(grep -c '· destinations new since ' "$WORK/out") $(grep -c '"window":"new"' "$WORK/out")"
rm -f "$WORK/opened"
TMPDIR="$WORK/tmp" run --db "$WDB" open --new 7d
check "open --new: the page's window" "0:$WORK/tmp/vantrel-report.html:1" "$RC:$(opened):$(grep -c '· destinations new since ' "$WORK/tmp/vantrel-report.html")"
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

# A file made before the day rows existed, read without upgrading it: --since answers from the
# usage rows and says so.
ODB="$WORK/old.db"
cp "$WDB" "$ODB"
sqlite3 "$ODB" "DROP TABLE app_endpoint_daily; PRAGMA user_version = 1;"
chmod 0444 "$ODB"
run --db "$ODB" export --since 24h
check "old file --since: totals" "0:Editor|cdn.example.org|seen|2" "$RC:$(dests)"
check "old file --since: note" "note: this database has no per-day activity yet (vantrel adds it the next time it writes the file): --since lists the destinations last seen since then, with their all-time counts and bytes" "$ERR"
check "old file: left as it was" "0|1" "$(sqlite3 "$ODB" "SELECT count(*) FROM sqlite_master WHERE name = 'app_endpoint_daily'; PRAGMA user_version;" | paste -sd'|')"

finish
