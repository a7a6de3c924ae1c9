# Shared by the dashboard benchmarks (dashboard_wrk.sh, dashboard_poll.sh); sourced, not run.
# The caller sets WORK (a scratch folder, removed by the caller's cleanup), CONNECTIONS,
# DURATION and THREADS, and runs `trap dashboard_cleanup EXIT`.

SERVER_PID=
dashboard_cleanup() {
  [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  rm -rf "$WORK"
}

# The per-application sums of the usage and day rows, made again from rows written by hand.
RECOUNT_SQL=$(cat "$(dirname "${BASH_SOURCE[0]}")/../tests/fixtures/recount_sums.sql")

# make_inventory VANTREL DB USAGE_ROWS DAYS: a database of USAGE_ROWS usage rows, 100 per
# application, names under 5,000 domains, 10,000 addresses from 2001:db8::/32, every tenth row
# address-only, a mix of ports and labels; and DAYS day rows per usage row, three days apart
# back from today (DAYS 0: none).
make_inventory() {
  local vantrel=$1 db=$2 usage_rows=$3 days=$4
  local apps=$(((usage_rows + 99) / 100)) today
  today=$(date -u +%Y-%m-%d)
  # An empty database, made by the replay of a capture file that holds no packets.
  printf '\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x01\x00\x00\x00' \
    >"$WORK/no-packets.pcap"
  "$vantrel" --db "$db" capture --pcap "$WORK/no-packets.pcap" >/dev/null
  sqlite3 "$db" <<SQL
PRAGMA cache_size = -262144;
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
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $usage_rows - 1)
INSERT INTO app_endpoint_usage(app_id, domain_id, endpoint_id, remote_port, l4_protocol, best_attr_rank,
    first_seen, last_seen, observation_count, total_bytes_out, total_bytes_in, last_aggregated_at)
  SELECT i / 100 + 1, CASE WHEN i % 10 = 9 THEN NULL ELSE i % 5000 + 1 END, i % 10000 + 1,
         CASE i % 4 WHEN 0 THEN 443 WHEN 1 THEN 80 WHEN 2 THEN 5228 ELSE 993 END,
         CASE WHEN i % 7 = 0 THEN 'udp' ELSE 'tcp' END, i % 5 + 1,
         '2024-05-01T09:00:00.000Z', printf('2024-05-01T10:%02d:%02d.000Z', (i / 60) % 60, i % 60),
         i % 97 + 1, i * 13 % 100000, i * 31 % 1000000, '2024-05-01T11:00:00.000Z' FROM n;
WITH RECURSIVE d(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM d WHERE k < $days - 1)
INSERT INTO app_endpoint_daily(app_id, domain_id, endpoint_id, remote_port, l4_protocol, day,
    first_seen, last_seen, observation_count, bytes_out, bytes_in)
  SELECT u.app_id, u.domain_id, u.endpoint_id, u.remote_port, u.l4_protocol,
         date('$today', '-' || (d.k * 3) || ' days'), u.first_seen, u.last_seen, 1, 10, 20
  FROM app_endpoint_usage u, d WHERE $days > 0;
$RECOUNT_SQL
COMMIT;
SQL
  echo "database: $(sqlite3 "$db" 'SELECT COUNT(*) FROM app_endpoint_usage') usage rows," \
    "$(sqlite3 "$db" 'SELECT COUNT(*) FROM app_endpoint_daily') day rows, $apps applications"
}

# add_hour_rows DB HOURS: one hour row per usage row, usage row i in the hour i % HOURS back
# from the current one, and the hour sums per application made from them (the charts' reads).
add_hour_rows() {
  local db=$1 hours=$2
  sqlite3 "$db" <<SQL
PRAGMA cache_size = -262144;
BEGIN;
INSERT INTO app_endpoint_hourly(hour, app_id, endpoint_id, domain_id, remote_port, l4_protocol,
    connections, bytes_out, bytes_in)
  SELECT strftime('%Y-%m-%dT%H', 'now', '-' || (usage_id % $hours) || ' hours'), app_id, endpoint_id,
         COALESCE(domain_id, 0), remote_port, l4_protocol, 1, 100 + usage_id % 900, 1000 + usage_id % 9000
  FROM app_endpoint_usage WHERE true
  ON CONFLICT DO UPDATE SET connections = connections + 1;
INSERT INTO app_hour_activity(hour, app_id, connections, bytes_out, bytes_in)
  SELECT hour, app_id, SUM(connections), SUM(bytes_out), SUM(bytes_in) FROM app_endpoint_hourly
  GROUP BY hour, app_id;
COMMIT;
SQL
  echo "hour rows: $(sqlite3 "$db" 'SELECT COUNT(*) FROM app_endpoint_hourly') per destination," \
    "$(sqlite3 "$db" 'SELECT COUNT(*) FROM app_hour_activity') per application"
}

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# start_server COMMAND...: runs the server (which must listen on 127.0.0.1:$PORT) in the
# background and waits until it answers.
start_server() {
  "$@" >/dev/null &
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

# load NAME URL [HEADER...]: wrk's own summary, then one line in $WORK/summary: requests/s, p99
# latency, errors (socket errors and answers other than 2xx/3xx), and the best time of five
# requests one after another with the same headers (the cost of one answer without queueing).
load() {
  local name=$1 url=$2 single header
  shift 2
  local curl_args=() wrk_args=()
  for header in "$@"; do
    curl_args+=(-H "$header")
    wrk_args+=(-H "$header")
  done
  single=$(for _ in 1 2 3 4 5; do curl -s "${curl_args[@]}" -o /dev/null -w '%{time_total}\n' "$url"; done |
    sort -n | head -n1)
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --timeout 10s --latency "${wrk_args[@]}" "$url" \
    >"$WORK/$name.txt"
  sed 's/^/    /' "$WORK/$name.txt"
  awk -v name="$name" -v single="$single" '
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { p99 = $2 }
    /Socket errors/ { errors += $4 + $6 + $8 + $10 }
    /Non-2xx/ { errors += $5 }
    END { printf "%-14s %10s req/s   p99 %8s   errors %-6d one request alone %ss\n", name, rps, p99, errors, single }
  ' "$WORK/$name.txt" >>"$WORK/summary"
}
