#!/usr/bin/env bash
# The dashboard at a large history: wrk with 64 connections for 30 s against the page's polling
# request (/api/apps), once without and once with a matching If-None-Match, and the peak memory
# of the server while it sends /export.json of the whole inventory. The database holds
# USAGE_ROWS usage rows (100 per application) and DAYS day rows per usage row.
#
#   bench/dashboard_poll.sh [BUILD_DIR]      (default build-bench)
#
# Then the load of the page in headless Chromium, to its first application list.
#
# Then one application of BIG_ROWS destinations is added, and four clients page at once by
# cursor through its deep pages and those of /api/new (bench/dashboard_paging.py), while a
# trivial request's latency is measured.
#
# The application list carries the machine chart: one hour row per usage row fills the last
# HOURS hours (bench/dashboard_lib.sh's add_hour_rows), and one application's chart
# (/api/activity) is timed beside it.
#
# Environment: CONNECTIONS (64), DURATION (30s), THREADS (2), USAGE_ROWS (500000), DAYS (20), HOURS (336),
# PAGE_RUNS (5), BIG_ROWS (500000), PAGING_SECONDS (20), DB_FILE (a database to serve instead of building one, e.g. one kept from an
# earlier run).
set -euo pipefail

BUILD=${1:-build-bench}
VANTREL="$BUILD/vantrel"
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-30s}
THREADS=${THREADS:-2}
USAGE_ROWS=${USAGE_ROWS:-500000}
DAYS=${DAYS:-20}
HOURS=${HOURS:-336}
PAGE_RUNS=${PAGE_RUNS:-5}
BIG_ROWS=${BIG_ROWS:-500000}
PAGING_SECONDS=${PAGING_SECONDS:-20}
for tool in wrk sqlite3 curl "$VANTREL"; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-poll-XXXXXX")
# shellcheck source=bench/dashboard_lib.sh
. "$(dirname "$0")/dashboard_lib.sh"
trap dashboard_cleanup EXIT

if [[ -n ${DB_FILE:-} ]]; then
  DB=$DB_FILE
else
  DB="$WORK/v.db"
  make_inventory "$VANTREL" "$DB" "$USAGE_ROWS" "$DAYS"
  add_hour_rows "$DB" "$HOURS"
fi
start_server "$VANTREL" --db "$DB" serve --addr "127.0.0.1:$PORT"
URL="http://127.0.0.1:$PORT/api/apps"

hwm() { awk '/VmHWM/ { print int($2 / 1024) }' "/proc/$SERVER_PID/status"; }

# The export first, on a fresh server: its peak memory is then its own.
before=$(hwm)
export_time=$(curl -s -o "$WORK/export.json" -w '%{time_total}' "http://127.0.0.1:$PORT/export.json")
after=$(hwm)
echo "/export.json: $(wc -c <"$WORK/export.json") bytes in ${export_time}s; server peak RSS ${before} MB before, ${after} MB after (floor 64 MB)"

# The first answer runs the queries; the server keeps it until the database changes.
first=$(curl -s -o "$WORK/apps.json" -w '%{time_total}' "$URL")
gzipped=$(curl -s -H 'Accept-Encoding: gzip' "$URL" | wc -c)
TAG=$(curl -s -D - -o /dev/null "$URL" | tr -d '\r' | sed -n 's/^ETag: //Ip')
echo "/api/apps: $(wc -c <"$WORK/apps.json") bytes ($gzipped gzip-compressed), first answer ${first}s, tag $TAG"
chart=$(curl -s -o "$WORK/activity.json" -w '%{time_total}' "http://127.0.0.1:$PORT/api/activity?id=1")
chart_days=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$PORT/api/activity?id=1&by=day")
echo "/api/activity (one application's chart), the first of each: ${chart}s by the hour, ${chart_days}s by the day"

# As the page asks: gzip accepted, and once without and once with the tag of its last answer.
echo "== /api/apps without a tag =="
load full "$URL" "Accept-Encoding: gzip"
echo "== /api/apps with a matching If-None-Match (304) =="
load not-modified "$URL" "Accept-Encoding: gzip" "If-None-Match: $TAG"

# The page in headless Chromium: from navigation to the first application list, on a server
# that has answered before (the page's usual case) and, first, on a fresh one.
stop_server
start_server "$VANTREL" --db "$DB" serve --addr "127.0.0.1:$PORT"
echo "== the page's first load in headless Chromium (floor 1 s to the application list) =="
python3 "$(dirname "$0")/report_page_load.py" "http://127.0.0.1:$PORT/" "$PAGE_RUNS" | tee "$WORK/page.txt"

# Paging: one more application, with BIG_ROWS destinations (the others keep their 100), its
# deep pages and those of the new destinations walked by cursor by four clients at once, and a
# trivial request's latency meanwhile, on the same server.
BIG_ID=$(sqlite3 "$DB" 'SELECT MAX(app_id) + 1 FROM application')
sqlite3 "$DB" <<SQL
PRAGMA cache_size = -262144;
BEGIN;
INSERT INTO application(app_id, identity_key, name, bundle_id, platform, first_seen, last_seen)
  VALUES ($BIG_ID, 'bundle:org.sample.big', 'Big App', 'org.sample.big', 'linux',
          '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $BIG_ROWS - 1)
INSERT INTO app_endpoint_usage(app_id, domain_id, endpoint_id, remote_port, l4_protocol, best_attr_rank,
    first_seen, last_seen, observation_count, total_bytes_out, total_bytes_in, last_aggregated_at)
  SELECT $BIG_ID, CASE WHEN i % 10 = 9 THEN NULL ELSE i % 5000 + 1 END, (i / 60) % 10000 + 1,
         1024 + i % 60, CASE WHEN i % 7 = 0 THEN 'udp' ELSE 'tcp' END, i % 5 + 1,
         printf('2024-05-01T09:%02d:%02d.000Z', (i / 60) % 60, i % 60),
         printf('2024-05-01T10:%02d:%02d.000Z', (i / 60) % 60, i % 60),
         i % 97 + 1, i * 13 % 100000, i * 31 % 1000000, '2024-05-01T11:00:00.000Z' FROM n;
$RECOUNT_SQL
COMMIT;
SQL
echo "== paging: application $BIG_ID with $BIG_ROWS destinations," \
  "$(sqlite3 "$DB" 'SELECT COUNT(*) FROM app_endpoint_usage') usage rows in all (floor 100 ms p99) =="
python3 "$(dirname "$0")/dashboard_paging.py" "$PORT" "$BIG_ID" 2024-05-01 "$PAGING_SECONDS" |
  tee "$WORK/paging.txt"

echo "== summary ($CONNECTIONS connections, $DURATION) =="
cat "$WORK/summary"
cat "$WORK/paging.txt"
grep '^navigation' "$WORK/page.txt"
echo "/export.json: $(wc -c <"$WORK/export.json") bytes in ${export_time}s; server peak RSS ${before} MB before, ${after} MB after (floor 64 MB)"
