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
# Environment: CONNECTIONS (64), DURATION (30s), THREADS (2), USAGE_ROWS (500000), DAYS (20),
# PAGE_RUNS (5), DB_FILE (a database to serve instead of building one, e.g. one kept from an
# earlier run).
set -euo pipefail

BUILD=${1:-build-bench}
VANTREL="$BUILD/vantrel"
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-30s}
THREADS=${THREADS:-2}
USAGE_ROWS=${USAGE_ROWS:-500000}
DAYS=${DAYS:-20}
PAGE_RUNS=${PAGE_RUNS:-5}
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

echo "== summary ($CONNECTIONS connections, $DURATION) =="
cat "$WORK/summary"
grep '^navigation' "$WORK/page.txt"
echo "/export.json: $(wc -c <"$WORK/export.json") bytes in ${export_time}s; server peak RSS ${before} MB before, ${after} MB after (floor 64 MB)"
