#!/usr/bin/env bash
# The fleet against a real ClickHouse: Debian's clickhouse-server, started here on loopback as
# an unprivileged user with its own configuration in a temporary folder, and stopped at the end.
# Three hosts' databases (replays of small captures) are pushed and read back; pushes are
# repeated, cut off by a stopped server, and refused for a wrong password.
source "$(dirname "$0")/lib.sh"
HERE=$(cd "$(dirname "$0")" && pwd)

source "$HERE/clickhouse_lib.sh"
trap 'stop_server; rm -rf "$WORK"' EXIT
start_server

export VANTREL_FLEET_PASSWORD=$PASSWORD
URL="http://vantrel@127.0.0.1:$PORT/"

# --- init: the tables, twice (it is idempotent), and the statements it would run.
run fleet init --to "$URL"
check "init exit" "0" "$RC"
run fleet init --to "$URL"
check "init again" "0" "$RC"
check "tables" "vantrel_apps
vantrel_daily
vantrel_usage" "$(query "SELECT name FROM system.tables WHERE database = 'default' ORDER BY name")"
run fleet init --print
check "init --print" "3" "$(grep -c '^CREATE TABLE IF NOT EXISTS vantrel_' <<<"$OUT")"

# --- three hosts, pushed.
for h in 1 2 3; do
  python3 "$HERE/fleet_fixture.py" "$WORK/h$h.pcap" "$h"
  "$VANTREL" --db "$WORK/h$h.db" capture --pcap "$WORK/h$h.pcap" >/dev/null 2>&1
  run --db "$WORK/h$h.db" push --to "$URL" --host-id "id-$h" --host-name "host$h"
  check "push host$h" "0" "$RC"
done
# usage DB: the number of usage rows and their total count in a local database.
usage() {
  sqlite3 "$1" "SELECT COUNT(*) || char(9) || SUM(observation_count) FROM app_endpoint_usage"
}
rows3=$(usage "$WORK/h3.db" | cut -f1)
check "push message" "1" "$(grep -c "^pushed $rows3 usage row(s), $rows3 day row(s) and 2 application(s) of host3 to http://vantrel@127.0.0.1:" <<<"$ERR")"
# fleet_usage: the same over the three hosts as the fleet holds them.
fleet_usage() {
  query "SELECT count(), sum(count) FROM vantrel_usage FINAL WHERE host_id LIKE 'id-_'"
}
local_usage() {
  sqlite3 "$WORK/h1.db" "ATTACH '$WORK/h2.db' AS h2; ATTACH '$WORK/h3.db' AS h3;
    SELECT COUNT(*) || char(9) || SUM(observation_count) FROM (
      SELECT observation_count FROM app_endpoint_usage UNION ALL
      SELECT observation_count FROM h2.app_endpoint_usage UNION ALL
      SELECT observation_count FROM h3.app_endpoint_usage)"
}
check "fleet rows = local rows" "$(local_usage)" "$(fleet_usage)"

# The fleet's report is the union of the three local ones, each row under its host.
union_equal() {
  python3 - "$WORK" <<'PY'
import json, sys
work = sys.argv[1]
def rows(apps, host=None):
    out = []
    for a in apps:
        for d in a.get("destinations") or []:
            out.append((host or a.get("host"), a["name"], tuple(a["processes"] or []),
                        d.get("domain", ""), d.get("ip", ""), d["port"], d["protocol"], d["attribution"],
                        d["first_seen"], d["last_seen"], d["count"], d["bytes_out"], d["bytes_in"]))
    return sorted(out)
local = []
for h in (1, 2, 3):
    local += rows(json.load(open(f"{work}/local{h}.json")), f"host{h}")
fleet = rows(json.load(open(f"{work}/fleet.json")))
print("equal" if sorted(local) == fleet and local else f"local {sorted(local)}\nfleet {fleet}")
PY
}
for h in 1 2 3; do "$VANTREL" --db "$WORK/h$h.db" export -f json >"$WORK/local$h.json"; done
run fleet report --from "$URL" -f json
check "fleet report exit" "0" "$RC"
printf '%s\n' "$OUT" >"$WORK/fleet.json"
check "fleet = union of hosts" "equal" "$(union_equal)"
run fleet report --from "$URL" --host host2
check "--host" "0" "$RC"
check "--host shows only host2" "0" "$(grep -c 'curl\|apt' <<<"$OUT" || true)"

# --- pushing again sends nothing and changes nothing.
run --db "$WORK/h1.db" push --to "$URL" --host-id id-1 --host-name host1
check "second push sends nothing" "1" "$(grep -c '^pushed 0 usage row(s), 0 day row(s)' <<<"$ERR")"
check "second push changes nothing" "$(local_usage)" "$(fleet_usage)"
"$VANTREL" --db "$WORK/h1.db" capture --pcap "$WORK/h1.pcap" >/dev/null 2>&1
run --db "$WORK/h1.db" push --to "$URL" --host-id id-1 --host-name host1
rows1=$(usage "$WORK/h1.db" | cut -f1)
check "changed rows sent again" "1" "$(grep -c "^pushed $rows1 usage row(s)" <<<"$ERR")"
check "re-sent rows replace their copies" "$(local_usage)" "$(fleet_usage)"

# --- a big host, its push cut off by a stopped server, then done again.
python3 "$HERE/../../bench/make_pktap_pcap.py" "$WORK/big.pcap" 60000 --flows 20000
"$VANTREL" --db "$WORK/big.db" capture --pcap "$WORK/big.pcap" >/dev/null 2>&1
want=$(sqlite3 "$WORK/big.db" "SELECT COUNT(*) || char(9) || SUM(observation_count) || char(9) || SUM(total_bytes_out) FROM app_endpoint_usage")
"$VANTREL" --db "$WORK/big.db" push --to "$URL" --host-id id-big --batch-rows 2 \
  >"$WORK/cut.out" 2>"$WORK/cut.err" &
pusher=$!
# The server stops once the first batches are in.
for _ in $(seq 1 200); do
  [[ $(query "SELECT count() FROM vantrel_usage WHERE host_id = 'id-big'") -gt 0 ]] && break
  sleep 0.05
done
stop_server
set +e; wait "$pusher"; cut_rc=$?; set -e
start_server
run --db "$WORK/big.db" push --to "$URL" --host-id id-big --batch-rows 500
check "push after the cut" "0" "$RC"
check "nothing lost or counted twice" "$want" \
  "$(query "SELECT count(), sum(count), sum(bytes_out) FROM vantrel_usage FINAL WHERE host_id = 'id-big'")"
check "the push was cut off" "1" "$cut_rc"
check "cut push: one line" "1" "$(wc -l <"$WORK/cut.err")"

# --- a stopped server and a wrong password: one clear line each, and the rows stay pending.
stop_server
run --db "$WORK/h3.db" push --to "$URL" --host-id id-3
check "server down: exit" "1" "$RC"
check "server down: one line" "1" "$(grep -c '^vantrel: cannot reach ClickHouse at http://vantrel@127.0.0.1:' <<<"$ERR")"
start_server
VANTREL_FLEET_PASSWORD=wrong run --db "$WORK/h3.db" push --to "$URL" --host-id id-3
check "wrong password" "vantrel: ClickHouse at http://vantrel@127.0.0.1:$PORT/default refused the login of user \"vantrel\": wrong user or password" "$ERR"
check "wrong password: exit" "1" "$RC"
run --db "$WORK/h3.db" push --to "$URL" --host-id id-3 --host-name "host3"
check "password on the command line refused" "1" \
  "$("$VANTREL" --db "$WORK/h3.db" push --to "http://vantrel:$PASSWORD@127.0.0.1:$PORT/" 2>&1 | grep -c "shows in every user's ps" || true)"

# --- what is new across the fleet: a fourth host saw host1's names a month ago, so only the
# (application, registrable domain) pairs that no host had before today are new.
python3 "$HERE/fleet_fixture.py" "$WORK/old.pcap" 1 $(( $(date +%s) - 30 * 86400 ))
"$VANTREL" --db "$WORK/old.db" capture --pcap "$WORK/old.pcap" >/dev/null 2>&1
run --db "$WORK/old.db" push --to "$URL" --host-id id-old --host-name oldhost
check "old host pushed" "0" "$RC"
run fleet report --from "$URL" --new 1d -f json
check "--new exit" "0" "$RC"
check "--new: pairs new anywhere, with their hosts" "host2 firefox 10.9.0.1
host2 firefox beta.example
host2 firefox shared.example
host2 git 10.9.0.1
host2 git beta.example
host3 apt 10.9.0.1
host3 apt gamma.example" "$(python3 -c '
import json, sys
rows = set()
for a in json.load(sys.stdin):
    for d in a["destinations"]:
        assert d["window"] == "new", d
        rows.add((a["host"], a["name"], d.get("registrable_domain") or d.get("domain") or d["ip"]))
print("\n".join(" ".join(r) for r in sorted(rows)))' <<<"$OUT")"
run fleet report --from "$URL" --since 1d --host oldhost
check "--since: nothing of oldhost today" "0" "$RC"
check "--since: empty" "" "$(grep -c curl <<<"$OUT" | grep -v '^0$' || true)"

# --- the service pushes on its own, every interval.
python3 "$HERE/fleet_fixture.py" "$WORK/w.pcap" 2
set +e
timeout -s INT 8 "$VANTREL" --db "$WORK/w.db" watch --pcap "$WORK/w.pcap" --interval 1s \
  --push "$URL" --push-every 1s --host-id id-watch --host-name watcher >"$WORK/watch.out" 2>"$WORK/watch.err"
set -e
check "watch pushed" "$(usage "$WORK/w.db")" \
  "$(query "SELECT count(), sum(count) FROM vantrel_usage FINAL WHERE host_id = 'id-watch'")"

finish
