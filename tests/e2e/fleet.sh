#!/usr/bin/env bash
# The fleet against a real ClickHouse: Debian's clickhouse-server, started here on loopback as
# an unprivileged user with its own configuration in a temporary folder, and stopped at the end.
# Three hosts' databases (replays of small captures) are pushed and read back; pushes are
# repeated, cut off by a stopped server, and refused for a wrong password.
source "$(dirname "$0")/lib.sh"
HERE=$(cd "$(dirname "$0")" && pwd)

source "$HERE/clickhouse_lib.sh"
trap 'stop_server; rm -rf "$WORK"' EXIT
start_server

export VANTREL_FLEET_PASSWORD=$PASSWORD
URL="http://vantrel@127.0.0.1:$PORT/"

# --- init: the tables, twice (it is idempotent), and the statements it would run.
run fleet init --to "$URL"
check "init exit" "0" "$RC"
check "init: a new fleet has nothing to fill from" "fleet tables ready at ${URL}default" "$ERR"
run fleet init --to "$URL"
check "init again" "0" "$RC"
check "tables" "vantrel_apps
vantrel_daily
vantrel_first_seen
vantrel_first_seen_feed
vantrel_usage
vantrel_usage_by_pair
vantrel_usage_by_pair_feed" "$(query "SELECT name FROM system.tables WHERE database = 'default' ORDER BY name")"
run fleet init --print
check "init --print" "5 2" "$(grep -c '^CREATE TABLE IF NOT EXISTS vantrel_' <<<"$OUT") $(grep -c '^CREATE MATERIALIZED VIEW IF NOT EXISTS vantrel_' <<<"$OUT")"

# --- three hosts, pushed.
for h in 1 2 3; do
  python3 "$HERE/fleet_fixture.py" "$WORK/h$h.pcap" "$h"
  "$VANTREL" --db "$WORK/h$h.db" capture --pcap "$WORK/h$h.pcap" >/dev/null 2>&1
  run --db "$WORK/h$h.db" push --to "$URL" --host-id "id-$h" --host-name "host$h"
  check "push host$h" "0" "$RC"
done
# usage DB: the number of usage rows and their total count in a local database.
usage() {
  sqlite3 "$1" "SELECT COUNT(*) || char(9) || SUM(observation_count) FROM app_endpoint_usage"
}
rows3=$(usage "$WORK/h3.db" | cut -f1)
check "push message" "1" "$(grep -c "^pushed $rows3 usage row(s), $rows3 day row(s) and 2 application(s) of host3 to http://vantrel@127.0.0.1:" <<<"$ERR")"
# fleet_usage: the same over the three hosts as the fleet holds them.
fleet_usage() {
  query "SELECT count(), sum(count) FROM vantrel_usage FINAL WHERE host_id LIKE 'id-_'"
}
local_usage() {
  sqlite3 "$WORK/h1.db" "ATTACH '$WORK/h2.db' AS h2; ATTACH '$WORK/h3.db' AS h3;
    SELECT COUNT(*) || char(9) || SUM(observation_count) FROM (
      SELECT observation_count FROM app_endpoint_usage UNION ALL
      SELECT observation_count FROM h2.app_endpoint_usage UNION ALL
      SELECT observation_count FROM h3.app_endpoint_usage)"
}
check "fleet rows = local rows" "$(local_usage)" "$(fleet_usage)"

# The fleet's report is the union of the three local ones, each row under its host.
union_equal() {
  python3 - "$WORK" <<'PY'
import json, sys
work = sys.argv[1]
def rows(apps, host=None):
    out = []
    for a in apps:
        for d in a.get("destinations") or []:
            out.append((host or a.get("host"), a["name"], tuple(a["processes"] or []),
                        d.get("domain", ""), d.get("ip", ""), d["port"], d["protocol"], d["attribution"],
                        d["first_seen"], d["last_seen"], d["count"], d["bytes_out"], d["bytes_in"]))
    return sorted(out)
local = []
for h in (1, 2, 3):
    local += rows(json.load(open(f"{work}/local{h}.json")), f"host{h}")
fleet = rows(json.load(open(f"{work}/fleet.json")))
print("equal" if sorted(local) == fleet and local else f"local {sorted(local)}\nfleet {fleet}")
PY
}
for h in 1 2 3; do "$VANTREL" --db "$WORK/h$h.db" export -f json >"$WORK/local$h.json"; done
run fleet report --from "$URL" -f json
check "fleet report exit" "0" "$RC"
printf '%s\n' "$OUT" >"$WORK/fleet.json"
check "fleet = union of hosts" "equal" "$(union_equal)"
run fleet report --from "$URL" --host host2
check "--host" "0" "$RC"
check "--host shows only host2" "0" "$(grep -c 'curl\|apt' <<<"$OUT" || true)"

# --- pushing again sends nothing and changes nothing.
run --db "$WORK/h1.db" push --to "$URL" --host-id id-1 --host-name host1
check "second push sends nothing" "1" "$(grep -c '^pushed 0 usage row(s), 0 day row(s)' <<<"$ERR")"
check "second push changes nothing" "$(local_usage)" "$(fleet_usage)"
"$VANTREL" --db "$WORK/h1.db" capture --pcap "$WORK/h1.pcap" >/dev/null 2>&1
run --db "$WORK/h1.db" push --to "$URL" --host-id id-1 --host-name host1
rows1=$(usage "$WORK/h1.db" | cut -f1)
check "changed rows sent again" "1" "$(grep -c "^pushed $rows1 usage row(s)" <<<"$ERR")"
check "re-sent rows replace their copies" "$(local_usage)" "$(fleet_usage)"

# --- a big host, its push cut off by a stopped server, then done again.
python3 "$HERE/../../bench/make_pktap_pcap.py" "$WORK/big.pcap" 60000 --flows 20000
"$VANTREL" --db "$WORK/big.db" capture --pcap "$WORK/big.pcap" >/dev/null 2>&1
want=$(sqlite3 "$WORK/big.db" "SELECT COUNT(*) || char(9) || SUM(observation_count) || char(9) || SUM(total_bytes_out) FROM app_endpoint_usage")
"$VANTREL" --db "$WORK/big.db" push --to "$URL" --host-id id-big --batch-rows 2 \
  >"$WORK/cut.out" 2>"$WORK/cut.err" &
pusher=$!
# The server stops once the first batches are in.
for _ in $(seq 1 200); do
  [[ $(query "SELECT count() FROM vantrel_usage WHERE host_id = 'id-big'") -gt 0 ]] && break
  sleep 0.05
done
stop_server
set +e; wait "$pusher"; cut_rc=$?; set -e
start_server
run --db "$WORK/big.db" push --to "$URL" --host-id id-big --batch-rows 500
check "push after the cut" "0" "$RC"
check "nothing lost or counted twice" "$want" \
  "$(query "SELECT count(), sum(count), sum(bytes_out) FROM vantrel_usage FINAL WHERE host_id = 'id-big'")"
check "the push was cut off" "1" "$cut_rc"
check "cut push: one line" "1" "$(wc -l <"$WORK/cut.err")"

# --- a stopped server and a wrong password: one clear line each, and the rows stay pending.
stop_server
run --db "$WORK/h3.db" push --to "$URL" --host-id id-3
check "server down: exit" "1" "$RC"
check "server down: one line" "1" "$(grep -c '^vantrel: cannot reach ClickHouse at http://vantrel@127.0.0.1:' <<<"$ERR")"
start_server
VANTREL_FLEET_PASSWORD=wrong run --db "$WORK/h3.db" push --to "$URL" --host-id id-3
check "wrong password" "vantrel: ClickHouse at http://vantrel@127.0.0.1:$PORT/default refused the login of user \"vantrel\": wrong user or password" "$ERR"
check "wrong password: exit" "1" "$RC"
run --db "$WORK/h3.db" push --to "$URL" --host-id id-3 --host-name "host3"
check "password on the command line refused" "1" \
  "$("$VANTREL" --db "$WORK/h3.db" push --to "http://vantrel:$PASSWORD@127.0.0.1:$PORT/" 2>&1 | grep -c "shows in every user's ps" || true)"

# --- what is new across the fleet: a fourth host saw host1's names a month ago, so only the
# (application, registrable domain) pairs that no host had before today are new.
python3 "$HERE/fleet_fixture.py" "$WORK/old.pcap" 1 $(( $(date +%s) - 30 * 86400 ))
"$VANTREL" --db "$WORK/old.db" capture --pcap "$WORK/old.pcap" >/dev/null 2>&1
run --db "$WORK/old.db" push --to "$URL" --host-id id-old --host-name oldhost
check "old host pushed" "0" "$RC"
run fleet report --from "$URL" --new 1d -f json
check "--new exit" "0" "$RC"
check "--new: pairs new anywhere, with their hosts" "host2 firefox 10.9.0.1
host2 firefox beta.example
host2 firefox shared.example
host2 git 10.9.0.1
host2 git beta.example
host3 apt 10.9.0.1
host3 apt gamma.example" "$(python3 -c '
import json, sys
rows = set()
for a in json.load(sys.stdin):
    for d in a["destinations"]:
        assert d["window"] == "new", d
        rows.add((a["host"], a["name"], d.get("registrable_domain") or d.get("domain") or d["ip"]))
print("\n".join(" ".join(r) for r in sorted(rows)))' <<<"$OUT")"
# The same hosts in a fleet made before the first-seen tables: the usage rows' tables only
# (the first three statements), pushed, then brought up to date by init, which fills the new
# tables once from the rows there, and answers --new alike.
query "CREATE DATABASE upgraded"
"$VANTREL" fleet init --print | head -n 3 | sed 's/;$//' | while IFS= read -r sql; do
  curl -sS -u "vantrel:$PASSWORD" "http://127.0.0.1:$PORT/?database=upgraded" --data-binary "$sql"
done
UPGRADED="http://vantrel@127.0.0.1:$PORT/upgraded"
for h in 1 2 3; do
  "$VANTREL" --db "$WORK/h$h.db" push --to "$UPGRADED" --host-id "id-$h" --host-name "host$h" 2>/dev/null
done
"$VANTREL" --db "$WORK/old.db" push --to "$UPGRADED" --host-id id-old --host-name oldhost 2>/dev/null
run fleet init --to "$UPGRADED"
check "upgrade: filled once" "fleet tables ready at $UPGRADED; first sightings taken from the $(query "SELECT count() FROM upgraded.vantrel_usage") usage row(s) stored" "$ERR"
run fleet init --to "$UPGRADED"
check "upgrade: not filled again" "fleet tables ready at $UPGRADED" "$ERR"
check "upgrade: every usage row copied, every pair's first sighting" "$(query "SELECT count(), uniqExact(app, if(registrable_domain != '', registrable_domain, if(domain != '', domain, ip))), min(first_seen_ms) FROM upgraded.vantrel_usage FINAL")" \
  "$(query "SELECT (SELECT count() FROM upgraded.vantrel_usage_by_pair FINAL), count(), min(f) FROM (SELECT minMerge(first_seen_ms) AS f FROM upgraded.vantrel_first_seen GROUP BY app, pair)")"
new_rows() {
  python3 -c '
import json, sys
rows = set()
for a in json.load(sys.stdin):
    for d in a["destinations"]:
        rows.add((a["host"], a["name"], d.get("domain", ""), d["ip"], d["port"], d["count"]))
print("\n".join(" ".join(map(str, r)) for r in sorted(rows)))'
}
run fleet report --from "$URL" --new 1d -f json
want_new=$(new_rows <<<"$OUT")
run fleet report --from "$UPGRADED" --new 1d -f json
check "upgrade: --new as on a fleet made new" "$want_new" "$(new_rows <<<"$OUT")"

run fleet report --from "$URL" --since 1d --host oldhost
check "--since: nothing of oldhost today" "0" "$RC"
check "--since: empty" "" "$(grep -c curl <<<"$OUT" | grep -v '^0$' || true)"

# --- the service pushes on its own, every interval.
python3 "$HERE/fleet_fixture.py" "$WORK/w.pcap" 2
set +e
# A replay ends with its file: the recording comes through a pipe that stays open for a while,
# its records followed by one that holds no packet, long after them, so that the replay's time
# moves on and its flows reach the database (and the pushes) while the pipe stays open.
{ cat "$WORK/w.pcap"; printf '\0\0\0\xf0\0\0\0\0\x01\0\0\0\x01\0\0\0\0'; sleep 6; } | timeout -s INT 8 "$VANTREL" --db "$WORK/w.db" watch --pcap - \
  --interval 1s --push "$URL" --push-every 1s --host-id id-watch --host-name watcher \
  >"$WORK/watch.out" 2>"$WORK/watch.err"
set -e
check "watch pushed" "$(usage "$WORK/w.db")" \
  "$(query "SELECT count(), sum(count) FROM vantrel_usage FINAL WHERE host_id = 'id-watch'")"

# --- hostile names: bytes that are not UTF-8 and control characters in a process name, in a
# domain and in the host's name, pushed beside the clean hosts. Every text column is made
# valid UTF-8 by one rule (each bad byte U+FFFD), so the application and its destinations keep
# one key and stay joined, and every report format shows every host's rows. They go to a
# database of their own with the three clean hosts, so that the reports read those hosts'
# rows and not the big host's.
MIXED="http://vantrel@127.0.0.1:$PORT/mixed"
query "CREATE DATABASE mixed"
run fleet init --to "$MIXED"
check "mixed: init" "0" "$RC"
for h in 1 2 3; do
  run --db "$WORK/h$h.db" push --to "$MIXED" --host-id "id-$h" --host-name "host$h"
  check "mixed: push host$h" "0" "$RC"
done
HOSTILE=$'hostile\xff\x01'
python3 "$HERE/fleet_fixture.py" "$WORK/x.pcap" hostile
"$VANTREL" --db "$WORK/x.db" capture --pcap "$WORK/x.pcap" >/dev/null 2>&1
rowsx=$(usage "$WORK/x.db" | cut -f1)
run --db "$WORK/x.db" push --to "$MIXED" --host-id id-hostile --host-name "$HOSTILE"
check "hostile push" "0" "$RC"
check "hostile push: every row sent" "pushed $rowsx usage row(s), $rowsx day row(s) and 1 application(s) of hostile\\xff\\x01 to $MIXED" "$ERR"
check "hostile names stored by the rule" "686F7374696C65EFBFBD01	6576EFBFBD696C1B5B324A	['6576EFBFBD696C1B5B324A']" \
  "$(query "SELECT hex(host_name), hex(app), arrayMap(p -> hex(p), processes) FROM mixed.vantrel_apps FINAL WHERE host_id = 'id-hostile'")"
check "hostile destinations keyed as their application" "$rowsx" \
  "$(query "SELECT count() FROM mixed.vantrel_usage FINAL WHERE host_id = 'id-hostile' AND app_key IN (SELECT app_key FROM mixed.vantrel_apps FINAL WHERE host_id = 'id-hostile')")"
check "hostile domain stored by the rule" "1" \
  "$(query "SELECT count() FROM mixed.vantrel_usage FINAL WHERE host_id = 'id-hostile' AND hex(domain) = '78EFBFBD28792E626164012E6578616D706C65'")"

# hosts_equal: each named host's rows in the fleet's JSON report ($WORK/fleet.json) are its
# local database's (exported as JSON, invalid UTF-8 written as U+FFFD there too), and the
# report holds every destination row the fleet has.
hosts_equal() {
  python3 - "$WORK" "$1" <<'PY2'
import json, sys
work, total = sys.argv[1], int(sys.argv[2])
def rows(apps, host=None):
    out = []
    for a in apps:
        for d in a.get("destinations") or []:
            out.append((host or a.get("host"), a["name"], tuple(a["processes"] or []),
                        d.get("domain", ""), d.get("ip", ""), d["port"], d["protocol"],
                        d["first_seen"], d["last_seen"], d["count"], d["bytes_out"], d["bytes_in"]))
    return sorted(out)
fleet_apps = json.load(open(f"{work}/fleet.json"))
fleet = rows(fleet_apps)
hosts = {"host1": "h1", "host2": "h2", "host3": "h3", "hostile\ufffd\x01": "x"}
bad = []
for host, db in hosts.items():
    local = rows(json.load(open(f"{work}/local-{db}.json")), host)
    mine = [r for r in fleet if r[0] == host]
    if not local or local != mine:
        bad.append(f"{host!r}: local {local}\nfleet {mine}")
if len(fleet) != total:
    bad.append(f"{len(fleet)} destinations in the report, {total} in the fleet")
print("\n".join(bad) or "equal")
PY2
}
for db in h1 h2 h3 x; do "$VANTREL" --db "$WORK/$db.db" export -f json >"$WORK/local-$db.json"; done
all_rows=$(query "SELECT count() FROM mixed.vantrel_usage FINAL")
run fleet report --from "$MIXED" -f json
check "report beside a hostile host: exit" "0" "$RC"
check "report beside a hostile host: no complaint" "" "$ERR"
printf '%s\n' "$OUT" >"$WORK/fleet.json"
check "every host's rows, the hostile host's joined" "equal" "$(hosts_equal "$all_rows")"
apps=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$WORK/fleet.json")
run fleet report --from "$MIXED"
check "table: exit" "0" "$RC"
check "table: a heading with its host per application" "$apps" "$(grep -c '^[^ ].*  host: ' <<<"$OUT")"
check "table: every destination" "$all_rows" "$(grep -cE '  [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z$' <<<"$OUT")"
check "table: the hostile heading, escaped" "1" \
  "$(grep -cxF $'ev\uFFFDil\\x1b[2J  host: hostile\uFFFD\\x01' <<<"$OUT")"
run fleet report --from "$MIXED" -f csv
check "csv: exit" "0" "$RC"
check "csv: a row per destination, each with its host" "host $all_rows 4" "$(python3 -c '
import csv, sys
rows = list(csv.reader(sys.stdin))
print(rows[0][-1], len(rows) - 1, len({r[-1] for r in rows[1:]}))' <<<"$OUT")"
run fleet report --from "$MIXED" -f md
check "md: exit" "0" "$RC"
check "md: the host of every application" "$apps" "$(grep -c '^- \*\*host:\*\* ' <<<"$OUT")"
run fleet report --from "$MIXED" -f html -o "$WORK/fleet.html"
check "html: exit" "0" "$RC"
check "html: the hostile host's application" "1" "$(grep -c 'ev\\ufffdil' "$WORK/fleet.html")"
run fleet report --from "$MIXED" --host "$HOSTILE" -f json
check "--host with a hostile name" "1 $rowsx" "$(python3 -c '
import json, sys
apps = json.load(sys.stdin)
print(len(apps), sum(len(a["destinations"]) for a in apps))' <<<"$OUT")"

# --- rows another client stored in raw bytes, and one no report can read (a time past any
# date): the raw names join by the same rule, the unreadable row is named in one line, and
# everything else is still reported.
# (The applications' row with every column of today's table: the facts' columns last, empty.)
printf 'id-raw\traw\tname:r\xffw\tr\xffw\t\tlinux\t[]\t[]\t1\t[]\t\t0\t\t\t\t\t\n' | insert_rows vantrel_apps mixed
printf 'id-raw\traw\tname:r\xffw\tr\xffw\t%s\t\t198.51.100.%s\t443\ttcp\t1\t%s\t2000\t1\t0\t0\t1\n' \
  $'z\xfe.example' 99 1000 big.example 98 18446744073709551615 | insert_rows vantrel_usage mixed
run fleet report --from "$MIXED" -f json
check "raw rows: exit" "0" "$RC"
check "raw rows: the unreadable one in one line" \
  "skipped a row of vantrel_usage (host_id \"id-raw\", app_key \"name:r"$'\uFFFD'"w\", domain \"big.example\", ip \"198.51.100.98\", port 443): its first_seen_ms \"18446744073709551615\" is not a number up to 9223372036854775807" "$ERR"
printf '%s\n' "$OUT" >"$WORK/fleet.json"
check "raw rows: joined by the rule, the rest all there" "equal
r"$'\uFFFD'"w z"$'\uFFFD'".example" "$(hosts_equal "$((all_rows + 1))"; python3 -c '
import json, sys
for a in json.load(open(sys.argv[1])):
    if a["host"] == "raw":
        print(a["name"], " ".join(d["domain"] for d in a["destinations"]))' "$WORK/fleet.json")"

# --- a row the fleet's tables cannot hold (a negative byte count written into the local file)
# among good ones: the good rows arrive, the bad one is named in one line, and the later pushes
# carry on past it instead of stopping at it for good.
python3 "$HERE/fleet_fixture.py" "$WORK/r.pcap" 2
"$VANTREL" --db "$WORK/r.db" capture --pcap "$WORK/r.pcap" >/dev/null 2>&1
sqlite3 "$WORK/r.db" "UPDATE app_endpoint_usage SET total_bytes_out = -5 WHERE domain_id =
  (SELECT domain_id FROM domain WHERE fqdn = 'www.beta.example')"
rowsr=$(usage "$WORK/r.db" | cut -f1)
run --db "$WORK/r.db" push --to "$URL" --host-id id-rej --host-name rej
check "bad row: exit" "0" "$RC"
check "bad row: named in one line, the rest pushed" "skipped a row of vantrel_usage (app \"firefox\", domain \"www.beta.example\", ip 198.51.100.12, port 443/tcp): bytes_out -5 is negative
pushed $((rowsr - 1)) usage row(s), $rowsr day row(s) and 2 application(s) of rej to http://vantrel@127.0.0.1:$PORT/default; 1 row(s) left out" "$ERR"
# good: the usage rows the fleet can hold, as the fleet holds them for the host.
good_local() {
  sqlite3 "$WORK/r.db" "SELECT COUNT(*) FROM app_endpoint_usage WHERE COALESCE(total_bytes_out, 0) >= 0"
}
good_fleet() { query "SELECT count() FROM vantrel_usage FINAL WHERE host_id = 'id-rej'"; }
check "bad row: the good rows arrived" "$(good_local)" "$(good_fleet)"
check "bad row: its day row arrived" "1" \
  "$(query "SELECT count() FROM vantrel_daily FINAL WHERE host_id = 'id-rej' AND domain = 'www.beta.example'")"
python3 "$HERE/fleet_fixture.py" "$WORK/r3.pcap" 3
"$VANTREL" --db "$WORK/r.db" capture --pcap "$WORK/r3.pcap" >/dev/null 2>&1
run --db "$WORK/r.db" push --to "$URL" --host-id id-rej --host-name rej
check "later push: exit" "0" "$RC"
check "later push: carries on, one line" "1 0" "$(wc -l <<<"$ERR") $(grep -c skipped <<<"$ERR" || true)"
check "later push: the new rows arrived" "$(good_local)" "$(good_fleet)"
run --db "$WORK/r.db" push --to "$URL" --host-id id-rej --host-name rej
check "the bad row is not tried again" "pushed 0 usage row(s), 0 day row(s) and 4 application(s) of rej to http://vantrel@127.0.0.1:$PORT/default" "$ERR"

# --- a row the server refuses although it looked right here (a stricter table: protocols of
# three letters at most): the batch is halved until the row stands alone, the rest arrive.
query "CREATE DATABASE strict"
"$VANTREL" fleet init --print | sed 's/;$//' | while IFS= read -r sql; do
  # The usage rows' copy sorted by pair is made as strict as the usage table it copies.
  [[ $sql == *"EXISTS vantrel_usage "* || $sql == *"EXISTS vantrel_usage_by_pair "* ]] &&
    sql=${sql/protocol String/protocol FixedString(3)}
  curl -sS -u "vantrel:$PASSWORD" "http://127.0.0.1:$PORT/?database=strict" --data-binary "$sql"
done
cp "$WORK/h2.db" "$WORK/s.db"
# The destination's day rows too, as a rollup would have written them: a push finds the changed
# usage rows through their day rows.
sqlite3 "$WORK/s.db" "UPDATE app_endpoint_usage SET l4_protocol = 'sctp' WHERE domain_id =
  (SELECT domain_id FROM domain WHERE fqdn = 'git.beta.example');
  UPDATE app_endpoint_daily SET l4_protocol = 'sctp' WHERE domain_id =
  (SELECT domain_id FROM domain WHERE fqdn = 'git.beta.example')"
rowss=$(usage "$WORK/s.db" | cut -f1)
run --db "$WORK/s.db" push --to "http://vantrel@127.0.0.1:$PORT/strict" --host-id id-s --host-name s
check "refused row: exit" "0" "$RC"
check "refused row: found and named, the rest pushed" "the server refused a row of vantrel_usage (app \"git\", domain \"git.beta.example\", ip 198.51.100.13, port 443/sctp): ClickHouse at http://vantrel@127.0.0.1:$PORT/strict answered 500: Too large value for FixedString(3): (at row 1)
pushed $((rowss - 1)) usage row(s), $rowss day row(s) and 2 application(s) of s to http://vantrel@127.0.0.1:$PORT/strict; 1 row(s) left out" "$ERR"
check "refused row: the others arrived" "$((rowss - 1))" \
  "$(query "SELECT count() FROM strict.vantrel_usage FINAL WHERE host_id = 'id-s' AND protocol != 'sct'")"

# --- tables made by an older vantrel: the applications' table without the columns of units,
# packages and containers. A push there goes without them and says so; `fleet init` adds the
# columns (ClickHouse 18 has no ADD COLUMN IF NOT EXISTS, so it adds only those missing), the
# rows pushed before read as empty, and the next push carries the facts, which every report
# form shows and `--by` groups.
query "CREATE DATABASE old"
OLD_URL="http://vantrel@127.0.0.1:$PORT/old"
oldq() { curl -sS -u "vantrel:$PASSWORD" "http://127.0.0.1:$PORT/?database=old" --data-binary "$1"; }
oldq "CREATE TABLE vantrel_apps (host_id String, host_name String, app_key String, app String,
  bundle_id String, platform String, processes Array(String), executables Array(String),
  version UInt64) ENGINE = ReplacingMergeTree(version) ORDER BY (host_id, app_key)"
"$VANTREL" fleet init --print | sed 's/;$//' | grep -v 'EXISTS vantrel_apps ' | while IFS= read -r sql; do
  oldq "$sql"
done
cp "$WORK/h2.db" "$WORK/facts.db"
sqlite3 "$WORK/facts.db" "
  UPDATE process SET executable_path = '/usr/bin/' || process_name,
    unit = CASE process_name WHEN 'git' THEN 'backup.service' ELSE NULL END;
  UPDATE application SET package = CASE name WHEN 'git' THEN 'git' ELSE '' END;
  UPDATE application SET container_runtime = 'docker', container_id = '$(printf 'c%.0s' {1..64})',
    container_name = 'web', container_image = 'firefox:esr' WHERE name = 'firefox'"
run --db "$WORK/facts.db" push --to "$OLD_URL" --host-id id-f --host-name facts
check "old tables: push exit" "0" "$RC"
check "old tables: the push says what it left out" "the fleet's tables lack the columns of units, packages and containers, which were left out: run \"vantrel fleet init\" to add them" "$(tail -n 1 <<<"$ERR")"
run fleet report --from "$OLD_URL" -f json
check "old tables: report exit" "0" "$RC"
check "old tables: applications without facts" "firefox - -
git - -" "$(jq -r '.[] | "\(.name) \(.units // "-") \(.package // "-")"' <<<"$OUT" | sort)"
columns() { oldq "SELECT name FROM system.columns WHERE database = 'old' AND table = 'vantrel_apps' FORMAT TabSeparated" | tr '\n' ' '; }
run fleet init --to "$OLD_URL"
check "old tables: init exit" "0" "$RC"
check "old tables: init adds the columns" "host_id host_name app_key app bundle_id platform processes executables version units package package_checked container_runtime container_id container_name container_image pod_uid " "$(columns)"
run fleet init --to "$OLD_URL"
check "old tables: init again" "0" "$RC"
check "old tables: init again adds nothing" "17" "$(columns | wc -w)"
run fleet report --from "$OLD_URL" -f json
check "upgraded tables: the rows from before read as empty" "firefox - -
git - -" "$(jq -r '.[] | "\(.name) \(.units // "-") \(.package // "-")"' <<<"$OUT" | sort)"
run --db "$WORK/facts.db" push --to "$OLD_URL" --host-id id-f --host-name facts
check "upgraded tables: push exit, nothing said" "0 0" "$RC $(grep -c 'lack the columns' <<<"$ERR" || true)"
run fleet report --from "$OLD_URL" -f json
check "upgraded tables: the facts read back" 'firefox [] null {"runtime":"docker","id":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","name":"web","image":"firefox:esr"}
git ["backup.service"] "git" null' \
  "$(jq -c -r '.[] | "\(.name) \(.units // [] | tojson) \(.package | tojson) \(.container | tojson)"' <<<"$OUT" | sort)"
run fleet report --from "$OLD_URL"
check "upgraded tables: the table shows them" "git  git from package git  host: facts
  processes: git
  executables: /usr/bin/git
  unit: backup.service" "$(grep -A3 '^git ' <<<"$OUT")"
check "upgraded tables: a checked executable of no package" "firefox  /usr/bin/firefox from no package  host: facts" \
  "$(grep '^firefox ' <<<"$OUT")"
run fleet report --from "$OLD_URL" --by unit
check "fleet report --by unit" "unit backup.service: 1 application
no unit: 1 application" "$(grep ': [0-9]* application' <<<"$OUT")"
run fleet report --from "$OLD_URL" --by container -f csv
check "fleet report --by container, csv" "firefox docker cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc
git - -" "$(python3 -c '
import csv, sys
rows = list(csv.DictReader(sys.stdin))
seen = sorted({(r["app"], r["container_runtime"] or "-", r["group_container_id"] or "-") for r in rows})
print("\n".join(" ".join(s) for s in seen))' <<<"$OUT")"
run fleet report --from "$OLD_URL" --by pod
check "fleet report --by pod: refused" "1 vantrel: invalid argument \"pod\" for \"--by\" flag: want app, unit or container" "$RC $ERR"

finish
