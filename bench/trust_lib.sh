# Shared by bench/crash_safety.sh and bench/concurrency_soak.sh: a private two-namespace
# network with steady TLS traffic, and the consistency checks of a database. Source it after
# setting VANTREL and TAG; needs root, ip, unshare, openssl, curl, python3, sqlite3.
# Addresses 192.0.2.0/24 only; trust_cleanup removes everything.
#
# After trust_netns_up:
#   C, S             the client and peer namespaces (the client's resolver is the peer)
#   WORK             a scratch folder (removed at the end unless KEEP_WORK=1)
#   PIDS             background processes that trust_cleanup ends
#   IN_CLIENT        a command prefix: "${IN_CLIENT[@]}" HOST CMD... runs CMD in the client
#                    namespace with a host name of its own, so the rows the run writes carry
#                    HOST in flow_observation.collector_host. Every step execs the next, so
#                    `"${IN_CLIENT[@]}" HOST CMD &` leaves CMD's own PID in $!.

C="$TAG-c"
S="$TAG-s"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-trust-XXXXXX")
PIDS=()
TRAFFIC_STOP="$WORK/traffic.stop"

trust_cleanup() {
  touch "$TRAFFIC_STOP" 2>/dev/null || true
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$C" 2>/dev/null || true
  ip netns del "$S" 2>/dev/null || true
  rm -rf "/etc/netns/$C"
  if [[ ${KEEP_WORK:-0} == 1 ]]; then echo "work folder kept: $WORK" >&2; else rm -rf "$WORK"; fi
}

trust_netns_up() {
  ip netns add "$C"
  ip netns add "$S"
  ip -n "$C" link set lo up
  ip -n "$S" link set lo up
  ip -n "$C" link add "${TAG}a" type veth peer name "${TAG}b" netns "$S"
  ip -n "$C" addr add 192.0.2.1/24 dev "${TAG}a"
  ip -n "$S" addr add 192.0.2.2/24 dev "${TAG}b"
  ip -n "$C" link set "${TAG}a" up
  ip -n "$S" link set "${TAG}b" up
  mkdir -p "/etc/netns/$C"
  printf 'nameserver 192.0.2.2\noptions timeout:1 attempts:2\n' >"/etc/netns/$C/resolv.conf"

  # A throwaway certificate for every name under vantrel.test. The peer: an HTTPS server
  # (threads, so connections stay open side by side) answering 6000 bytes, paced over 3 s for
  # paths under /slow, and a
  # DNS server answering every A question with 192.0.2.2 and every other with no records.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj /CN=vantrel.test -addext "subjectAltName=DNS:*.vantrel.test" \
    -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
  cat >"$WORK/peer.py" <<'PY'
import http.server, socket, ssl, struct, sys, threading, time

def dns():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("192.0.2.2", 53))
    while True:
        q, peer = s.recvfrom(512)
        if len(q) < 12:
            continue
        i = 12
        while i < len(q) and q[i] != 0:
            i += q[i] + 1
        if i + 5 > len(q):
            continue
        qtype = struct.unpack(">H", q[i + 1:i + 3])[0]
        answers = b""
        if qtype == 1:
            answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("192.0.2.2")
        header = q[:2] + b"\x81\x80" + struct.pack(">HHHH", 1, 1 if answers else 0, 0, 0)
        s.sendto(header + q[12:i + 5] + answers, peer)

class Page(http.server.BaseHTTPRequestHandler):
    body = b"x" * 6000
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        pace = self.path.startswith("/slow")
        for i in range(0, len(self.body), 600):
            self.wfile.write(self.body[i:i + 600])
            if pace:
                self.wfile.flush()
                time.sleep(0.3)
    def log_message(self, *args):
        pass

threading.Thread(target=dns, daemon=True).start()
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
httpd = http.server.ThreadingHTTPServer(("192.0.2.2", 443), Page)
httpd.daemon_threads = True
httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
httpd.serve_forever()
PY
  ip netns exec "$S" python3 "$WORK/peer.py" "$WORK/cert.pem" "$WORK/key.pem" 2>"$WORK/peer.err" &
  PIDS+=($!)

  local up=0
  for _ in $(seq 50); do
    if ip netns exec "$C" bash -c '(exec 3<>/dev/tcp/192.0.2.2/443) 2>/dev/null' &&
      ip netns exec "$C" getent ahostsv4 ready.vantrel.test >/dev/null; then
      up=1
      break
    fi
    sleep 0.1
  done
  [[ $up == 1 ]] || { echo "the peer's servers did not come up" >&2; return 1; }
}

# trust_traffic_start SECONDS: curl fetches a new name under vantrel.test about every 0.2 s
# (at most 5 per second, for at most SECONDS) until trust_traffic_stop. Every other fetch is
# paced by the server over 3 s, so several connections are open at any time for the
# connection snapshots.
trust_traffic_start() {
  local limit=$1
  rm -f "$TRAFFIC_STOP"
  ip netns exec "$C" bash -c '
    stop=$1; cert=$2; limit=$3
    end=$((SECONDS + limit)); i=0
    while [[ ! -e $stop ]] && ((SECONDS < end && i < limit * 5)); do
      path=/
      ((i % 2)) && path=/slow
      curl -s --max-time 6 --cacert "$cert" -o /dev/null "https://n$((i % 400)).vantrel.test$path" &
      i=$((i + 1))
      while (($(jobs -rp | wc -l) >= 16)); do wait -n || true; done
      sleep 0.2
    done
    wait
    echo "$i" >"$stop.count"' traffic "$TRAFFIC_STOP" "$WORK/cert.pem" "$limit" &
  TRAFFIC_PID=$!
  PIDS+=($TRAFFIC_PID)
}

# trust_traffic_stop: ends the traffic loop after its current fetches; sets FETCHES to their
# number. (Not in a $(...) subshell: it waits for a child of this shell.)
trust_traffic_stop() {
  touch "$TRAFFIC_STOP"
  wait "$TRAFFIC_PID" 2>/dev/null || true
  FETCHES=$(cat "$TRAFFIC_STOP.count" 2>/dev/null || echo 0)
}

IN_CLIENT=(ip netns exec "$C" unshare -u bash -c 'hostname "$1"; shift; exec "$@"' in-client)

# trust_check DB: the consistency checks, read in one snapshot (one read transaction, so they
# also hold while other processes write). Prints "name|violations|detail" per check and a line
# "FAIL ..." per broken one; returns 1 when any is broken.
#
# A batch is one ingest transaction: all its flow rows carry the batch's observed_at, taken
# under the write lock, and its application/process/endpoint/domain upserts. A batch that was
# only partly committed would show as one of:
#   batch_gaps        a batch whose flow ids are not one unbroken run (parts of it missing)
#   orphan_*          an application without process, a process without flow, an endpoint or
#                     domain with neither flow nor resolution (entities written, flows lost)
#   stale_entities    a flow whose process, application or endpoint was not upserted by the
#                     flow's own batch (first_seen after, or last_seen before, the flow)
#   unresolved_domain a flow naming a domain with no resolution to its address from then or
#                     before (direct names: from the flow's own batch; a DNS query, named by
#                     its question, has none)
# The rollup (meta rollup_flow_id = M; raw rows are kept): the usage table is exactly the
# aggregate of the raw rows with flow_id <= M, row by row (connections, bytes, first packet of the
# earliest connection and last seen),
# so a row rolled up twice or lost shows in rollup_total and rollup_rows; and so is the day table
# with the UTC day of observed_at added to the key, a day row beginning no earlier than its day
# (rollup_day_rows; day rows are not pruned here).
trust_check() {
  local db=$1 out
  out=$(sqlite3 -batch "$db" <<'SQL'
.timeout 20000
BEGIN;
CREATE TEMP VIEW IF NOT EXISTS m AS
  SELECT COALESCE((SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'rollup_flow_id'), 0) AS mark;
SELECT 'integrity', CASE WHEN group_concat(integrity_check, ' ') = 'ok' THEN 0 ELSE 1 END,
       substr(group_concat(integrity_check, ' '), 1, 200) FROM pragma_integrity_check;
SELECT 'foreign_keys', count(*), '' FROM pragma_foreign_key_check;
SELECT 'batch_gaps', count(*), COALESCE(group_concat(observed_at, ' '), '') FROM (
  SELECT observed_at FROM flow_observation GROUP BY observed_at
  HAVING max(flow_id) - min(flow_id) + 1 != count(*));
SELECT 'orphan_application', count(*), '' FROM application a
  WHERE NOT EXISTS (SELECT 1 FROM process p WHERE p.app_id = a.app_id);
SELECT 'orphan_process', count(*), '' FROM process p
  WHERE NOT EXISTS (SELECT 1 FROM flow_observation f WHERE f.process_id = p.process_id);
SELECT 'orphan_endpoint', count(*), '' FROM endpoint e
  WHERE NOT EXISTS (SELECT 1 FROM flow_observation f WHERE f.endpoint_id = e.endpoint_id)
    AND NOT EXISTS (SELECT 1 FROM domain_resolution r WHERE r.endpoint_id = e.endpoint_id);
SELECT 'orphan_domain', count(*), '' FROM domain d
  WHERE NOT EXISTS (SELECT 1 FROM flow_observation f WHERE f.domain_id = d.domain_id)
    AND NOT EXISTS (SELECT 1 FROM domain_resolution r WHERE r.domain_id = d.domain_id);
SELECT 'stale_entities', count(*), '' FROM flow_observation f
  JOIN process p ON p.process_id = f.process_id
  JOIN application a ON a.app_id = p.app_id
  JOIN endpoint e ON e.endpoint_id = f.endpoint_id
  WHERE NOT (p.first_seen <= f.observed_at AND p.last_seen >= f.observed_at
         AND a.first_seen <= f.observed_at AND a.last_seen >= f.observed_at
         AND e.first_seen <= f.observed_at AND e.last_seen >= f.observed_at);
SELECT 'unresolved_domain', count(*), '' FROM flow_observation f
  WHERE f.domain_id IS NOT NULL AND f.domain_attribution != 'dns_query' AND NOT EXISTS (
    SELECT 1 FROM domain_resolution r
    WHERE r.domain_id = f.domain_id AND r.endpoint_id = f.endpoint_id
      AND r.first_seen <= f.observed_at
      AND (f.domain_attribution NOT IN ('direct_sni', 'direct_http_host')
           OR r.last_seen >= f.observed_at));
SELECT 'rollup_mark', CASE WHEN mark <= (SELECT COALESCE(max(flow_id), 0) FROM flow_observation)
       THEN 0 ELSE 1 END, 'mark ' || mark FROM m;
SELECT 'rollup_total',
       CASE WHEN u = r THEN 0 ELSE 1 END, 'usage ' || u || ' raw<=mark ' || r FROM (
  SELECT (SELECT COALESCE(sum(observation_count), 0) FROM app_endpoint_usage) AS u,
         (SELECT COALESCE(sum(connections), 0) FROM flow_observation, m WHERE flow_id <= mark) AS r);
CREATE TEMP VIEW IF NOT EXISTS want AS
  SELECT p.app_id, f.endpoint_id, COALESCE(f.domain_id, 0) AS dom, f.remote_port, f.l4_protocol,
         sum(f.connections) AS n, COALESCE(sum(f.bytes_out), 0) AS bo,
         COALESCE(sum(f.bytes_in), 0) AS bi,
         COALESCE(min(CASE WHEN f.connections > 0 THEN (CASE WHEN f.first_at IS NULL OR f.first_at > f.observed_at THEN f.observed_at ELSE f.first_at END) END), min((CASE WHEN f.first_at IS NULL OR f.first_at > f.observed_at THEN f.observed_at ELSE f.first_at END))) AS fs,
         max(f.observed_at) AS ls
  FROM flow_observation f JOIN process p ON p.process_id = f.process_id, m
  WHERE f.flow_id <= m.mark
  GROUP BY p.app_id, f.endpoint_id, COALESCE(f.domain_id, 0), f.remote_port, f.l4_protocol;
CREATE TEMP VIEW IF NOT EXISTS have AS
  SELECT app_id, endpoint_id, COALESCE(domain_id, 0), remote_port, l4_protocol,
         observation_count, COALESCE(total_bytes_out, 0), COALESCE(total_bytes_in, 0),
         first_seen, last_seen
  FROM app_endpoint_usage;
SELECT 'rollup_rows', count(*), '' FROM (
  SELECT * FROM (SELECT * FROM want EXCEPT SELECT * FROM have)
  UNION ALL SELECT * FROM (SELECT * FROM have EXCEPT SELECT * FROM want));
CREATE TEMP VIEW IF NOT EXISTS want_daily AS
  SELECT p.app_id, f.endpoint_id, COALESCE(f.domain_id, 0) AS dom, f.remote_port, f.l4_protocol,
         substr(f.observed_at, 1, 10) AS day, sum(f.connections) AS n,
         COALESCE(sum(f.bytes_out), 0) AS bo, COALESCE(sum(f.bytes_in), 0) AS bi,
         max(COALESCE(min(CASE WHEN f.connections > 0 THEN (CASE WHEN f.first_at IS NULL OR f.first_at > f.observed_at THEN f.observed_at ELSE f.first_at END) END), min((CASE WHEN f.first_at IS NULL OR f.first_at > f.observed_at THEN f.observed_at ELSE f.first_at END))), substr(f.observed_at, 1, 10) || 'T00:00:00.000Z') AS fs,
         max(f.observed_at) AS ls
  FROM flow_observation f JOIN process p ON p.process_id = f.process_id, m
  WHERE f.flow_id <= m.mark
  GROUP BY p.app_id, f.endpoint_id, COALESCE(f.domain_id, 0), f.remote_port, f.l4_protocol, day;
CREATE TEMP VIEW IF NOT EXISTS have_daily AS
  SELECT app_id, endpoint_id, COALESCE(domain_id, 0), remote_port, l4_protocol, day,
         observation_count, bytes_out, bytes_in, first_seen, last_seen
  FROM app_endpoint_daily;
SELECT 'rollup_day_rows', count(*), '' FROM (
  SELECT * FROM (SELECT * FROM want_daily EXCEPT SELECT * FROM have_daily)
  UNION ALL SELECT * FROM (SELECT * FROM have_daily EXCEPT SELECT * FROM want_daily));
SELECT 'rollup_hwm', CASE WHEN mark = 0 OR
         (SELECT value FROM meta WHERE key = 'rollup_hwm') =
         (SELECT max(observed_at) FROM flow_observation WHERE flow_id <= mark) THEN 0 ELSE 1 END,
       '' FROM m;
COMMIT;
SQL
  ) || { echo "FAIL sqlite3: could not read $db"; return 1; }
  echo "$out"
  awk -F'|' '$2 != 0 { print "FAIL " $0; bad = 1 } END { exit bad }' <<<"$out"
}

# trust_sql DB SQL: one value, read with a busy time-out.
trust_sql() {
  sqlite3 -batch "$1" ".timeout 20000" "$2"
}
