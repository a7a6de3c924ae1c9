#!/usr/bin/env bash
# One live exchange recorded twice at once in the client's network namespace: by tcpdump on the
# veth (Ethernet, which records no direction) and on "any" (Linux cooked v2, which does). Both
# replays must give the same inventory: the same destinations, names, counts and bytes each
# way, none of them at the client's own address. The exchange: a DNS query (dig), HTTP to port
# 80, HTTP to an unremarkable port (only the SYN tells who is the client), TLS to 443, and a
# connection from the server's side to a listener on the client (inbound).
# Needs root, ip, tcpdump, dig, curl, openssl, python3. Addresses 192.0.2.0/24 only; everything
# is removed on exit.
source "$(dirname "$0")/lib.sh"

if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: needs root"
  exit 0
fi
for tool in ip tcpdump dig curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool missing"; exit 0; }
done

TAG="vtrec$$"
trap live_cleanup EXIT

netns_up "$TAG" 192.0.2.3 192.0.2.4 192.0.2.5

# In the client's or the server's namespace. Background processes are started with `ip netns
# exec` itself, so their PIDs are theirs (ip execs the program), not a subshell's.
c() { ip netns exec "$CLIENT" "$@"; }
s() { ip netns exec "$SERVER" "$@"; }

# DNS on 192.0.2.2: every A question gets 192.0.2.3.
write_dns_server "$WORK/dns.py" 192.0.2.2 192.0.2.3
ip netns exec "$SERVER" python3 "$WORK/dns.py" &
PIDS+=($!)
mkdir -p "$WORK/www"
head -c 20000 /dev/zero | tr '\0' x >"$WORK/www/index.html"
ip netns exec "$SERVER" python3 -m http.server 80 --bind 192.0.2.3 --directory "$WORK/www" >/dev/null 2>&1 &
PIDS+=($!)
ip netns exec "$SERVER" python3 -m http.server 45000 --bind 192.0.2.4 --directory "$WORK/www" >/dev/null 2>&1 &
PIDS+=($!)
test_certificate "$WORK"
ip netns exec "$SERVER" openssl s_server -quiet -www -accept 192.0.2.5:443 -cert "$WORK/cert.pem" \
  -key "$WORK/key.pem" >/dev/null 2>&1 &
PIDS+=($!)
ip netns exec "$CLIENT" python3 -m http.server 8000 --bind 192.0.2.1 --directory "$WORK/www" >/dev/null 2>&1 &
PIDS+=($!)

for _ in $(seq 100); do
  c bash -c '(exec 3<>/dev/tcp/192.0.2.3/80) && (exec 3<>/dev/tcp/192.0.2.4/45000) &&
    (exec 3<>/dev/tcp/192.0.2.5/443)' 2>/dev/null &&
    s bash -c '(exec 3<>/dev/tcp/192.0.2.1/8000)' 2>/dev/null && break
  sleep 0.1
done

# Both recordings at once, IPv4 only (no neighbour discovery chatter).
ip netns exec "$CLIENT" tcpdump -i "${TAG}a" -s 0 -U -w "$WORK/ethernet.pcap" ip 2>"$WORK/ethernet.err" &
ETH=$!
PIDS+=($ETH)
ip netns exec "$CLIENT" tcpdump -i any -s 0 -U -w "$WORK/any.pcap" ip 2>"$WORK/any.err" &
ANY=$!
PIDS+=($ANY)
for _ in $(seq 100); do
  grep -q "listening on" "$WORK/ethernet.err" 2>/dev/null &&
    grep -q "listening on" "$WORK/any.err" 2>/dev/null && break
  sleep 0.1
done
sleep 0.5

ID=$$
HTTP="web-$ID.vantrel.test"
ODD="odd-$ID.vantrel.test"
TLS="tls-$ID.vantrel.test"
check "dig" "192.0.2.3" "$(c dig +short +time=2 +tries=1 @192.0.2.2 "$HTTP" A)"
c curl -sS --max-time 10 -o /dev/null --resolve "$HTTP:80:192.0.2.3" "http://$HTTP/"
c curl -sS --max-time 10 -o /dev/null --resolve "$ODD:45000:192.0.2.4" "http://$ODD:45000/"
c curl -sS --max-time 10 -o /dev/null --cacert "$WORK/cert.pem" --resolve "$TLS:443:192.0.2.5" \
  "https://$TLS/"
s curl -sS --max-time 10 -o /dev/null "http://192.0.2.1:8000/"
sleep 1
kill -INT "$ETH" "$ANY"
wait "$ETH" 2>/dev/null || true
wait "$ANY" 2>/dev/null || true

check "ethernet link type" "1" "$(python3 -c 'import struct,sys; print(struct.unpack("<I", open(sys.argv[1],"rb").read()[20:24])[0])' "$WORK/ethernet.pcap")"
check "any link type" "276" "$(python3 -c 'import struct,sys; print(struct.unpack("<I", open(sys.argv[1],"rb").read()[20:24])[0])' "$WORK/any.pcap")"

# The inventory of each replay, without the columns of processes and times.
inventory() {
  "$VANTREL" --db "$WORK/$1.db" capture --pcap "$WORK/$1.pcap" >/dev/null
  "$VANTREL" --db "$WORK/$1.db" report --format csv | cut -d, -f1-3,5-14 | sort
}
ETHERNET=$(inventory ethernet)
ANY_DEVICE=$(inventory any)
check "ethernet and any give one inventory" "$ANY_DEVICE" "$ETHERNET"

# What both must hold: every destination by its server's address, named, with bytes each way;
# the connection from the server's side keyed by its sender; nothing at the client's address.
row() { grep -F ",$1," <<<"$ETHERNET" | cut -d, -f4-13 | sed -E 's/,[0-9]+,[0-9]+,[0-9]+$/,n,out,in/'; }
check "dns row: named by its question" "$HTTP,vantrel.test,192.0.2.2,53,udp,dns,dns_query,n,out,in" \
  "$(row 192.0.2.2,53)"
check "http row" "$HTTP,vantrel.test,192.0.2.3,80,tcp,http,direct_http_host,n,out,in" \
  "$(row 192.0.2.3,80)"
check "odd port row" "$ODD,vantrel.test,192.0.2.4,45000,tcp,,direct_http_host,n,out,in" \
  "$(row 192.0.2.4,45000)"
check "tls row" "$TLS,vantrel.test,192.0.2.5,443,tcp,https,direct_sni,n,out,in" \
  "$(row 192.0.2.5,443)"
check "no destination at the client's own address" "" "$(grep -F ',192.0.2.1,' <<<"$ETHERNET" || true)"
check "the 20000-byte page arrived" "yes" \
  "$(grep -F ",192.0.2.3," <<<"$ETHERNET" | awk -F, '$13 > 20000 && $12 < $13 {print "yes"}')"
check "inbound connection keyed by its sender" "1" \
  "$(grep -cE ',192\.0\.2\.2,[0-9]{4,5},tcp,' <<<"$ETHERNET" || true)"
[[ $FAILURES -eq 0 ]] || printf -- '--- ethernet\n%s\n--- any\n%s\n' "$ETHERNET" "$ANY_DEVICE" >&2
finish
