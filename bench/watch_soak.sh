#!/usr/bin/env bash
# `vantrel watch` under steady traffic, as root, in a private two-namespace network: reports the
# CPU share of the watch process, its peak RSS, and its RSS over time (flat after warm-up is the
# goal). Not a test: run it by hand.
#   sudo bench/watch_soak.sh path/to/vantrel [seconds=600] [interval=5s]
# Traffic: every ~0.1 s a client resolves one of 500 names through a DNS server in the peer
# namespace and makes an HTTPS attempt (a ClientHello with that name) or an HTTP request.
set -euo pipefail

VANTREL=$(realpath "${1:?usage: $0 path/to/vantrel [seconds] [interval]}")
SECONDS_TOTAL=${2:-600}
INTERVAL=${3:-5s}
[[ $(id -u) -eq 0 ]] || { echo "needs root" >&2; exit 1; }

TAG="vt-soak-$$"
C="$TAG-c"
S="$TAG-s"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-soak-XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$C" 2>/dev/null || true
  ip netns del "$S" 2>/dev/null || true
  rm -rf "/etc/netns/$C" "$WORK"
}
trap cleanup EXIT

ip netns add "$C"
ip netns add "$S"
ip -n "$C" link set lo up
ip -n "$S" link set lo up
ip -n "$C" link add vt0 type veth peer name vt1 netns "$S"
ip -n "$C" addr add 192.0.2.1/24 dev vt0
ip -n "$S" addr add 192.0.2.2/24 dev vt1
ip -n "$C" link set vt0 up
ip -n "$S" link set vt1 up
mkdir -p "/etc/netns/$C"
printf 'nameserver 192.0.2.2\noptions timeout:1 attempts:2\n' >"/etc/netns/$C/resolv.conf"

# The peer: a DNS server answering every A question with 192.0.2.2, an HTTP server on 80 and a
# TCP server on 443 that reads the ClientHello and hangs up.
cat >"$WORK/peer.py" <<'PY'
import selectors, socket
sel = selectors.DefaultSelector()
dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); dns.bind(("192.0.2.2", 53))
sel.register(dns, selectors.EVENT_READ, "dns")
for port in (80, 443):
    l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind(("192.0.2.2", port)); l.listen(128); l.setblocking(False)
    sel.register(l, selectors.EVENT_READ, ("listen", port))
while True:
    for key, _ in sel.select():
        d = key.data
        if d == "dns":
            q, peer = dns.recvfrom(512)
            i = 12
            while q[i]: i += q[i] + 1
            qtype = q[i + 1] << 8 | q[i + 2]
            end = i + 5
            ans = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xc0\x00\x02\x02" if qtype == 1 else b""
            dns.sendto(q[:2] + b"\x81\x80" + q[4:6] + (b"\x00\x01" if ans else b"\x00\x00") + b"\x00\x00\x00\x00" + q[12:end] + ans, peer)
        elif d[0] == "listen":
            try: c, _ = key.fileobj.accept()
            except BlockingIOError: continue
            c.setblocking(False); sel.register(c, selectors.EVENT_READ, ("conn", d[1]))
        else:
            c = key.fileobj
            try: data = c.recv(4096)
            except BlockingIOError: continue
            if data and d[1] == 80 and b"\r\n\r\n" not in data: continue
            if data and d[1] == 80:
                try: c.send(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n")
                except OSError: pass
            sel.unregister(c); c.close()
PY
ip netns exec "$S" python3 "$WORK/peer.py" &
PIDS+=($!)
sleep 1

ip netns exec "$C" "$VANTREL" --db "$WORK/soak.db" watch --interval "$INTERVAL" 2>"$WORK/watch.err" &
WATCH=$!
PIDS+=($WATCH)
sleep 1

# Steady traffic until the end.
(
  end=$((SECONDS + SECONDS_TOTAL))
  i=0
  while ((SECONDS < end)); do
    name="host$((i % 500)).soak$((i % 7)).example"
    if ((i % 2)); then
      ip netns exec "$C" curl -sk --max-time 2 -o /dev/null "https://$name/" || true
    else
      ip netns exec "$C" curl -s --max-time 2 -o /dev/null "http://$name/" || true
    fi
    i=$((i + 1))
    sleep 0.1
  done
) &
PIDS+=($!)

HZ=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$WATCH/stat"; }
rss() { awk '/^VmRSS/ {print $2}' "/proc/$WATCH/status"; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$WATCH/status"; }

echo "watch --interval $INTERVAL for ${SECONDS_TOTAL}s under steady traffic"
printf '%8s %10s %10s %8s\n' "t(s)" "RSS(kB)" "peak(kB)" "CPU%"
start=$SECONDS
c0=$(cpu)
prev_c=$c0
prev_t=$start
SAMPLE=$((SECONDS_TOTAL / 20))
((SAMPLE >= 5)) || SAMPLE=5
while ((SECONDS - start < SECONDS_TOTAL)); do
  sleep "$SAMPLE"
  now=$SECONDS
  c=$(cpu)
  printf '%8d %10d %10d %8.2f\n' $((now - start)) "$(rss)" "$(hwm)" \
    "$(echo "scale=4; 100 * ($c - $prev_c) / $HZ / ($now - $prev_t)" | bc)"
  prev_c=$c
  prev_t=$now
done
total=$(cpu)
elapsed=$((SECONDS - start))
echo "CPU share over the run: $(echo "scale=3; 100 * ($total - $c0) / $HZ / $elapsed" | bc)% of one core"
echo "peak RSS: $(hwm) kB"
kill -TERM "$WATCH"
wait "$WATCH" || true
echo "--- watch stderr (tick errors would show here)"
cat "$WORK/watch.err"
echo "--- database"
echo "flows rolled up: $(sqlite3 "$WORK/soak.db" 'SELECT count(*), sum(observation_count) FROM app_endpoint_usage' 2>/dev/null || echo '?')"
