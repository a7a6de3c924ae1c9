#!/usr/bin/env bash
# Load test of the dashboard: wrk with 64 connections for 30 s against /api/inventory over a
# database of 50,000 usage rows, beside the same server answering a fixed body of the same size
# (the floor: no database, no JSON). Build first with `make bench`.
#
#   bench/dashboard_wrk.sh [BUILD_DIR]      (default build-bench)
#
# Environment: CONNECTIONS (64), DURATION (30s), THREADS (2), USAGE_ROWS (50000).
set -euo pipefail

BUILD=${1:-build-bench}
SERVER="$BUILD/bench/dashboard_server"
VANTREL="$BUILD/vantrel"
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-30s}
THREADS=${THREADS:-2}
USAGE_ROWS=${USAGE_ROWS:-50000}
for tool in wrk sqlite3 curl "$SERVER" "$VANTREL"; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-wrk-XXXXXX")
# shellcheck source=bench/dashboard_lib.sh
. "$(dirname "$0")/dashboard_lib.sh"
trap dashboard_cleanup EXIT

DB="$WORK/v.db"
make_inventory "$VANTREL" "$DB" "$USAGE_ROWS" 0

start_server "$SERVER" "$DB" "127.0.0.1:$PORT"
BYTES=$(curl -s "http://127.0.0.1:$PORT/api/inventory" | wc -c)
echo "/api/inventory: $BYTES bytes"
echo "== /api/inventory (real routes) =="
load inventory "http://127.0.0.1:$PORT/api/inventory"
stop_server

start_server "$SERVER" "$DB" "127.0.0.1:$PORT" "$BYTES"
echo "== fixed body of $BYTES bytes (floor) =="
load floor "http://127.0.0.1:$PORT/api/inventory"
stop_server

echo "== summary ($CONNECTIONS connections, $DURATION, $BYTES-byte answers) =="
cat "$WORK/summary"
