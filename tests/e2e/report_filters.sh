#!/usr/bin/env bash
# `report`, `export`, `open`: the applications named, --domain, --sort, --top and --apps, in every
# format, over a small stored inventory; words that name nothing refused; the runs list only
# under the whole inventory's table; one run as JSON, CSV and Markdown.
source "$(dirname "$0")/lib.sh"

DB="$WORK/v.db"
new_db "$DB"
sqlite3 "$DB" <"$(dirname "$0")/inventory.sql"
# A third application and a third destination of Editor, so that every order differs from the
# name's; two addresses of known autonomous systems.
sqlite3 "$DB" <<'SQL'
INSERT INTO application(app_id, identity_key, name, platform, first_seen, last_seen) VALUES
  (3, 'name:mail', 'Mail', 'linux', '2024-04-30T00:00:00.000Z', '2024-05-01T10:00:00.000Z');
INSERT INTO process(app_id, process_name, first_seen, last_seen) VALUES
  (3, 'mail', '2024-04-30T00:00:00.000Z', '2024-05-01T10:00:00.000Z');
INSERT INTO endpoint(endpoint_id, ip_address, ip_version, first_seen, last_seen) VALUES
  (4, '198.51.100.20', 4, '2024-04-30T00:00:00.000Z', '2024-05-01T10:00:00.000Z');
INSERT INTO domain(domain_id, fqdn, registrable_domain, first_seen, last_seen) VALUES
  (4, 'imap.example.com', 'example.com', '2024-04-30T00:00:00.000Z', '2024-05-01T10:00:00.000Z');
INSERT INTO app_endpoint_usage(app_id, domain_id, endpoint_id, remote_port, l4_protocol, best_attr_rank,
    first_seen, last_seen, observation_count, total_bytes_out, total_bytes_in, last_aggregated_at) VALUES
  (3, 4, 4, 993, 'tcp', 5, '2024-04-30T00:00:00.000Z', '2024-05-01T10:00:00.000Z', 10, 500, 500, '2024-05-01T10:01:00.000Z'),
  (1, NULL, 2, 8080, 'tcp', 1, '2024-05-01T07:00:00.000Z', '2024-05-01T09:20:00.000Z', 9, NULL, NULL, '2024-05-01T09:31:00.000Z');
UPDATE endpoint SET asn = 64500 WHERE endpoint_id = 1;
UPDATE endpoint SET asn = 64501 WHERE endpoint_id = 4;
SQL

# rows FORMAT < document: one line "APP DESTINATION PORT" per destination row of the document,
# in its order (DESTINATION the name, or the address of a row without one).
rows() {
  python3 -c '
import csv, html, json, re, sys
form, text = sys.argv[1], sys.stdin.read()
out = []
def add(app, name, ip, port):
    out.append(f"{app} {name or ip} {port}")
if form == "json":
    for a in json.loads(text):
        for d in a["destinations"] or []:
            add(a["name"], d.get("domain"), d.get("ip"), d["port"])
elif form == "htm":
    data = re.search(r"<script id=\"data\" type=\"application/json\">(.*?)</script>", text, re.S)
    for a in json.loads(data.group(1)):
        for d in a["destinations"] or []:
            add(a["name"], d.get("domain"), d.get("ip"), d["port"])
elif form == "csv":
    for r in csv.DictReader(text.splitlines()):
        if r["port"]:
            add(r["app"], r["domain"], r["ip"], r["port"])
elif form == "md":
    app, header = None, []
    for line in text.splitlines():
        if line.startswith("## "):
            app = line[3:].split(" (")[0]
        elif line.startswith("| Domain"):
            header = [c.strip() for c in line.strip("|").split(" | ")]
        elif line.startswith("| "):
            cells = [re.sub(r"\\(.)", r"\1", c.strip()) for c in line.strip("|").split(" | ")]
            col = dict(zip(header, cells))
            add(app, "" if col["Domain"] == "_(ip-only)_" else col["Domain"], col["IP"], col["Port"])
else:  # the terminal table: an unindented line names the application, its rows follow
    app = None
    for line in text.splitlines():
        if line and not line.startswith(" "):
            app = line.split()[0]
        elif line.startswith("  ") and not re.match(r"  (DOMAIN|processes:|executables:|unit)", line):
            cells = re.split(r"\s{2,}", line.strip())
            add(app, "" if cells[0] == "\u2014" else cells[0], cells[1], cells[2])
print("\n".join(out))
' "$1"
}

# A table of cases: the arguments, then the rows every format holds, in order.
cases=(
  "curl" "curl x<b>y.example.net 443|curl 192.0.2.10 80"
  "2" "curl x<b>y.example.net 443|curl 192.0.2.10 80"
  "EDITOR mail" "Editor api.example.org 443|Editor cdn.example.org 443|Editor 192.0.2.11 8080|Mail imap.example.com 993"
  "--domain example.org" "Editor api.example.org 443|Editor cdn.example.org 443"
  "--domain CDN.example.org" "Editor cdn.example.org 443"
  "--domain *.example.net" "curl x<b>y.example.net 443"
  "--domain 192.0.2.11" "Editor cdn.example.org 443|Editor 192.0.2.11 8080"
  "--domain 2001:db8:0::1" "curl x<b>y.example.net 443"
  "--domain 192.0.2.0/24" "curl 192.0.2.10 80|Editor api.example.org 443|Editor cdn.example.org 443|Editor 192.0.2.11 8080"
  "--domain as:64500" "curl 192.0.2.10 80|Editor api.example.org 443"
  "--domain AS:64501 --sort count" "Mail imap.example.com 993"
  "--domain as:64999" ""
  "--sort name" "curl x<b>y.example.net 443|curl 192.0.2.10 80|Editor api.example.org 443|Editor cdn.example.org 443|Editor 192.0.2.11 8080|Mail imap.example.com 993"
  "--sort bytes" "Editor api.example.org 443|Editor cdn.example.org 443|Editor 192.0.2.11 8080|Mail imap.example.com 993|curl 192.0.2.10 80|curl x<b>y.example.net 443"
  "--sort count" "Editor 192.0.2.11 8080|Editor api.example.org 443|Editor cdn.example.org 443|Mail imap.example.com 993|curl 192.0.2.10 80|curl x<b>y.example.net 443"
  "--sort last" "Mail imap.example.com 993|Editor api.example.org 443|Editor 192.0.2.11 8080|Editor cdn.example.org 443|curl 192.0.2.10 80|curl x<b>y.example.net 443"
  "--sort first" "curl x<b>y.example.net 443|curl 192.0.2.10 80|Editor api.example.org 443|Editor cdn.example.org 443|Editor 192.0.2.11 8080|Mail imap.example.com 993"
  "--top 1" "curl x<b>y.example.net 443|Editor api.example.org 443|Mail imap.example.com 993"
  "--apps 2" "curl x<b>y.example.net 443|curl 192.0.2.10 80|Editor api.example.org 443|Editor cdn.example.org 443|Editor 192.0.2.11 8080"
  "--sort bytes --apps 1 --top 2" "Editor api.example.org 443|Editor cdn.example.org 443"
  "editor --sort count --top 2" "Editor 192.0.2.11 8080|Editor api.example.org 443"
  "--group-domains --sort bytes --top 1" "Editor example.org 443|Mail example.com 993|curl 192.0.2.10 80"
  "--group-domains --domain 192.0.2.11" "Editor 192.0.2.11 8080|Editor example.org 443"
  "--new 2024-05-01T08:30:00Z --domain example.org" "Editor api.example.org 443"
  "--new 2024-04-01 --sort bytes --apps 2 --top 1" "Editor api.example.org 443|Mail imap.example.com 993"
  "--new 2024-05-01T08:30:00Z curl" "curl x<b>y.example.net 443|curl 192.0.2.10 80"
)
for ((i = 0; i < ${#cases[@]}; i += 2)); do
  args=${cases[i]}
  want=$(tr '|' '\n' <<<"${cases[i + 1]}")
  for format in table json csv md htm; do
    # shellcheck disable=SC2086
    set -f; run --db "$DB" report -f "$format" $args; set +f
    check "report $args -f $format: exit" "0 " "$RC $ERR"
    check "report $args -f $format" "$want" "$(rows "$format" <"$WORK/out")"
  done
  # export takes the same filters; its documents are the report's.
  set -f; run --db "$DB" export -f csv $args; set +f
  check "export $args -f csv" "$want" "$(rows csv <"$WORK/out")"
done

# A filter that keeps nothing says so, not that the inventory is empty.
for args in "--domain as:64999" "curl --domain example.org" "--new 2030-01-01 --domain example.org"; do
  # shellcheck disable=SC2086
  run --db "$DB" report $args
  check "report $args: nothing matches" "0 No destination matches." "$RC $OUT"
done

# Filters that combine with --by keep the same rows under each unit.
run --db "$DB" report --by unit -f json curl --domain 192.0.2.10
check "--by unit with a filter" "curl 192.0.2.10 80" \
  "$(python3 -c 'import json,sys; [print(a["name"], d["ip"], d["port"]) for g in json.load(sys.stdin) for a in g["applications"] for d in a["destinations"]]' <"$WORK/out" 2>&1 || cat "$WORK/out")"

# --- refused ---------------------------------------------------------------------------------
refusals=(
  "report nosuch" 'vantrel: no application "nosuch" in the inventory'
  "report curl 9" 'vantrel: no application "9" in the inventory'
  "export -f csv curl extra" 'vantrel: no application "extra" in the inventory'
  "open nosuch" 'vantrel: no application "nosuch" in the inventory'
  "report --sort size" 'vantrel: unknown sort "size" (want last|first|bytes|count|name)'
  "report --domain as:x" 'vantrel: domain pattern "as:x" is not an autonomous system as:NUMBER (1 to 4294967295)'
  "report --domain as:0" 'vantrel: domain pattern "as:0" is not an autonomous system as:NUMBER (1 to 4294967295)'
  "report --domain 10.0.0.0/33" 'vantrel: domain pattern "10.0.0.0/33" is not a network ADDRESS/BITS (up to 32 bits for IPv4, 128 for IPv6)'
  "report --top 0" 'vantrel: --top: want a whole number from 1 up'
  "export --apps x" 'vantrel: --apps: want a whole number from 1 up'
  "report --runs curl" "vantrel: --run and --runs take no other report flag but --run's -f json|csv|md and -o"
  "report --run 1 --sort bytes" "vantrel: --run and --runs take no other report flag but --run's -f json|csv|md and -o"
  "scan extra" 'vantrel: unexpected argument "extra" for "vantrel scan"'
)
for ((i = 0; i < ${#refusals[@]}; i += 2)); do
  # shellcheck disable=SC2086
  run --db "$DB" ${refusals[i]}
  check "${refusals[i]}: refused" "1 ${refusals[i + 1]}" "$RC $ERR"
  check "${refusals[i]}: nothing written" "" "$OUT"
done

# --- the runs list: under the whole inventory's table only ----------------------------------
sqlite3 "$DB" "INSERT INTO run(command, started_at, ended_at, exit_status) VALUES
  ('curl https://example.org/', '2024-05-01T09:00:00.000Z', '2024-05-01T09:00:01.000Z', 0)"
for args in "" "--group-domains" "--by unit"; do
  # shellcheck disable=SC2086
  run --db "$DB" report $args
  check "report $args: runs listed" 1 "$(grep -c '^Runs of "vantrel run"' "$WORK/out")"
done
for args in "curl" "--domain example.org" "--sort bytes" "--top 1" "--apps 1" "--new 2024-04-01"; do
  # shellcheck disable=SC2086
  run --db "$DB" report $args
  check "report $args: no runs list" "0 0" "$RC $(grep -c 'vantrel run' "$WORK/out" || true)"
done
run --db "$DB" report --runs
check "report --runs" "  RUN  STARTED                   EXIT  DESTINATIONS  COMMAND" "$(head -n1 <<<"$OUT")"

# --- one run as a document -------------------------------------------------------------------
sqlite3 "$DB" "INSERT INTO run_destination(run_id, process_id, endpoint_id, domain_id, remote_port,
    l4_protocol, best_attr_rank, flow_count, bytes_out, bytes_in) VALUES
  (1, 3, 3, 3, 443, 'udp', 3, 2, 100, 2000), (1, 3, 1, NULL, 80, 'tcp', 1, 1, 10, 20);
  INSERT INTO run_lookup(run_id, process_name, domain_id, endpoint_id) VALUES (1, 'curl', 3, 3);"
run --db "$DB" report --run 1 -f json
check "--run 1 -f json" '0 {
  "run": 1,
  "command": "curl https://example.org/",
  "started_at": "2024-05-01T09:00:00.000Z",
  "ended_at": "2024-05-01T09:00:01.000Z",
  "exit_status": 0,
  "processes": [
    {
      "name": "curl",
      "destinations": [
        {
          "domain": "x\u003cb\u003ey.example.net",
          "registrable_domain": "example.net",
          "ip": "2001:db8::1",
          "port": 443,
          "protocol": "udp",
          "attribution": "dns_correlated",
          "flows": 2,
          "bytes_out": 100,
          "bytes_in": 2000
        },
        {
          "ip": "192.0.2.10",
          "port": 80,
          "protocol": "tcp",
          "attribution": "none",
          "flows": 1,
          "bytes_out": 10,
          "bytes_in": 20
        }
      ],
      "lookups": [
        {
          "name": "x\u003cb\u003ey.example.net",
          "ip": "2001:db8::1"
        }
      ]
    }
  ]
}' "$RC $OUT"
run --db "$DB" report --run last -f csv -o "$WORK/run.csv"
check "--run last -f csv -o" "0 wrote $WORK/run.csv" "$RC $ERR"
check "--run last -f csv" 'run,command,started_at,ended_at,exit_status,process,executable,unit,package,domain,registrable_domain,ip,port,protocol,attribution,flows,bytes_out,bytes_in
1,curl https://example.org/,2024-05-01T09:00:00.000Z,2024-05-01T09:00:01.000Z,0,curl,,,,x<b>y.example.net,example.net,2001:db8::1,443,udp,dns_correlated,2,100,2000
1,curl https://example.org/,2024-05-01T09:00:00.000Z,2024-05-01T09:00:01.000Z,0,curl,,,,,,192.0.2.10,80,tcp,none,1,10,20' "$(cat "$WORK/run.csv")"
run --db "$DB" report --run 1 -f md
check "--run 1 -f md" '0 # vantrel run 1: `curl https://example.org/`

- **started:** 2024-05-01T09:00:00.000Z
- **ended:** 2024-05-01T09:00:01.000Z
- **exit status:** 0

## curl

| Domain | IP | Port | Proto | Attribution | Flows | Out | In |
|---|---|---|---|---|---|---|---|
| x\<b\>y.example.net | 2001:db8::1 | 443 | udp | dns\_correlated | 2 | 100 | 2000 |
| _(ip-only)_ | 192.0.2.10 | 80 | tcp | none | 1 | 10 | 20 |

Looked up:

- x\<b\>y.example.net → 2001:db8::1' "$RC $OUT"
for args in "-f html" "-f table -o $WORK/run.txt" "--domain example.org" "curl"; do
  # shellcheck disable=SC2086
  run --db "$DB" report --run 1 $args
  check "--run 1 $args: refused" "1 vantrel: --run and --runs take no other report flag but --run's -f json|csv|md and -o" "$RC $ERR"
done
run --db "$DB" report --runs -f json
check "--runs -f json: refused" "1 vantrel: --run and --runs take no other report flag but --run's -f json|csv|md and -o" "$RC $ERR"
run --db "$DB" report --run 9 -f json
check "--run 9 -f json: no such run" "1 vantrel: no run 9" "$RC $ERR"

finish
