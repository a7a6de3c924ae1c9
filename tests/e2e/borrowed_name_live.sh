#!/usr/bin/env bash
# A borrowed name, live: in a private network, dig looks up telemetry.vantrel.test, then curl
# fetches https://ADDRESS/ by the answered address (no server name). `vantrel capture` (live,
# root) must store curl's destination under the name dig looked up, marked dns_other_app, and
# dig's query under the name it asked, dns_query, on port 53: not under the web name the
# resolver's address also has (which curl looked up and fetched itself, direct_sni).
# Needs root, ip, dig, curl, openssl, python3. Addresses 192.0.2.0/24 only; everything is
# removed on exit.
source "$(dirname "$0")/lib.sh"

needs_root ip dig curl openssl python3 unshare

TAG="vtd$$"
trap live_cleanup EXIT

# 192.0.2.2: the resolver, and a web server too; 192.0.2.3: a web server.
netns_up "$TAG" 192.0.2.3
tls_server
write_dns_server "$WORK/dns.py" 192.0.2.2 192.0.2.3 www.resolver.vantrel.test=192.0.2.2
ip netns exec "$SERVER" python3 "$WORK/dns.py" &
PIDS+=($!)
echo "nameserver 192.0.2.2" >"$WORK/resolv.conf"
DB="$WORK/inventory.db"

# Runs in the client namespace, in a mount namespace of its own whose /etc/resolv.conf names
# the resolver above: the capture, then the programs.
cat >"$WORK/client.sh" <<'SH'
set -euo pipefail
WORK=$1; VANTREL=$2; DB=$3
mount --bind "$WORK/resolv.conf" /etc/resolv.conf
for _ in $(seq 50); do
  (exec 3<>/dev/tcp/192.0.2.3/443) 2>/dev/null &&
    [[ $(dig +short +tries=1 +time=1 @192.0.2.2 www.resolver.vantrel.test) == 192.0.2.2 ]] && break
  sleep 0.1
done
VANTREL_DEBUG=1 "$VANTREL" --db "$DB" capture --for 6s >"$WORK/capture.out" 2>"$WORK/capture.err" &
capture=$!
for _ in $(seq 100); do
  grep -q "capturing on" "$WORK/capture.err" 2>/dev/null && break
  sleep 0.1
done
sleep 0.5
curl -sS --max-time 5 -k -o /dev/null https://www.resolver.vantrel.test/
dig +short +tries=1 +time=3 telemetry.vantrel.test >"$WORK/dig.out"
curl -sS --max-time 5 -k -o /dev/null https://192.0.2.3/
wait "$capture"
SH
ip netns exec "$CLIENT" unshare -m --propagation private \
  bash "$WORK/client.sh" "$WORK" "$VANTREL" "$DB"

check "dig got its answer (test setup)" "192.0.2.3" "$(cat "$WORK/dig.out")"
check "the capture stored" "0" "$(grep -c '^vantrel:' "$WORK/capture.err" || true)"

# Every destination as "application name ip port protocol label", from the CSV export, without
# the bash the harness's readiness probes ran as.
run --db "$DB" report --format csv
check "report exit status" "0" "$RC"
ROWS=$(python3 -c '
import csv, sys
for r in csv.DictReader(sys.stdin):
    if r["app"] in ("curl", "dig"):
        print(r["app"], r["domain"] or "-", r["ip"], r["port"], r["protocol"], r["attribution"])
' <<<"$OUT" | sort -u)
check "destinations" "curl telemetry.vantrel.test 192.0.2.3 443 tcp dns_other_app
curl www.resolver.vantrel.test 192.0.2.2 443 tcp direct_sni
curl www.resolver.vantrel.test 192.0.2.2 53 udp dns_query
dig telemetry.vantrel.test 192.0.2.2 53 udp dns_query" "$ROWS"

# The label reaches the other formats as it is.
run --db "$DB" report --format json
check "json" "dns_other_app" "$(python3 -c '
import json, sys
for app in json.load(sys.stdin):
    for d in app["destinations"]:
        if app["name"] == "curl" and d["ip"] == "192.0.2.3":
            print(d["attribution"])
' <<<"$OUT")"
if [[ $FAILURES -ne 0 ]]; then
  echo "--- capture"; cat "$WORK/capture.err" "$WORK/capture.out" >&2
fi
finish
