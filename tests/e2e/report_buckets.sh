#!/usr/bin/env bash
# `report --by hour|day` (and export's and open's): each application's traffic by UTC hour or
# day, in every format, over known hour and day rows (traffic.sql), and over what a capture
# recorded and its rollup folded.
source "$(dirname "$0")/lib.sh"

DB="$WORK/t.db"
new_db "$DB"
sqlite3 "$DB" <"$(dirname "$0")/traffic.sql"

# --- the table ------------------------------------------------------------------------------
run --db "$DB" report --by hour
check "hour: table" "0 Traffic by hour (UTC), every hour kept; hours without traffic are left out

Mail
  HOUR (UTC)        CONNECTIONS  OUT  IN
  2024-04-30 23:00  1            10   100
  2024-05-01 08:00  3            25   2.0K
  2024-05-01 09:00  4            39K  1.2M

zoom
  HOUR (UTC)        CONNECTIONS  OUT  IN
  2024-05-01 09:00  3            30   300" "$RC $OUT"
check "hour: nothing on stderr" "" "$ERR"
# --since starts at the hour of WHEN; the hour before it is left out.
run --db "$DB" report --by hour --since 2024-05-01T08:59:59Z
check "hour --since: from its hour" "0 Traffic by hour (UTC), from 2024-05-01 08:00 on; hours without traffic are left out
  2024-05-01 08:00  3            25   2.0K" "$RC $(head -1 <<<"$OUT")
$(grep '^  2024-05-01 08:00' <<<"$OUT")"
check "hour --since: no earlier hour" "" "$(grep '2024-04-30' <<<"$OUT" || true)"
run --db "$DB" report --by day --since 2024-04-30T23:30:00Z
check "day --since: the day of WHEN counts whole" "0 Traffic by day (UTC), from 2024-04-30 on; days without traffic are left out

Mail
  DAY (UTC)   CONNECTIONS  OUT  IN
  2024-04-30  1            10   100
  2024-05-01  7            39K  1.2M

zoom
  DAY (UTC)   CONNECTIONS  OUT  IN
  2024-05-01  3            30   300" "$RC $OUT"
# Without --since a day report covers the last 90 days, which these rows of 2024 are not in.
run --db "$DB" report --by day
check "day: the last 90 days by default" "0 No traffic by day in the store for this window." \
  "$RC $(tail -1 <<<"$OUT")"
check "day: its window" "from $(date -u -d '89 days ago' +%F) on" \
  "$(head -1 <<<"$OUT" | grep -o 'from [0-9-]* on')"

# --- the other formats ----------------------------------------------------------------------
run --db "$DB" report --by hour -f json
check "json: the buckets of each application" \
  '0 hour null Mail 2024-04-30T23:00:00Z,2024-05-01T08:00:00Z,2024-05-01T09:00:00Z zoom 2024-05-01T09:00:00Z' \
  "$RC $(jq -r '[.by, (.since|tostring)] + [.apps[] | .app, ([.buckets[].start] | join(","))] | join(" ")' <<<"$OUT")"
check "json: one bucket whole" '{"start":"2024-05-01T09:00:00Z","connections":4,"bytes_out":40007,"bytes_in":1234637}' \
  "$(jq -c '.apps[0].buckets[2]' <<<"$OUT")"
run --db "$DB" export --by day --since 2024-05-01
check "export: json by default" "0 day 2024-05-01T00:00:00Z 7 3" \
  "$RC $(jq -r '[.by, .since, .apps[0].buckets[0].connections, .apps[1].buckets[0].connections] | join(" ")' <<<"$OUT")"
run --db "$DB" report --by day --since 2024-04-01 -f csv
check "csv" "0 app,scope,domain,ip,port,protocol,start,connections,bytes_out,bytes_in
Mail,app,,,,,2024-04-30T00:00:00Z,1,10,100
Mail,app,,,,,2024-05-01T00:00:00Z,7,40032,1236638
zoom,app,,,,,2024-05-01T00:00:00Z,3,30,300" "$RC $OUT"
run --db "$DB" report --by hour --since 2024-05-01T09:00:00Z -f md
check "md" "0 # Traffic by hour (UTC)

_From 2024-05-01 09:00 on; hours without traffic are left out_

## Mail

| Hour (UTC) | Connections | Out | In |
|---|---:|---:|---:|
| 2024-05-01 09:00 | 4 | 39K | 1.2M |

## zoom

| Hour (UTC) | Connections | Out | In |
|---|---:|---:|---:|
| 2024-05-01 09:00 | 3 | 30 | 300 |" "$RC $OUT"
run --db "$DB" report --by hour -f html -o "$WORK/hours.html"
check "html -o: the file" "0 wrote $WORK/hours.html" "$RC $ERR"
check "html: a section per application" "<h2>Mail</h2> <h2>zoom</h2>" \
  "$(grep -o '<h2>[^<]*</h2>' "$WORK/hours.html" | paste -sd' ')"
check "html: a bucket's line" '<tr><td>2024-05-01 09:00</td><td class="n">3</td><td class="n" title="30 bytes">30</td><td class="n" title="300 bytes">300</td></tr>' \
  "$(grep -F '<tr><td>2024-05-01 09:00</td><td class="n">3<' "$WORK/hours.html")"

# --- what is refused ------------------------------------------------------------------------
while IFS='|' read -r args want; do
  # shellcheck disable=SC2086
  run --db "$DB" report $args
  check "report $args: refused" "1 vantrel: $want" "$RC $ERR"
done <<'CASES'
--by hour --new 24h|--by hour takes neither --new nor --group-domains (--since picks its window)
--by day --group-domains|--by day takes neither --new nor --group-domains (--since picks its window)
--by week|invalid argument "week" for "--by" flag: want app, unit, container, hour or day
--by hour --since soon|invalid argument "soon" for "--since" flag: want a duration back from now (24h, 7d), a date (2026-12-01) or an RFC 3339 time (2026-12-01T08:00:00Z)
--by hour -f yaml|unknown format "yaml" (want table|json|csv|md|html)
CASES

# --- through a capture and its rollup -------------------------------------------------------
CDB="$WORK/c.db"
two_syns_pcap "$WORK/syns.pcap"
"$VANTREL" --db "$CDB" capture --pcap "$WORK/syns.pcap" >/dev/null
run --db "$CDB" report --by hour --since 2024-05-01 -f csv
check "capture: its connections in their hour" "0 app,scope,domain,ip,port,protocol,start,connections,bytes_out,bytes_in
(no process recorded),app,,,,,2024-05-01T09:00:00Z,2,0,0" "$RC $OUT"

# --- watch --keep-hours ---------------------------------------------------------------------
# The recording's hour is years back: a cycle that keeps fewer hours drops its hour rows (and
# their sums), and keeps the day rows, which --keep-days keeps.
hours() { sqlite3 "$CDB" "SELECT (SELECT count(*) FROM app_endpoint_hourly) || '|' || (SELECT count(*) FROM app_hour_activity) || '|' || (SELECT count(*) FROM app_endpoint_daily)"; }
run --db "$CDB" watch --once --pcap "$WORK/no-packets.pcap" --keep-days 100000 --keep-hours 100000
check "watch --keep-hours: older rows than that are kept" "0 2|1|2" "$RC $(hours)"
run --db "$CDB" watch --once --pcap "$WORK/no-packets.pcap" --keep-days 100000 --keep-hours 1
check "watch --keep-hours 1: the old hours are gone, the days kept" "0 0|0|2" "$RC $(hours)"

finish
