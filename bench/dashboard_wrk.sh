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
SERVER_PID=
cleanup() {
  [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# The inventory: 100 destinations per application, names under 5,000 domains, 10,000
# addresses from 2001:db8::/32, every tenth row address-only, a mix of ports and labels.
DB="$WORK/v.db"
# An empty database, made by the replay of a capture file that holds no packets.
printf '\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x01\x00\x00\x00' \
  >"$WORK/no-packets.pcap"
"$VANTREL" --db "$DB" capture --pcap "$WORK/no-packets.pcap" >/dev/null
apps=$(((USAGE_ROWS + 99) / 100))
sqlite3 "$DB" <<SQL
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $apps)
INSERT INTO application(app_id, identity_key, name, bundle_id, platform, first_seen, last_seen)
  SELECT i, 'bundle:org.sample.app' || i, 'App ' || i, 'org.sample.app' || i, 'linux',
         '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z' FROM n;
INSERT INTO process(app_id, process_name, first_seen, last_seen)
  SELECT app_id, 'app' || app_id, first_seen, last_seen FROM application;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT INTO endpoint(endpoint_id, ip_address, ip_version, first_seen, last_seen)
  SELECT i, printf('2001:db8::%x', i), 6, '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
INSERT INTO domain(domain_id, fqdn, registrable_domain, first_seen, last_seen)
  SELECT i, 'host' || i || '.service' || (i % 50) || '.example.org', 'example.org',
         '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:00.000Z' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $USAGE_ROWS - 1)
INSERT INTO app_endpoint_usage(app_id, domain_id, endpoint_id, remote_port, l4_protocol, best_attr_rank,
    first_seen, last_seen, observation_count, total_bytes_out, total_bytes_in, last_aggregated_at)
  SELECT i / 100 + 1, CASE WHEN i % 10 = 9 THEN NULL ELSE i % 5000 + 1 END, i % 10000 + 1,
         CASE i % 4 WHEN 0 THEN 443 WHEN 1 THEN 80 WHEN 2 THEN 5228 ELSE 993 END,
         CASE WHEN i % 7 = 0 THEN 'udp' ELSE 'tcp' END, i % 5 + 1,
         '2024-05-01T09:00:00.000Z', printf('2024-05-01T10:%02d:%02d.000Z', (i / 60) % 60, i % 60),
         i % 97 + 1, i * 13 % 100000, i * 31 % 1000000, '2024-05-01T11:00:00.000Z' FROM n;
COMMIT;
SQL
echo "database: $(sqlite3 "$DB" 'SELECT COUNT(*) FROM app_endpoint_usage') usage rows, $apps applications"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
start_server() {
  "$SERVER" "$DB" "127.0.0.1:$PORT" "$@" >/dev/null &
  SERVER_PID=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$PORT/" && return; sleep 0.1; done
  echo "server did not start" >&2
  exit 1
}
stop_server() {
  kill "$SERVER_PID"
  wait "$SERVER_PID" || true
  SERVER_PID=
}

# wrk's own summary, then one line: requests/s, p99 latency, errors, and the best time of
# five requests one after another (the cost of one answer without queueing).
load() {
  local name=$1 url=$2 single
  single=$(for _ in 1 2 3 4 5; do curl -s -o /dev/null -w '%{time_total}\n' "$url"; done | sort -n | head -n1)
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --timeout 10s --latency "$url" >"$WORK/$name.txt"
  sed 's/^/    /' "$WORK/$name.txt"
  awk -v name="$name" '
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { p99 = $2 }
    /Socket errors/ { errors += $4 + $6 + $8 + $10 }
    /Non-2xx/ { errors += $5 }
    END { printf "%-10s %10s req/s   p99 %8s   errors %-6d one request alone %ss\n", name, rps, p99, errors, single }
  ' single="$single" "$WORK/$name.txt" >>"$WORK/summary"
}

start_server
BYTES=$(curl -s "http://127.0.0.1:$PORT/api/inventory" | wc -c)
echo "/api/inventory: $BYTES bytes"
echo "== /api/inventory (real routes) =="
load inventory "http://127.0.0.1:$PORT/api/inventory"
stop_server

start_server "$BYTES"
echo "== fixed body of $BYTES bytes (floor) =="
load floor "http://127.0.0.1:$PORT/api/inventory"
stop_server

echo "== summary ($CONNECTIONS connections, $DURATION, $BYTES-byte answers) =="
cat "$WORK/summary"
