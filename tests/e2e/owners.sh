#!/usr/bin/env bash
# Who runs each address: the owner databases (--geoip, built by tests/fixtures/make_owner_db.pl
# into $VANTREL_OWNER_DB_DIR) give every stored endpoint its AS number, organisation and
# country, shown in every export, the page and the dashboard's answers; a replaced file is read
# again at the next writer's open; without a file nothing changes.
source "$(dirname "$0")/lib.sh"
HERE=$(dirname "$0")
OWNERS=${VANTREL_OWNER_DB_DIR:?set VANTREL_OWNER_DB_DIR to the test owner databases}
export TMPDIR="$WORK"

two_syns_pcap "$WORK/a.pcap"                              # 192.0.2.10, ports 443 and 8443
python3 "$HERE/fleet_fixture.py" "$WORK/b.pcap" 1 1714554100  # curl: 198.51.100.11 and .50
python3 "$HERE/fleet_fixture.py" "$WORK/c.pcap" 2 1714554200  # firefox, git: .12, .13 and .50
new_db "$WORK/empty.db"
cp "$OWNERS/owner-asn.mmdb" "$WORK/asn.mmdb"
GEOIP=(--geoip "$WORK/asn.mmdb" --geoip "$OWNERS/owner-country.mmdb")

# owners DB: every endpoint's address, AS number, organisation and country, in address order.
owners() { sqlite3 "$1" "SELECT ip_address, quote(asn), quote(as_org), quote(country_code) FROM endpoint ORDER BY ip_address"; }

# --- no database: the columns stay empty and the outputs carry no owner -------------------
for f in a b; do "$VANTREL" --db "$WORK/plain.db" capture --pcap "$WORK/$f.pcap" >/dev/null; done
check "no database: owner columns empty" "10.9.0.1|NULL|NULL|NULL
192.0.2.10|NULL|NULL|NULL
198.51.100.11|NULL|NULL|NULL
198.51.100.50|NULL|NULL|NULL" "$(owners "$WORK/plain.db")"
check "no database: no fingerprint kept" "0" \
  "$(sqlite3 "$WORK/plain.db" "SELECT count(*) FROM meta WHERE key = 'address_owner_fingerprint'")"
for fmt in json csv md htm; do
  run --db "$WORK/plain.db" report -f "$fmt"
  cp "$WORK/out" "$WORK/plain.$fmt"
done
check "no database: json has no owner key" "0" "$(grep -c '"asn"\|"as_org"\|"country_code"' "$WORK/plain.json" || true)"
check "no database: csv header as before" \
  "app,bundle_id,platform,processes,domain,registrable_domain,ip,port,protocol,l7,attribution,count,bytes_out,bytes_in,first_seen,last_seen,executables,ech" \
  "$(head -1 "$WORK/plain.csv")"
check "no database: md tables as before" "2" \
  "$(grep -c '^| Domain | IP | Port | Proto | L7 | Confidence | Count | Last seen |$' "$WORK/plain.md")"
check "no database: page has no owner" "0" "$(grep -c '"as_org"' "$WORK/plain.htm" || true)"

# --- with the databases: owners stored and shown everywhere ---------------------------------
for f in a b; do "$VANTREL" --db "$WORK/v.db" capture --pcap "$WORK/$f.pcap" "${GEOIP[@]}" >/dev/null; done
check "owners stored" "10.9.0.1|64510|'Private Example Net'|NULL
192.0.2.10|64500|'Example Transit B.V.'|'NL'
198.51.100.11|64501|'Telemetry Example Networks'|'US'
198.51.100.50|64501|'Telemetry Example Networks'|'US'" "$(owners "$WORK/v.db")"
# Everything but the owner is what the run without databases stored.
for fmt in json csv md htm; do
  run --db "$WORK/v.db" report -f "$fmt"
  cp "$WORK/out" "$WORK/owned.$fmt"
done
check "json: owners" '192.0.2.10 443 64500 Example Transit B.V. NL
192.0.2.10 8443 64500 Example Transit B.V. NL
10.9.0.1 53 64510 Private Example Net null
198.51.100.11 443 64501 Telemetry Example Networks US
10.9.0.1 53 64510 Private Example Net null
198.51.100.50 443 64501 Telemetry Example Networks US' \
  "$(jq -r '.[].destinations[] | "\(.ip) \(.port) \(.asn) \(.as_org) \(.country_code)"' "$WORK/owned.json")"
check "json: the rest unchanged" "$(cat "$WORK/plain.json")" \
  "$(jq 'map(.destinations |= map(del(.asn, .as_org, .country_code)))' "$WORK/owned.json")"
check "csv: owner columns" "app,bundle_id,platform,processes,domain,registrable_domain,ip,port,protocol,l7,attribution,count,bytes_out,bytes_in,first_seen,last_seen,executables,ech,asn,as_org,country_code
(no process recorded),,linux,(no process recorded),,,192.0.2.10,443,tcp,https,none,1,0,0,2024-05-01T09:00:00.000Z,2024-05-01T09:00:00.000Z,,false,64500,Example Transit B.V.,NL
(no process recorded),,linux,(no process recorded),,,192.0.2.10,8443,tcp,,none,1,0,0,2024-05-01T09:00:01.000Z,2024-05-01T09:00:01.000Z,,false,64500,Example Transit B.V.,NL
curl,,linux,curl,api.alpha.example,alpha.example,10.9.0.1,53,udp,dns,dns_query,1,0,51,2024-05-01T09:01:40.000Z,2024-05-01T09:01:40.000Z,,false,64510,Private Example Net,
curl,,linux,curl,api.alpha.example,alpha.example,198.51.100.11,443,tcp,https,dns_correlated,1,0,0,2024-05-01T09:01:41.000Z,2024-05-01T09:01:41.000Z,,false,64501,Telemetry Example Networks,US
curl,,linux,curl,cdn.shared.example,shared.example,10.9.0.1,53,udp,dns,dns_query,1,0,52,2024-05-01T09:01:42.000Z,2024-05-01T09:01:42.000Z,,false,64510,Private Example Net,
curl,,linux,curl,cdn.shared.example,shared.example,198.51.100.50,443,tcp,https,dns_correlated,1,0,0,2024-05-01T09:01:43.000Z,2024-05-01T09:01:43.000Z,,false,64501,Telemetry Example Networks,US" \
  "$(cat "$WORK/owned.csv")"
check "md: owner column" "| Domain | IP | Owner | Port | Proto | L7 | Confidence | Count | Last seen |
|---|---|---|---|---|---|---|---|---|
| api.alpha.example | 10.9.0.1 | AS64510 Private Example Net | 53 | udp | dns | dns\\_query | 1 | 2024-05-01T09:01:40.000Z |
| api.alpha.example | 198.51.100.11 | AS64501 Telemetry Example Networks, US | 443 | tcp | https | dns\\_correlated | 1 | 2024-05-01T09:01:41.000Z |
| cdn.shared.example | 10.9.0.1 | AS64510 Private Example Net | 53 | udp | dns | dns\\_query | 1 | 2024-05-01T09:01:42.000Z |
| cdn.shared.example | 198.51.100.50 | AS64501 Telemetry Example Networks, US | 443 | tcp | https | dns\\_correlated | 1 | 2024-05-01T09:01:43.000Z |" \
  "$(sed -n '/^## curl/,$p' "$WORK/owned.md" | grep '^|')"
check "html: owners in the page's data" "6" \
  "$(grep -o '"asn":[0-9]*,"as_org":"[^"]*"' "$WORK/owned.htm" | grep -c 'Example Transit B.V.\|Telemetry Example Networks\|Private Example Net')"
check "html: the page shows them" "1" "$(grep -c 'function ownerText' "$WORK/owned.htm")"
run --db "$WORK/v.db" report -f csv --group-domains
check "grouped csv: a group's shared owner" \
  "curl,,linux,curl,shared.example,shared.example,,443,tcp,https,dns_correlated,1,0,0,2024-05-01T09:01:43.000Z,2024-05-01T09:01:43.000Z,,false,64501,Telemetry Example Networks,US" \
  "$(grep '^curl,,linux,curl,shared.example,shared.example,,443,' "$WORK/out")"

# The dashboard's answers, from a server on a port the system picks (its start line names it).
"$VANTREL" --db "$WORK/v.db" serve --addr "127.0.0.1:0" >"$WORK/serve.out" 2>&1 &
SERVE=$!
trap 'kill $SERVE 2>/dev/null || true; rm -rf "$WORK"' EXIT
for _ in $(seq 100); do grep -q 'http://' "$WORK/serve.out" && break; sleep 0.1; done
BASE=$(grep -o 'http://127.0.0.1:[0-9]*' "$WORK/serve.out")
PORT=${BASE##*:}
CURL_ID=$(curl -s "http://127.0.0.1:$PORT/api/apps" | jq -r '.apps[] | select(.name == "curl") | .id')
check "dashboard: a card's destinations" "10.9.0.1 64510 Private Example Net null
198.51.100.11 64501 Telemetry Example Networks US
10.9.0.1 64510 Private Example Net null
198.51.100.50 64501 Telemetry Example Networks US" \
  "$(curl -s "http://127.0.0.1:$PORT/api/app?id=$CURL_ID&sort=name" |
     jq -r '.destinations[] | "\(.ip) \(.asn) \(.as_org) \(.country_code)"')"
check "dashboard: csv download" "ech,asn,as_org,country_code" \
  "$(curl -s "http://127.0.0.1:$PORT/export.csv" | head -1 | grep -o 'ech,asn.*')"
check "dashboard: inventory" "Example Transit B.V." \
  "$(curl -s "http://127.0.0.1:$PORT/api/inventory" | jq -r '[.[].destinations[]?.as_org] | map(select(. != null)) | .[0]')"
kill "$SERVE"
wait "$SERVE" 2>/dev/null || true

# --- a writer without databases, then with them again: the new address is looked up --------
"$VANTREL" --db "$WORK/v.db" capture --pcap "$WORK/c.pcap" >/dev/null
check "stored without databases: no owner" "198.51.100.12|NULL|NULL|NULL" \
  "$(owners "$WORK/v.db" | grep '^198.51.100.12|')"
"$VANTREL" --db "$WORK/v.db" capture --pcap "$WORK/no-packets.pcap" "${GEOIP[@]}" >/dev/null
check "same databases again: the new address looked up" "198.51.100.12|64501|'Telemetry Example Networks'|'US'" \
  "$(owners "$WORK/v.db" | grep '^198.51.100.12|')"

# --- the file replaced: the next writer reads every owner again ------------------------------
before=$(sqlite3 "$WORK/v.db" "SELECT value FROM meta WHERE key = 'address_owner_fingerprint'")
cp "$OWNERS/owner-asn-changed.mmdb" "$WORK/asn.mmdb.new"
mv "$WORK/asn.mmdb.new" "$WORK/asn.mmdb"
"$VANTREL" --db "$WORK/v.db" capture --pcap "$WORK/no-packets.pcap" "${GEOIP[@]}" >/dev/null
check "changed file: the owner changes" "192.0.2.10|64499|'Renamed Transit'|'NL'" \
  "$(owners "$WORK/v.db" | grep '^192.0.2.10|')"
check "changed file: the others stay" "198.51.100.11|64501|'Telemetry Example Networks'|'US'" \
  "$(owners "$WORK/v.db" | grep '^198.51.100.11|')"
after=$(sqlite3 "$WORK/v.db" "SELECT value FROM meta WHERE key = 'address_owner_fingerprint'")
check "changed file: a new fingerprint kept" "yes" "$([[ -n "$after" && "$after" != "$before" ]] && echo yes)"
run --db "$WORK/v.db" report -f json
check "changed file: json shows the new owner" "64499 Renamed Transit" \
  "$(jq -r '.[0].destinations[0] | "\(.asn) \(.as_org)"' "$WORK/out")"
# A watch reads a replaced file at its next cycle.
cp "$OWNERS/owner-asn.mmdb" "$WORK/asn.mmdb.new"
mv "$WORK/asn.mmdb.new" "$WORK/asn.mmdb"
run --db "$WORK/v.db" watch --once --pcap "$WORK/no-packets.pcap" "${GEOIP[@]}"
check "watch: the file read again" "192.0.2.10|64500|'Example Transit B.V.'|'NL'" \
  "$(owners "$WORK/v.db" | grep '^192.0.2.10|')"

# --- a writer without databases changes nothing stored -----------------------------------
snapshot=$(owners "$WORK/v.db")
"$VANTREL" --db "$WORK/v.db" capture --pcap "$WORK/no-packets.pcap" >/dev/null
check "no database later: owners kept" "$snapshot" "$(owners "$WORK/v.db")"

# --- errors ----------------------------------------------------------------------------------
run --db "$WORK/v.db" capture --pcap "$WORK/no-packets.pcap" --geoip "$WORK/none.mmdb"
check "missing file" "1 vantrel: open geoip database \"$WORK/none.mmdb\": No such file or directory" "$RC $ERR"
printf 'not a database' >"$WORK/bad.mmdb"
run --db "$WORK/v.db" scan --geoip "$WORK/bad.mmdb"
check "damaged file" "1 vantrel: open geoip database \"$WORK/bad.mmdb\": The MaxMind DB file contains invalid metadata" "$RC $ERR"
check "errors store nothing" "$snapshot" "$(owners "$WORK/v.db")"

finish
