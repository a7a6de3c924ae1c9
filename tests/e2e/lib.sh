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

finish() {
  echo "$PASSES passed, $FAILURES failed"
  [[ $FAILURES -eq 0 ]]
}
