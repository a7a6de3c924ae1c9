#!/usr/bin/env bash
# Server names that span packets, from real clients: headless Chromium loading https names over
# TCP and, with QUIC forced, over QUIC; curl over TLS 1.2, TLS 1.3 and plain HTTP. The client
# runs in a private network namespace behind a veth of MTU 1500 with segmentation offloads off,
# so a large ClientHello really leaves in several segments or Initial packets. The traffic is
# captured live (capture_probe, the Linux live capturer, when given) and recorded with tcpdump
# and replayed through the packet loop connection by connection (replay_probe); every flow must
# carry its exact name: "direct_sni" for TLS and QUIC, "direct_http_host" for HTTP.
# Needs root, ip, tcpdump, openssl, curl, chromium, python3. Addresses 192.0.2.0/24 only;
# everything is removed on exit.
set -euo pipefail

PROBE=${1:?usage: $0 path/to/replay_probe [path/to/capture_probe]}
LIVE=${2:-}
source "$(dirname "$0")/lib.sh" "$PROBE"
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: needs root"
  exit 0
fi
for tool in ip tcpdump openssl curl chromium python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool missing"; exit 0; }
done

TAG="vtra$$"
trap live_cleanup EXIT

# One server address per name: a replayed file names no process, so flows are told apart
# by their server address alone. A veth's MTU is 1500.
netns_up "$TAG" 192.0.2.3 192.0.2.4 192.0.2.5 192.0.2.6 192.0.2.7 192.0.2.8

# Segmentation offloads off on the client's side (the legacy ethtool ioctls; no ethtool here):
# otherwise the capture sees one large packet that the kernel splits only later.
cat >"$WORK/offload.py" <<'PY'
import ctypes, fcntl, socket, struct, sys
SIOCETHTOOL = 0x8946
ETHTOOL_STSO, ETHTOOL_SGSO, ETHTOOL_SSG = 0x1f, 0x24, 0x19
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for cmd in (ETHTOOL_STSO, ETHTOOL_SGSO):
    value = ctypes.create_string_buffer(struct.pack("II", cmd, 0))
    ifreq = struct.pack("16sP", sys.argv[1].encode(), ctypes.addressof(value))
    fcntl.ioctl(s, SIOCETHTOOL, ifreq)
PY
ip netns exec "$CLIENT" python3 "$WORK/offload.py" "${TAG}a"
test_certificate "$WORK"

# Peers: TLS on 443, plain HTTP on 8080, and a UDP socket on 443 that only reads (a QUIC
# client's Initials are what matter).
ip netns exec "$SERVER" openssl s_server -quiet -www -accept 443 \
  -cert "$WORK/cert.pem" -key "$WORK/key.pem" >/dev/null 2>&1 &
PIDS+=($!)
mkdir -p "$WORK/www"
echo ok >"$WORK/www/index.html"
ip netns exec "$SERVER" python3 -m http.server 8080 --bind 0.0.0.0 --directory "$WORK/www" \
  >/dev/null 2>&1 &
PIDS+=($!)
udp_sink "$SERVER"

ip netns exec "$CLIENT" tcpdump -i "${TAG}a" -s 0 -U -w "$WORK/capture.pcap" \
  "net 192.0.2.0/24" 2>"$WORK/tcpdump.err" &
TCPDUMP=$!
PIDS+=($TCPDUMP)
for _ in $(seq 100); do
  grep -q "listening on" "$WORK/tcpdump.err" 2>/dev/null && \
    ip netns exec "$CLIENT" bash -c '(exec 3<>/dev/tcp/192.0.2.2/443) 2>/dev/null' && \
    ip netns exec "$CLIENT" bash -c '(exec 3<>/dev/tcp/192.0.2.2/8080) 2>/dev/null' && break
  sleep 0.1
done

if [[ -n "$LIVE" ]]; then
  ip netns exec "$CLIENT" env VANTREL_DEBUG=1 "$LIVE" >"$WORK/live.out" 2>"$WORK/live.err" &
  LIVEPID=$!
  PIDS+=($LIVEPID)
  for _ in $(seq 100); do
    grep -q "capturing on" "$WORK/live.err" 2>/dev/null && break
    sleep 0.1
  done
fi

ID=$$
TLS12="curl12-$ID.vantrel.test"
TLS13="curl13-$ID.vantrel.test"
PLAIN="plain-$ID.vantrel.test"
CHROME_TCP=("tcp1-$ID.vantrel.test" "tcp2-$ID.vantrel.test" "tcp3-$ID.vantrel.test")
CHROME_QUIC="quic-$ID.vantrel.test"

c() { ip netns exec "$CLIENT" "$@"; }
curlto() { c curl -sS --max-time 10 --cacert "$WORK/cert.pem" -o /dev/null --resolve "$1:$2" "${@:3}"; }
curlto "$TLS12" 443:192.0.2.2 --tlsv1.2 --tls-max 1.2 "https://$TLS12/"
curlto "$TLS13" 443:192.0.2.3 --tlsv1.3 "https://$TLS13/"
curlto "$PLAIN" 8080:192.0.2.4 "http://$PLAIN:8080/"

chrome() {
  local name=$1 address=$2 profile
  shift 2
  profile=$(mktemp -d "$WORK/profile-XXXXXX")
  c timeout 30 chromium --headless --no-sandbox --disable-gpu --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --ignore-certificate-errors \
    --host-resolver-rules="MAP $name $address" "$@" >/dev/null 2>&1 || true
}
address=5
for name in "${CHROME_TCP[@]}"; do
  chrome "$name" "192.0.2.$address" --disable-quic --dump-dom "https://$name/"
  address=$((address + 1))
done
# QUIC forced for one name: nobody answers, so the browser gives up after its handshake
# timeout; its Initials (and their retransmissions) are all that is needed.
chrome "$CHROME_QUIC" 192.0.2.8 --enable-quic --origin-to-force-quic-on="$CHROME_QUIC:443" --timeout=8000 \
  --dump-dom "https://$CHROME_QUIC/"

sleep 1
kill -INT "$TCPDUMP"
wait "$TCPDUMP" 2>/dev/null || true
if [[ -n "$LIVE" ]]; then
  kill -TERM "$LIVEPID"
  wait "$LIVEPID" 2>/dev/null || true
fi

# How the first flights looked on the wire.
"$PROBE" --first-flights "$WORK/capture.pcap" >"$WORK/flights.txt"
sed 's/^/  /' "$WORK/flights.txt"
echo "TCP connections whose first segment alone names nothing:" \
  "$(grep -c "first segment alone: no name" "$WORK/flights.txt" || true)"

declare -A WANT=(
  [192.0.2.2]="$TLS12 direct_sni" [192.0.2.3]="$TLS13 direct_sni"
  [192.0.2.4]="$PLAIN direct_http_host" [192.0.2.5]="${CHROME_TCP[0]} direct_sni"
  [192.0.2.6]="${CHROME_TCP[1]} direct_sni" [192.0.2.7]="${CHROME_TCP[2]} direct_sni"
  [192.0.2.8]="$CHROME_QUIC direct_sni"
)
# Each connection is replayed on its own (several connections to one server make one flow, and
# one of them could name it for all): every connection must name its flow.
FAIL=0
declare -A NAMED=()
while read -r proto client _ server _; do
  [[ $proto == quic ]] && proto=udp
  port=${client##*:}
  address=${server%:*}
  [[ -n "${WANT[$address]:-}" ]] || continue
  tcpdump -r "$WORK/capture.pcap" -w "$WORK/one.pcap" "$proto port $port" 2>/dev/null
  read -r name label <<<"${WANT[$address]}"
  if "$PROBE" "$WORK/one.pcap" | grep -qP "^flow\t${address//./\\.}\t[0-9]+\t$proto\t${name//./\\.}\t$label$"; then
    NAMED[$address]=1
  else
    echo "FAIL: $proto connection from port $port to $address: want $name $label, got:" >&2
    "$PROBE" "$WORK/one.pcap" >&2
    FAIL=1
  fi
done < <(awk '$0 ~ /payload segments|Initial of/ && !seen[$2]++ {print $1, $2, $3, $4}' "$WORK/flights.txt")
for address in "${!WANT[@]}"; do
  if [[ -n "${NAMED[$address]:-}" ]]; then
    echo "ok   ${WANT[$address]}"
  else
    echo "FAIL: no connection to $address (${WANT[$address]})" >&2
    FAIL=1
  fi
done
# The live capture: every name on a flow of its own server address, with its label.
if [[ -n "$LIVE" ]]; then
  for address in "${!WANT[@]}"; do
    read -r name label <<<"${WANT[$address]}"
    if grep -qP "^flow\t[0-9-]+\t[^\t]*\t${address//./\\.}\t[0-9]+\t(tcp|udp)\t${name//./\\.}\t$label\t" "$WORK/live.out"; then
      echo "ok   live: $name $label"
    else
      echo "FAIL: live capture has no flow to $address named $name ($label)" >&2
      FAIL=1
    fi
  done
  [[ $FAIL -eq 0 ]] || { grep "^flow" "$WORK/live.out" >&2; grep "\[capture\]" "$WORK/live.err" >&2; }
fi
[[ $FAIL -eq 0 ]] || exit 1
echo "ok"
