#!/usr/bin/env bash
# The fleet's figures against a ClickHouse server of its own (Debian's clickhouse-server on
# loopback, as in the fleet test): push throughput of one host holding USAGE_ROWS usage rows
# (and as many day rows); `fleet init` filling the first-seen tables of a fleet made before
# them, and `fleet report --new 1d` over HOSTS simulated hosts of DESTS destinations each,
# beside the scan of every usage row it made before; bytes per stored row as ClickHouse
# reports them after merging.
#
#   bench/fleet_bench.sh [BUILD_DIR]     (default build-bench; needs its vantrel)
#
# Environment: USAGE_ROWS (500000), HOSTS (1000), DESTS (2000), RUNS (3); KV: a file to write
# the figures to as key=value lines (bench/perf_report.sh); BEFORE: an older vantrel to time
# beside this one.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-build-bench}
VANTREL_BIN=$(cd "$(dirname "$BUILD/vantrel")" && pwd)/vantrel
source "$HERE/../tests/e2e/lib.sh" "$VANTREL_BIN"
source "$HERE/../tests/e2e/clickhouse_lib.sh"
trap 'stop_server; rm -rf "$WORK"' EXIT
start_server
USAGE_ROWS=${USAGE_ROWS:-500000} HOSTS=${HOSTS:-1000} DESTS=${DESTS:-2000} RUNS=${RUNS:-3}
export VANTREL_FLEET_PASSWORD=$PASSWORD
URL="http://vantrel@127.0.0.1:$PORT/"
"$VANTREL" fleet init --to "$URL" 2>/dev/null

seconds() { python3 -c 'import time; print(time.monotonic())'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# --- one host with USAGE_ROWS usage rows and one day row each, written straight into its file.
new_db "$WORK/host.db"
sqlite3 "$WORK/host.db" <<SQL
BEGIN;
INSERT INTO application (app_id, identity_key, name, platform, first_seen, last_seen)
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)
  SELECT i, 'path:/usr/bin/app' || i, 'app' || i, 'linux', '2026-01-01T00:00:00.000Z',
         '2026-01-01T00:00:00.000Z' FROM n;
INSERT INTO process (app_id, process_name, first_seen, last_seen)
  SELECT app_id, name, first_seen, last_seen FROM application;
INSERT INTO endpoint (endpoint_id, ip_address, ip_version, first_seen, last_seen)
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $USAGE_ROWS / 50 - 1)
  SELECT i + 1, '10.' || (i / 65536) || '.' || (i / 256 % 256) || '.' || (i % 256), 4,
         '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z' FROM n;
INSERT INTO domain (domain_id, fqdn, registrable_domain, first_seen, last_seen)
  SELECT endpoint_id, 'h' || endpoint_id || '.example' || (endpoint_id % 500) || '.com',
         'example' || (endpoint_id % 500) || '.com', first_seen, last_seen FROM endpoint;
INSERT INTO app_endpoint_usage (app_id, domain_id, endpoint_id, remote_port, l4_protocol,
    best_attr_rank, first_seen, last_seen, observation_count, total_bytes_out, total_bytes_in,
    last_aggregated_at, change_seq)
  SELECT a.app_id, e.endpoint_id, e.endpoint_id, 443, 'tcp', 5, '2026-12-01T10:00:00.000Z',
         '2026-12-14T10:00:00.000Z', 7, 7000, 70000, '2026-12-14T10:00:00.000Z', 1
  FROM application a, endpoint e;
INSERT INTO app_endpoint_daily (app_id, domain_id, endpoint_id, remote_port, l4_protocol, day,
    best_attr_rank, first_seen, last_seen, observation_count, bytes_out, bytes_in, change_seq)
  SELECT app_id, domain_id, endpoint_id, remote_port, l4_protocol, '2026-12-14', 5, last_seen,
         last_seen, 7, 7000, 70000, 1 FROM app_endpoint_usage;
INSERT OR REPLACE INTO meta VALUES ('rollup_flow_id', '1');
COMMIT;
SQL
rows=$(sqlite3 "$WORK/host.db" "SELECT COUNT(*) FROM app_endpoint_usage")
push_times=()
for r in $(seq 1 "$RUNS"); do
  # Each run sends everything again: a new host id, and the file's push mark forgotten.
  sqlite3 "$WORK/host.db" "DELETE FROM meta WHERE key LIKE 'fleet_push_mark %'"
  t0=$(seconds)
  ${PUSH_WRAP:-} "$VANTREL" --db "$WORK/host.db" push --to "$URL" --host-id "push-$r" 2>/dev/null
  t1=$(seconds)
  push_times+=("$(python3 -c "print($t1 - $t0)")")
done
push_s=$(printf '%s\n' "${push_times[@]}" | median)
printf 'push: %d usage rows + %d day rows in %.2f s (median of %d): %.0f usage rows/s, %.0f rows/s in all\n' \
  "$rows" "$rows" "$push_s" "$RUNS" "$(python3 -c "print($rows / $push_s)")" \
  "$(python3 -c "print(2 * $rows / $push_s)")"

# --- HOSTS x DESTS destinations, made by the server itself; one in 30 pairs is new today. They
# go in as a fleet made before the first-seen tables holds them (the feed views away), and
# `fleet init` then fills those tables from them, as it does on such a fleet.
query "DROP TABLE vantrel_first_seen_feed" >/dev/null
query "DROP TABLE vantrel_usage_by_pair_feed" >/dev/null
for table in vantrel_usage vantrel_apps vantrel_first_seen vantrel_usage_by_pair; do
  query "TRUNCATE TABLE $table" >/dev/null
done
now_ms=$(($(date +%s) * 1000))
total=$((HOSTS * DESTS))
query "INSERT INTO vantrel_usage SELECT
  concat('host-', toString(intDiv(number, $DESTS))) AS host_id,
  concat('host', toString(intDiv(number, $DESTS))) AS host_name,
  concat('path:/usr/bin/app', toString(number % 20)) AS app_key,
  concat('app', toString(number % 20)) AS app,
  concat('h', toString(number % $DESTS), '.example', toString(number % 3000), '.com') AS domain,
  concat('example', toString(number % 3000), '.com') AS registrable_domain,
  concat('10.', toString(intDiv(number % $DESTS, 256)), '.', toString(number % 256), '.1') AS ip,
  443, 'tcp', 5,
  if(number % 3000 < 100, $now_ms - 3600000 - (number % 7) * 60000, $now_ms - 20 * 86400000),
  $now_ms - 600000, 7, 7000, 70000, 1
  FROM system.numbers LIMIT $total" >/dev/null
query "INSERT INTO vantrel_apps (host_id, host_name, app_key, app, bundle_id, platform, processes,
  executables, version) SELECT concat('host-', toString(intDiv(number, 20))),
  concat('host', toString(intDiv(number, 20))), concat('path:/usr/bin/app', toString(number % 20)),
  concat('app', toString(number % 20)), '', 'linux', [concat('app', toString(number % 20))], [], 1
  FROM system.numbers LIMIT $((HOSTS * 20))" >/dev/null
# The server answers a refused statement with its error, which the calls above put away.
for table in vantrel_usage vantrel_apps; do
  want=$total
  [[ $table == vantrel_apps ]] && want=$((HOSTS * 20))
  got=$(query "SELECT count() FROM $table")
  [[ $got == "$want" ]] || { echo "fleet bench: $table holds $got rows, not $want" >&2; exit 1; }
done
t0=$(seconds)
"$VANTREL" fleet init --to "$URL" 2>/dev/null
fill_s=$(python3 -c "print($(seconds) - $t0)")
printf 'fleet init on a fleet of %d usage rows made before the first-seen tables: %.1f s (the fill)\n' \
  "$total" "$fill_s"
for table in vantrel_usage vantrel_first_seen vantrel_usage_by_pair; do
  query "OPTIMIZE TABLE $table FINAL" >/dev/null
done

# time_ms CMD...: the median wall time of RUNS runs of CMD, in ms.
time_ms() {
  local times=() r t0
  for r in $(seq 1 "$RUNS"); do
    t0=$(seconds)
    "$@" >/dev/null
    times+=("$(python3 -c "print(1000 * ($(seconds) - $t0))")")
  done
  printf '%s\n' "${times[@]}" | median
}
new_ms=$(time_ms "$VANTREL" fleet report --from "$URL" --new 1d)
new_json_ms=$(time_ms "$VANTREL" fleet report --from "$URL" --new 1d -f json)
"$VANTREL" fleet report --from "$URL" --new 1d -f json >"$WORK/new.json"
new_rows=$(python3 -c "import json,sys; print(sum(len(a['destinations']) for a in json.load(open(sys.argv[1]))))" "$WORK/new.json")
# What the report read before the first-seen tables: every host's usage rows, merged (FINAL),
# grouped by pair for the pairs' first sightings, and read again for the new pairs' rows. Only
# the server's part of it, so the figure is below what that whole command took.
pair="if(registrable_domain != '', registrable_domain, if(domain != '', domain, ip))"
scan_sql="SELECT host_id, app_key, domain, registrable_domain, ip, port, protocol,
  attribution_rank, first_seen_ms, last_seen_ms, count, bytes_out, bytes_in FROM vantrel_usage FINAL
  WHERE (app, $pair) IN (SELECT app, $pair AS pair FROM vantrel_usage FINAL GROUP BY app, pair
  HAVING min(first_seen_ms) >= $((now_ms - 86400000))) FORMAT JSONEachRow"
scan_ms=$(time_ms query "$scan_sql")
printf 'fleet report --new 1d: %d hosts x %d destinations (%d rows): %.0f ms as a table, %.0f ms as JSON (medians of %d), %d new destination rows; the usage rows scanned as before: %.0f ms on the server alone\n' \
  "$HOSTS" "$DESTS" "$total" "$new_ms" "$new_json_ms" "$RUNS" "$new_rows" "$scan_ms"
# BEFORE=path/to/an/older/vantrel: its whole command on the same tables, for the comparison.
before_ms=
if [[ -n ${BEFORE:-} ]]; then
  before_ms=$(time_ms "$BEFORE" fleet report --from "$URL" --new 1d)
  printf 'fleet report --new 1d by %s: %.0f ms as a table (median of %d)\n' "$BEFORE" "$before_ms" "$RUNS"
fi
declare -A stored
while IFS=$'\t' read -r table n bytes per raw; do
  printf 'stored: %s %s rows, %s bytes on disk, %s bytes/row (%s uncompressed)\n' \
    "$table" "$n" "$bytes" "$per" "$raw"
  stored[$table]="$n $bytes"
done < <(query "SELECT table, sum(rows), sum(bytes_on_disk), round(sum(bytes_on_disk) / sum(rows), 1),
  round(sum(data_uncompressed_bytes) / sum(rows), 1) FROM system.parts
  WHERE active AND database = 'default' AND table LIKE 'vantrel_%' GROUP BY table ORDER BY table")
if [[ -n ${KV:-} ]]; then
  read -r first_rows first_bytes <<<"${stored[vantrel_first_seen]:-0 0}"
  read -r copy_rows copy_bytes <<<"${stored[vantrel_usage_by_pair]:-0 0}"
  read -r usage_rows usage_bytes <<<"${stored[vantrel_usage]:-0 0}"
  cat >"$KV" <<KV
push_s=$push_s
push_rows=$rows
hosts=$HOSTS
dests=$DESTS
new_ms=$new_ms
new_json_ms=$new_json_ms
new_rows=$new_rows
scan_ms=$scan_ms
before_ms=$before_ms
fill_s=$fill_s
first_seen_rows=$first_rows
first_seen_bytes=$first_bytes
copy_rows=$copy_rows
copy_bytes=$copy_bytes
usage_rows=$usage_rows
usage_bytes=$usage_bytes
KV
fi
