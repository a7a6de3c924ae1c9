# Shared helpers for the whole-binary tests. Source it; $1 of the script is the binary.
set -euo pipefail

VANTREL=${1:?usage: $0 path/to/vantrel}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-e2e-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
FAILURES=0
PASSES=0

# check NAME WANT GOT: compares two texts and reports.
check() {
  if [[ "$2" == "$3" ]]; then
    PASSES=$((PASSES + 1))
  else
    FAILURES=$((FAILURES + 1))
    printf 'FAIL %s\n--- want\n%s\n--- got\n%s\n' "$1" "$2" "$3" >&2
  fi
}

# run ARGS...: runs the binary, keeping stdout, stderr and the exit status in OUT, ERR, RC.
run() {
  set +e
  "$VANTREL" "$@" >"$WORK/out" 2>"$WORK/err"
  RC=$?
  set -e
  OUT=$(cat "$WORK/out")
  ERR=$(cat "$WORK/err")
}

# new_db PATH: an empty inventory database at PATH, made by vantrel itself: the replay of a
# capture file that holds no packets (reading commands never create a database).
new_db() {
  printf '\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x01\x00\x00\x00' \
    >"$WORK/no-packets.pcap"
  "$VANTREL" --db "$1" capture --pcap "$WORK/no-packets.pcap" >/dev/null
}

# two_syns_pcap PATH: a small capture: two TCP SYNs from 192.0.2.1 to 192.0.2.10, to ports
# 443 and 8443, over Ethernet (pcap, 164 bytes).
two_syns_pcap() {
  python3 - "$1" <<'EOF'
import struct, sys
def csum(b):
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
def frame(sport, dport):
    tcp = struct.pack('!HHIIBBHHH', sport, dport, 1, 0, 5 << 4, 0x02, 65535, 0, 0)
    ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(tcp), 1, 0, 64, 6, 0,
                     bytes([192, 0, 2, 1]), bytes([192, 0, 2, 10]))
    ip = ip[:10] + struct.pack('!H', csum(ip)) + ip[12:]
    return b'\x02\0\0\0\0\x02\x02\0\0\0\0\x01\x08\x00' + ip + tcp
out = struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1)
for i, port in enumerate((443, 8443)):
    f = frame(40000 + i, port)
    out += struct.pack('<IIII', 1714554000 + i, 0, len(f), len(f)) + f
open(sys.argv[1], 'wb').write(out)
EOF
}

# needs_root TOOL...: ends the test as skipped (exit 0) unless it runs as root with every TOOL.
needs_root() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: needs root"
    exit 0
  fi
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool missing"; exit 0; }
  done
}

finish() {
  echo "$PASSES passed, $FAILURES failed"
  [[ $FAILURES -eq 0 ]]
}

# ---- private networks for the live tests ---------------------------------------------------
# netns_up TAG [ADDRESS...]: a client namespace "$TAG-c" (192.0.2.1) and a server namespace
# "$TAG-s" (192.0.2.2 and every further ADDRESS, each /24) joined by a veth pair, both ends
# addressed inside them; sets CLIENT and SERVER. netns_down removes both (from the exit trap).
netns_up() {
  local tag=$1 address
  shift
  CLIENT="$tag-c"
  SERVER="$tag-s"
  ip netns add "$CLIENT"
  ip netns add "$SERVER"
  ip -n "$CLIENT" link set lo up
  ip -n "$SERVER" link set lo up
  ip -n "$CLIENT" link add "${tag}a" type veth peer name "${tag}b" netns "$SERVER"
  ip -n "$CLIENT" addr add 192.0.2.1/24 dev "${tag}a"
  ip -n "$SERVER" addr add 192.0.2.2/24 dev "${tag}b"
  for address in "$@"; do ip -n "$SERVER" addr add "$address/24" dev "${tag}b"; done
  ip -n "$CLIENT" link set "${tag}a" up
  ip -n "$SERVER" link set "${tag}b" up
}

# stop_pids: ends the background processes listed in PIDS and waits for them (exit traps).
PIDS=()
stop_pids() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
}

# live_cleanup: the exit trap of the tests with a private network (trap live_cleanup EXIT):
# ends the processes in PIDS, removes the namespaces, and WORK unless KEEP is set.
live_cleanup() {
  stop_pids
  netns_down
  [[ -n "${KEEP:-}" ]] || rm -rf "$WORK"
}

# udp_sink NAMESPACE: a UDP socket on port 443 of every address of NAMESPACE that only reads
# (what a QUIC client's first packets carry is all that matters), in the background, in PIDS.
udp_sink() {
  ip netns exec "$1" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 443))
while True:
    s.recvfrom(65536)
' &
  PIDS+=($!)
}

# paced_http CHUNK COUNT: an HTTP server at 192.0.2.2:8080 in the server namespace whose every
# answer is COUNT pieces of CHUNK bytes, one every 0.1 s, so that the client's kernel receives it
# at that rate whatever its buffers; its pid joins PIDS.
paced_http() {
  cat >"$WORK/paced.py" <<'PY'
import http.server, sys, time
chunk, count = int(sys.argv[1]), int(sys.argv[2])
class Paced(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(chunk * count))
        self.end_headers()
        for _ in range(count):
            self.wfile.write(b"x" * chunk)
            time.sleep(0.1)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("192.0.2.2", 8080), Paced).serve_forever()
PY
  ip netns exec "$SERVER" python3 "$WORK/paced.py" "$1" "$2" &
  PIDS+=($!)
}

netns_down() {
  [[ -n "${CLIENT:-}" ]] && ip netns del "$CLIENT" 2>/dev/null
  [[ -n "${SERVER:-}" ]] && ip netns del "$SERVER" 2>/dev/null
  return 0
}

# write_dns_server PATH ADDRESS ANSWER [NAME=ADDRESS...]: a python DNS server for PATH that
# listens on ADDRESS port 53 (UDP) and answers every A question with ANSWER (each NAME given
# with its own ADDRESS), every other with no records.
write_dns_server() {
  local names="" pair
  for pair in "${@:4}"; do names+="b\"${pair%%=*}\": \"${pair#*=}\", "; done
  cat >"$1" <<PY
import socket, struct
NAMES = {$names}
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("$2", 53))
while True:
    q, peer = s.recvfrom(512)
    if len(q) < 12:
        continue
    i, labels = 12, []
    while i < len(q) and q[i] != 0:
        labels.append(q[i + 1:i + 1 + q[i]])
        i += q[i] + 1
    qtype = struct.unpack(">H", q[i + 1:i + 3])[0]
    question = q[12:i + 5]
    answers = b""
    if qtype == 1:
        answer = NAMES.get(b".".join(labels).lower(), "$3")
        answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(answer)
    header = q[:2] + b"\x81\x80" + struct.pack(">HHHH", 1, 1 if answers else 0, 0, 0)
    s.sendto(header + question + answers, peer)
PY
}

# tls_server: openssl s_server answering HTTPS on port 443 of every address of SERVER with a
# throwaway certificate for *.vantrel.test (WORK/cert.pem), in the background, in PIDS.
tls_server() {
  test_certificate "$WORK"
  ip netns exec "$SERVER" openssl s_server -quiet -www -accept 443 \
    -cert "$WORK/cert.pem" -key "$WORK/key.pem" >/dev/null 2>&1 &
  PIDS+=($!)
}

# test_certificate DIR: a throwaway certificate for every name under vantrel.test, as
# DIR/cert.pem and DIR/key.pem.
test_certificate() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj /CN=vantrel.test -addext "subjectAltName=DNS:*.vantrel.test" \
    -keyout "$1/key.pem" -out "$1/cert.pem" 2>/dev/null
}
