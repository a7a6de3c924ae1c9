#!/usr/bin/env bash
# `vantrel serve` against two abusive clients on loopback, over a database of USAGE_ROWS usage
# rows: READERS slow readers of /export.csv (each reads 512 bytes a second), and HOLDERS idle
# connections kept renewed (a byte of a head every 50 ms, a new connection for every one the
# server closes). Reports the server's RSS before and at its peak under the readers, and how
# long fresh requests take to be answered while the connections are held. Not a test: run it
# by hand (`make bench` first, or pass any build directory holding vantrel).
#
#   bench/dashboard_abuse.sh [BUILD_DIR]      (default build-bench)
#
# Environment: READERS (100), HOLDERS (300), SECONDS_EACH (15), USAGE_ROWS (200000).
set -euo pipefail

BUILD=${1:-build-bench}
VANTREL="$BUILD/vantrel"
READERS=${READERS:-100}
HOLDERS=${HOLDERS:-300}
SECONDS_EACH=${SECONDS_EACH:-15}
USAGE_ROWS=${USAGE_ROWS:-200000}
for tool in sqlite3 curl python3 "$VANTREL"; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-abuse-XXXXXX")
# shellcheck source=bench/dashboard_lib.sh
. "$(dirname "$0")/dashboard_lib.sh"
trap dashboard_cleanup EXIT

DB="$WORK/v.db"
make_inventory "$VANTREL" "$DB" "$USAGE_ROWS" 0
start_server "$VANTREL" --db "$DB" serve --addr "127.0.0.1:$PORT"
echo "/export.csv: $(curl -s -H "Host: 127.0.0.1:$PORT" "http://127.0.0.1:$PORT/export.csv" | wc -c) bytes"

python3 - "$PORT" "$SERVER_PID" "$READERS" "$HOLDERS" "$SECONDS_EACH" <<'PY'
import socket, sys, threading, time

port, pid, readers, holders, seconds = (int(a) for a in sys.argv[1:])

def rss_mb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024

def connect():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    return s

# Slow readers.
before = rss_mb()
slow, statuses = [], {}
for _ in range(readers):
    s = connect()
    s.sendall(f"GET /export.csv HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    s.setblocking(False)
    slow.append(s)
peak, end, first = before, time.time() + seconds, {}
while time.time() < end:
    for s in slow:
        try:
            data = s.recv(512)
            if s not in first and data:
                first[s] = data.split(b"\r\n", 1)[0].decode(errors="replace")
        except BlockingIOError:
            pass
    peak = max(peak, rss_mb())
    time.sleep(1)
for line in first.values():
    statuses[line] = statuses.get(line, 0) + 1
for s in slow:
    s.close()
print(f"slow readers: {readers}; answers {statuses}")
print(f"rss: {before} MB before, {peak} MB at peak ({peak - before} MB growth)")

# Held connections.
stop = False
renewed = 0
def hold():
    global renewed
    held = [connect() for _ in range(holders)]
    head = b"GET / HTTP/1.1\r\nX-Slow: "
    n = 0
    while not stop:
        for i, s in enumerate(held):
            try:
                s.setblocking(False)
                closed = False
                try:
                    closed = s.recv(1) == b""
                except BlockingIOError:
                    pass
                if closed:
                    raise ConnectionError
                s.send(head[n:n + 1] if n < len(head) else b"a")
            except OSError:
                s.close()
                held[i] = connect()
                renewed += 1
        n += 1
        time.sleep(0.05)
    for s in held:
        s.close()
t = threading.Thread(target=hold)
t.start()
time.sleep(1)
worst, answered, tries = 0.0, 0, 0
end = time.time() + seconds
while time.time() < end:
    tries += 1
    start = time.time()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(f"GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        if s.recv(64).startswith(b"HTTP/1.1 200"):
            answered += 1
        s.close()
    except OSError:
        pass
    worst = max(worst, time.time() - start)
    time.sleep(0.2)
stop = True
t.join()
print(f"held connections: {holders}, {renewed} renewed; fresh requests answered {answered}/{tries}, slowest {worst * 1000:.0f} ms")
PY
