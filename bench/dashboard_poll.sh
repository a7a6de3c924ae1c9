#!/usr/bin/env bash
# The dashboard at a large history: wrk with 64 connections for 30 s against the page's polling
# request (/api/apps), once without and once with a matching If-None-Match, and the peak memory
# of the server while it sends /export.json of the whole inventory. The database holds
# USAGE_ROWS usage rows (100 per application) and DAYS day rows per usage row.
#
#   bench/dashboard_poll.sh [BUILD_DIR]      (default build-bench)
#
# Environment: CONNECTIONS (64), DURATION (30s), THREADS (2), USAGE_ROWS (500000), DAYS (20).
set -euo pipefail

BUILD=${1:-build-bench}
VANTREL="$BUILD/vantrel"
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-30s}
THREADS=${THREADS:-2}
USAGE_ROWS=${USAGE_ROWS:-500000}
DAYS=${DAYS:-20}
for tool in wrk sqlite3 curl "$VANTREL"; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-poll-XXXXXX")
SERVER_PID=
cleanup() {
  [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

DB="$WORK/v.db"
printf '\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x01\x00\x00\x00' \
  >"$WORK/no-packets.pcap"
"$VANTREL" --db "$DB" capture --pcap "$WORK/no-packets.pcap" >/dev/null
apps=$(((USAGE_ROWS + 99) / 100))
today=$(date -u +%Y-%m-%d)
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
WITH RECURSIVE d(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM d WHERE k < $DAYS - 1)
INSERT INTO app_endpoint_daily(app_id, domain_id, endpoint_id, remote_port, l4_protocol, day,
    first_seen, last_seen, observation_count, bytes_out, bytes_in)
  SELECT u.app_id, u.domain_id, u.endpoint_id, u.remote_port, u.l4_protocol,
         date('$today', '-' || (d.k * 3) || ' days'), u.first_seen, u.last_seen, 1, 10, 20
  FROM app_endpoint_usage u, d;
COMMIT;
SQL
echo "database: $(sqlite3 "$DB" 'SELECT COUNT(*) FROM app_endpoint_usage') usage rows," \
  "$(sqlite3 "$DB" 'SELECT COUNT(*) FROM app_endpoint_daily') day rows, $apps applications"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$VANTREL" --db "$DB" serve --addr "127.0.0.1:$PORT" >/dev/null &
SERVER_PID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break; sleep 0.1; done
URL="http://127.0.0.1:$PORT/api/apps"

hwm() { awk '/VmHWM/ { print int($2 / 1024) }' "/proc/$SERVER_PID/status"; }

# The export first, on a fresh server: its peak memory is then its own.
before=$(hwm)
export_time=$(curl -s -o "$WORK/export.json" -w '%{time_total}' "http://127.0.0.1:$PORT/export.json")
after=$(hwm)
echo "/export.json: $(wc -c <"$WORK/export.json") bytes in ${export_time}s; server peak RSS ${before} MB before, ${after} MB after (floor 64 MB)"

first=$(curl -s -o "$WORK/apps.json" -w '%{time_total}' "$URL")
TAG=$(curl -s -D - -o /dev/null "$URL" | tr -d '\r' | sed -n 's/^ETag: //Ip')
echo "/api/apps: $(wc -c <"$WORK/apps.json") bytes, first answer ${first}s, tag $TAG"

load() {
  local name=$1
  shift
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --timeout 10s --latency "$@" "$URL" >"$WORK/$name.txt"
  sed 's/^/    /' "$WORK/$name.txt"
  awk -v name="$name" '
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { p99 = $2 }
    /Socket errors/ { errors += $4 + $6 + $8 + $10 }
    /Non-2xx/ { errors += $5 }
    END { printf "%-14s %10s req/s   p99 %8s   errors %d\n", name, rps, p99, errors }
  ' "$WORK/$name.txt" >>"$WORK/summary"
}
echo "== /api/apps without a tag =="
load full
echo "== /api/apps with a matching If-None-Match (304) =="
load not-modified -H "If-None-Match: $TAG"

echo "== summary ($CONNECTIONS connections, $DURATION) =="
cat "$WORK/summary"
echo "/export.json: $(wc -c <"$WORK/export.json") bytes in ${export_time}s; server peak RSS ${before} MB before, ${after} MB after (floor 64 MB)"
