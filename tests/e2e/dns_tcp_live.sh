#!/usr/bin/env bash
# DNS over TCP, live: `dig +tcp` asks a DNS server in a private network namespace that answers
# over TCP only, then a plain TCP connection (no server name, no Host) goes to the answered
# address. The capture (capture_probe, in the client's namespace) must deliver the answer and
# name that connection from it, marked as another program's answer, and name dig's connections
# by their first questions. A second name asked with several questions on one connection
# (dig +keepopen) must be answered too.
# Needs root, ip, dig, python3. Addresses 192.0.2.0/24 only; everything is removed on exit.
source "$(dirname "$0")/lib.sh"

PROBE=${1:?usage: $0 path/to/capture_probe}
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: needs root"
  exit 0
fi
for tool in ip dig python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: needs $tool"; exit 0; }
done

TAG="vtdt$$"
trap live_cleanup EXIT

netns_up "$TAG" 192.0.2.3

# A DNS server over TCP only: every A question for tcp-one.vantrel.test is answered with
# 192.0.2.2, for tcp-two.vantrel.test with 192.0.2.3; the length and the message go out in
# two writes, as some servers do. Beside it a plain TCP service on port 9000 that reads a
# line and answers one.
cat >"$WORK/servers.py" <<'PY'
import socket, socketserver, struct, threading

ANSWERS = {b"tcp-one.vantrel.test": "192.0.2.2", b"tcp-two.vantrel.test": "192.0.2.3"}

def qname(q):
    labels, i = [], 12
    while i < len(q) and q[i] != 0:
        labels.append(q[i + 1:i + 1 + q[i]])
        i += q[i] + 1
    return b".".join(labels).lower(), i

class Dns(socketserver.BaseRequestHandler):
    def handle(self):
        f = self.request.makefile("rb")
        while True:
            head = f.read(2)
            if len(head) < 2:
                return
            q = f.read(struct.unpack(">H", head)[0])
            name, i = qname(q)
            question = q[12:i + 5]
            answer = b""
            if name in ANSWERS and q[i + 1:i + 3] == b"\x00\x01":
                answer = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(ANSWERS[name])
            reply = q[:2] + b"\x85\x80" + struct.pack(">HHHH", 1, 1 if answer else 0, 0, 0) + question + answer
            self.request.sendall(struct.pack(">H", len(reply)))
            self.request.sendall(reply)

class Line(socketserver.StreamRequestHandler):
    def handle(self):
        self.rfile.readline()
        self.wfile.write(b"ok\n")

socketserver.ThreadingTCPServer.allow_reuse_address = True
dns = socketserver.ThreadingTCPServer(("192.0.2.2", 53), Dns)
line = socketserver.ThreadingTCPServer(("0.0.0.0", 9000), Line)
threading.Thread(target=line.serve_forever, daemon=True).start()
dns.serve_forever()
PY
ip netns exec "$SERVER" python3 "$WORK/servers.py" &
PIDS+=($!)

cat >"$WORK/client.sh" <<'SH'
set -euo pipefail
WORK=$1; PROBE=$2
VANTREL_DEBUG=1 "$PROBE" >"$WORK/capture.out" 2>"$WORK/capture.err" &
probe=$!
for _ in $(seq 100); do
  grep -q "capturing on" "$WORK/capture.err" 2>/dev/null && break
  sleep 0.1
done
for _ in $(seq 50); do
  (exec 3<>/dev/tcp/192.0.2.2/53) 2>/dev/null && break
  sleep 0.1
done
# connect ADDRESS: one line to the plain service, from a shell of its own
connect() {
  bash -c 'exec 3<>/dev/tcp/$1/9000; echo hello >&3; read -r -t 5 reply <&3; echo "$$" >"$2"' \
    connect "$1" "$WORK/pid-$1"
}
dig +tcp +tries=1 +time=5 @192.0.2.2 tcp-one.vantrel.test A >"$WORK/dig1.out"
connect 192.0.2.2
# Two questions over one kept-open connection: the second answer follows the first.
dig +tcp +keepopen +tries=1 +time=5 @192.0.2.2 nothing.vantrel.test A tcp-two.vantrel.test A \
  >"$WORK/dig2.out"
connect 192.0.2.3
sleep 0.5
kill -TERM "$probe"
wait "$probe"
SH
ip netns exec "$CLIENT" bash "$WORK/client.sh" "$WORK" "$PROBE"

FAIL=0
fail() { echo "FAIL: $*" >&2; FAIL=1; }
grep -q "192.0.2.2" "$WORK/dig1.out" || fail "dig got no answer (test setup)"
for pair in tcp-one:192.0.2.2 tcp-two:192.0.2.3; do
  name=${pair%%:*}.vantrel.test
  address=${pair#*:}
  pid=$(cat "$WORK/pid-$address")
  grep -qP "^dns\t${name//./\\.}\t${address//./\\.}\t" "$WORK/capture.out" ||
    fail "no DNS answer for $name"
  # The answer went to dig, another program: the name is marked as borrowed.
  grep -qP "^flow\t$pid\tbash\t${address//./\\.}\t9000\ttcp\t${name//./\\.}\tdns_other_app\toutbound\t[1-9][0-9]*\t[1-9][0-9]*$" \
    "$WORK/capture.out" || fail "the connection to $address (pid $pid) is not named $name"
done
# dig's own connections to the server are named by the first name each asked.
for name in tcp-one nothing; do
  grep -qP "^flow\t[0-9]+\tdig\t192\.0\.2\.2\t53\ttcp\t$name\.vantrel\.test\tdns_query\toutbound\t" \
    "$WORK/capture.out" || fail "dig's DNS connection is not named $name.vantrel.test"
done
grep "\[capture\]" "$WORK/capture.err" | sed 's/^/  /'
if [[ $FAIL -ne 0 ]]; then
  echo "--- capture output"; cat "$WORK/capture.out"
  exit 1
fi
echo "ok"
