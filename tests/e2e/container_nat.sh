#!/usr/bin/env bash
# A container behind NAT: curl runs in namespace "ctr", whose traffic namespace "host" forwards
# and masquerades to namespace "srv" (an HTTPS server and a DNS server). `vantrel capture` runs
# in "host", as a capture on the machine that hosts containers does. The inventory must hold one
# row for the server name under curl, counting every connection, with the server's address and
# port and the payload bytes that a capture in "srv" measured (within 1%), no destination that
# is an address of the client, and rows at the NAT's address (the server's clients, as its
# sockets see them) only under the server. Then the libpcap fallback: forced, and chosen
# because the capture's namespace has its loopback down; each says so in one line.
# Needs root, ip, nft, openssl, curl, dig, ss, tcpdump, python3. Addresses of 198.18.0.0/15
# inside the test's own namespaces only; everything is removed on exit.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../../bench/live_capture_lib.sh"

needs_root ip nft openssl curl dig ss tcpdump python3 unshare
ip netns list >/dev/null 2>&1 || { echo "SKIP: no ip netns"; exit 0; }

CONNECTIONS=${CONNECTIONS:-5}
TAG="vtn$$"
CTR="$TAG-ctr"
HOST="$TAG-host"
SRV="$TAG-srv"
# Addresses and a server name of this run alone: a kernel capture sees every namespace of the
# machine, so other tests' traffic may be in the inventory too.
NET=$(($$ % 200 + 20))
CTR_IP="198.18.$NET.1"
HOST_CTR_IP="198.18.$NET.254"
HOST_SRV_IP="198.19.$NET.1"
SRV_IP="198.19.$NET.2"
DNS_IP="198.19.$NET.3"
NAME="c$$.vantrel.test"
NAMESPACES=()

cleanup() {
  stop_pids
  local ns
  for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  [[ -n "${KEEP:-}" ]] || rm -rf "$WORK"
}
trap cleanup EXIT

for ns in "$CTR" "$HOST" "$SRV"; do
  ip netns add "$ns"
  NAMESPACES+=("$ns")
  ip -n "$ns" link set lo up
done
ip -n "$CTR" link add "${TAG}c" type veth peer name "${TAG}h" netns "$HOST"
ip -n "$HOST" link add "${TAG}s" type veth peer name "${TAG}v" netns "$SRV"
ip -n "$CTR" addr add "$CTR_IP/24" dev "${TAG}c"
ip -n "$HOST" addr add "$HOST_CTR_IP/24" dev "${TAG}h"
ip -n "$HOST" addr add "$HOST_SRV_IP/24" dev "${TAG}s"
ip -n "$SRV" addr add "$SRV_IP/24" dev "${TAG}v"
ip -n "$SRV" addr add "$DNS_IP/24" dev "${TAG}v"
ip -n "$CTR" link set "${TAG}c" up
ip -n "$HOST" link set "${TAG}h" up
ip -n "$HOST" link set "${TAG}s" up
ip -n "$SRV" link set "${TAG}v" up
ip -n "$CTR" route add default via "$HOST_CTR_IP"
# "srv" has no route back to the container's network: only the masquerade makes replies arrive.
ip netns exec "$HOST" sysctl -qw net.ipv4.ip_forward=1
ip netns exec "$HOST" nft -f - <<NFT
table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat;
    oifname "${TAG}s" masquerade
  }
}
NFT

# ---- the capture in "host" ------------------------------------------------------------------
# Started before the servers, so that the kernel records the owner of their sockets (and of the
# listener whose accepted sockets take it).
DB="$WORK/inventory.db"
start_capture "$WORK/capture" "$HOST" "$VANTREL" --db "$DB" capture --for 60s ||
  { echo "FAIL: capture did not start"; exit 1; }
PIDS+=("$CAPTURE")

# ---- servers in "srv" -----------------------------------------------------------------------
# HTTPS on one address, DNS on another (so that only the HTTPS flows carry the server name).
# HTTPS: every request gets 200000 bytes; the connection closes after each response.
test_certificate "$WORK"
cat >"$WORK/https.py" <<'PY'
import http.server, ssl, sys
BODY = b"x" * 200000
class Handler(http.server.BaseHTTPRequestHandler):
    def reply(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)
    def do_GET(self):
        self.reply()
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.reply()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer((sys.argv[1], 443), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
ip netns exec "$SRV" python3 "$WORK/https.py" "$SRV_IP" "$WORK/cert.pem" "$WORK/key.pem" &
PIDS+=($!)
write_dns_server "$WORK/dns.py" "$DNS_IP" "$SRV_IP"
ip netns exec "$SRV" python3 "$WORK/dns.py" &
PIDS+=($!)
echo "nameserver $DNS_IP" >"$WORK/resolv.conf"

# in_ctr CMD...: CMD in the container, whose /etc/resolv.conf names the DNS server in "srv".
in_ctr() {
  ip netns exec "$CTR" unshare -m --propagation private \
    sh -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' "$WORK/resolv.conf" "$@"
}
# Ready once both listen: asked of the socket table, so that no probe is in the inventory.
for _ in $(seq 50); do
  [[ -n "$(ip netns exec "$SRV" ss -Hltn "sport = :443")" &&
     -n "$(ip netns exec "$SRV" ss -Hlun "sport = :53")" ]] && break
  sleep 0.1
done
# What the server saw, the reference for the stored bytes: its end of every connection.
# Immediate mode, so that nothing waits in the kernel's buffer when it stops.
ip netns exec "$SRV" tcpdump -n --immediate-mode -U -s 128 -i "${TAG}v" -w "$WORK/srv.pcap" \
  "tcp port 443" 2>"$WORK/tcpdump.err" &
TCPDUMP=$!
PIDS+=("$TCPDUMP")
for _ in $(seq 50); do grep -q "listening" "$WORK/tcpdump.err" && break; sleep 0.1; done

head -c 50000 /dev/zero >"$WORK/upload"
check "dig: the name's address" "$SRV_IP" "$(in_ctr dig +short +time=2 +tries=2 "$NAME" A)"
for i in $(seq "$CONNECTIONS"); do
  in_ctr curl -sS --max-time 10 --cacert "$WORK/cert.pem" -o /dev/null --data-binary @"$WORK/upload" \
    -w '%{size_upload} %{size_download}\n' "https://$NAME/" >>"$WORK/curl.out" ||
    echo "FAIL: curl $i" >&2
done
check "curl: every transfer whole" "$(for _ in $(seq "$CONNECTIONS"); do echo "50000 200000"; done)" \
  "$(cat "$WORK/curl.out")"
# The last packets of the last connection reach the capture before it stops.
sleep 0.5
kill -TERM "$CAPTURE"
set +e
wait "$CAPTURE"
capture_rc=$?
set -e
check "capture: exit status" 0 "$capture_rc"
kill -INT "$TCPDUMP"
wait "$TCPDUMP" 2>/dev/null || true

# Payload bytes each way and connections to the server, from the server's capture.
read -r srv_connections srv_up srv_down < <(python3 - "$WORK/srv.pcap" "$SRV_IP" <<'PY'
import socket, struct, sys
data = open(sys.argv[1], "rb").read()
server = socket.inet_aton(sys.argv[2])
linktype = struct.unpack("<I", data[20:24])[0]
assert linktype == 1, linktype
pos, syns, up, down = 24, 0, 0, 0
while pos + 16 <= len(data):
    caplen = struct.unpack("<I", data[pos + 8:pos + 12])[0]
    frame = data[pos + 16:pos + 16 + caplen]
    pos += 16 + caplen
    if frame[12:14] != b"\x08\x00":
        continue
    ip = frame[14:]
    ihl = (ip[0] & 15) * 4
    total = struct.unpack(">H", ip[2:4])[0]
    tcp = ip[ihl:]
    payload = total - ihl - (tcp[12] >> 4) * 4
    if ip[16:20] == server:
        up += payload
        if tcp[13] & 0x12 == 0x02:
            syns += 1
    else:
        down += payload
print(syns, up, down)
PY
)
check "srv: connections seen" "$CONNECTIONS" "$srv_connections"

run --db "$DB" report -f json
check "report: exit status" 0 "$RC"
echo "$OUT" >"$WORK/report.json"
# The inventory's answers, one line each, as "question: answer".
python3 - "$WORK/report.json" "$NAME" "$SRV_IP" "$CTR_IP $HOST_CTR_IP $HOST_SRV_IP" \
  "$srv_up" "$srv_down" "$DNS_IP" >"$WORK/verdict" <<'PY'
import json, sys
apps = json.load(open(sys.argv[1]))
name, server, own = sys.argv[2], sys.argv[3], sys.argv[4].split()
up, down = int(sys.argv[5]), int(sys.argv[6])
rows = [(app["name"], d) for app in apps for d in app["destinations"]]
# The name's contacts; the DNS queries asking for it carry it too, under the DNS server.
named = [(a, d) for a, d in rows if d.get("domain") == name and d["attribution"] != "dns_query"]
print("rows for the name:", " | ".join(
    f'{a} {d.get("ip", "-")} {d["port"]} {d["protocol"]} count={d["count"]}' for a, d in named))
def within(got, want):
    return "ok" if want > 0 and abs(got - want) <= want / 100 else f"{got} against {want}"
curl = [d for a, d in named if a == "curl"]
print("bytes out:", within(curl[0]["bytes_out"], up) if len(curl) == 1 else "no single row")
print("bytes in:", within(curl[0]["bytes_in"], down) if len(curl) == 1 else "no single row")
for a, d in named:
    print(f'stored bytes: {a} out {d["bytes_out"]} in {d["bytes_in"]} (server saw {up} in, {down} out)')
client, nat = own[:2], own[2]
phantoms = sorted({f'{a} {d.get("ip")}:{d["port"]}' for a, d in rows if d.get("ip") in client})
print("client-side destinations:", " ".join(phantoms) if phantoms else "none")
print("processes with rows at the NAT's address:",
      " ".join(sorted({a for a, d in rows if d.get("ip") == nat})) or "none")
print("processes asking the DNS server:", " ".join(sorted(
    {a for a, d in rows if d.get("ip") == sys.argv[7] and d["port"] == 53 and d["protocol"] == "udp"})))
print("DNS queries not named by the name asked:", " ".join(sorted(
    f'{a} {d.get("domain", "-")} {d["attribution"]}' for a, d in rows
    if d.get("ip") == sys.argv[7] and d["port"] == 53
    and (d.get("domain") != name or d["attribution"] != "dns_query"))) or "none")
print("server rows without a process:",
      sum(1 for a, d in rows if a == "(unknown process)" and d.get("ip") == server))
PY
verdict() { sed -n "s/^$1: //p" "$WORK/verdict"; }
check "inventory: one row for the name, under curl, every connection counted" \
  "curl $SRV_IP 443 tcp count=$CONNECTIONS" "$(verdict "rows for the name")"
check "inventory: bytes out within 1% of what the server received" "ok" "$(verdict "bytes out")"
check "inventory: bytes in within 1% of what the server sent" "ok" "$(verdict "bytes in")"
check "inventory: no destination at the client's address" "none" "$(verdict "client-side destinations")"
# The server's sockets see the client as the NAT's address: those inbound rows are the
# server's (python3, both servers), never curl's or an unknown process's.
check "inventory: rows at the NAT's address only under the server" "python3" \
  "$(verdict "processes with rows at the NAT's address")"
# dig names its threads and may be gone before /proc is read: its query is still dig's, as is
# curl's (from its resolver thread).
check "inventory: the DNS queries under their processes" "curl dig" \
  "$(verdict "processes asking the DNS server")"
check "inventory: the DNS queries named by the name they asked" "none" \
  "$(verdict "DNS queries not named by the name asked")"
check "inventory: no row to the server without a process" "0" \
  "$(verdict "server rows without a process")"
sed -n 's/^stored bytes: /  stored bytes: /p' "$WORK/verdict"
if [[ $FAILURES -ne 0 ]]; then
  echo "--- capture stderr"; sed -n 1,20p "$WORK/capture.err"
  echo "--- inventory"; cat "$WORK/capture.out"
fi

# ---- the libpcap fallback -------------------------------------------------------------------
# fallback NAMESPACE [NAME=VALUE...]: a one-second capture in NAMESPACE with the environment
# given; sets SAID to the lines about the kernel capture that it wrote to stderr and RC to its
# exit status.
fallback() {
  local ns=$1
  shift
  set +e
  ip netns exec "$ns" env "$@" "$VANTREL" --db "$WORK/fallback.db" capture --for 1s \
    >/dev/null 2>"$WORK/fallback.err"
  RC=$?
  set -e
  SAID=$(grep "kernel capture" "$WORK/fallback.err" || true)
}
fallback "$HOST" VANTREL_CAPTURE=pcap
check "fallback forced: its line" \
  "vantrel: kernel capture unavailable (switched off by VANTREL_CAPTURE=pcap): capturing with libpcap" \
  "$SAID"
check "fallback forced: the capture runs" 0 "$RC"
# A namespace whose loopback is down fails the kernel path's self-check.
ip netns add "$TAG-nolo"
NAMESPACES+=("$TAG-nolo")
fallback "$TAG-nolo"
check "fallback with loopback down: its line" \
  "vantrel: kernel capture unavailable (self-check: loopback connection: Network is unreachable): capturing with libpcap" \
  "$SAID"
check "fallback with loopback down: the capture runs" 0 "$RC"
finish
