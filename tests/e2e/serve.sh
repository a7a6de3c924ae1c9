#!/usr/bin/env bash
# `serve`: the start line, the routes over a real socket (curl), the Host check, the safety
# headers, a port in use, port 0, the warning on a non-loopback address, --open without
# leaving a zombie, and ending on SIGTERM/SIGINT with status 0 without waiting for idle
# keep-alive clients.
source "$(dirname "$0")/lib.sh"

DB="$WORK/v.db"
new_db "$DB"
sqlite3 "$DB" <"$(dirname "$0")/inventory.sql"

mkdir -p "$WORK/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s/opened"\n' "$WORK" >"$WORK/bin/xdg-open"
chmod +x "$WORK/bin/xdg-open"
export PATH="$WORK/bin:$PATH"

free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  return 1
}

# start_serve NAME ARGS...: starts serve in the background (PID in SERVE_PID, output in
# $WORK/NAME.out and .err) and waits until it answers.
start_serve() {
  local name=$1
  shift
  "$VANTREL" --db "$DB" serve "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  SERVE_PID=$!
  for _ in $(seq 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$PORT/api/stats"; then return 0; fi
    sleep 0.1
  done
  echo "serve did not come up: $(cat "$WORK/$name.err")" >&2
  return 1
}

# stop_serve SIGNAL: sends the signal; sets STOP_RC and STOP_MS (time to exit).
stop_serve() {
  local start=$(date +%s%N)
  kill "-$1" "$SERVE_PID"
  set +e
  wait "$SERVE_PID"
  STOP_RC=$?
  set -e
  STOP_MS=$((($(date +%s%N) - start) / 1000000))
}

PORT=$(free_port)
ADDR="127.0.0.1:$PORT"
start_serve one --addr "$ADDR" --open
check "start line" "vantrel dashboard → http://$ADDR  (Ctrl-C to stop)" "$(cat "$WORK/one.out")"
check "stats" '{"Apps":2,"Processes":3,"Endpoints":3,"Domains":3,"Flows":0,"Usage":4}' \
  "$(curl -s "http://$ADDR/api/stats")"
check "inventory type" "application/json" "$(curl -s -o /dev/null -w '%{content_type}' "http://$ADDR/api/inventory?group=1")"
check "csv download" "attachment; filename=\"vantrel.csv\"" \
  "$(curl -s -D - -o /dev/null "http://$ADDR/export.csv" | tr -d '\r' | sed -n 's/^Content-Disposition: //p')"
check "page" "200 text/html; charset=utf-8" "$(curl -s -o /dev/null -w '%{http_code} %{content_type}' "http://$ADDR/")"
check "localhost is served" 200 "$(curl -s -o /dev/null -w '%{http_code}' "http://localhost:$PORT/api/stats")"
check "foreign Host refused" 403 "$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: rebind.example' "http://$ADDR/api/inventory")"

# header NAME URL: the value of one answer header.
header() { curl -s -D - -o /dev/null "$2" | tr -d '\r' | sed -n "s/^$1: //Ip"; }
check "data: no-store" "no-store" "$(header Cache-Control "http://$ADDR/api/inventory")"
check "download: no-store" "no-store" "$(header Cache-Control "http://$ADDR/export.md")"
check "page: cacheable" "" "$(header Cache-Control "http://$ADDR/")"
check "page: nosniff" "nosniff" "$(header X-Content-Type-Options "http://$ADDR/")"
check "data: nosniff" "nosniff" "$(header X-Content-Type-Options "http://$ADDR/api/stats")"
check "data: policy" "default-src 'none'; frame-ancestors 'none'" \
  "$(header Content-Security-Policy "http://$ADDR/api/stats")"
check "page: policy by hash" "default-src 'none'; script-src 'sha256-" \
  "$(header Content-Security-Policy "http://$ADDR/" | cut -c1-39)"

# Two Host headers: the first names loopback, the second another site.
exec 3<>"/dev/tcp/127.0.0.1/$PORT"
printf 'GET /api/inventory HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: rebind.example\r\nConnection: close\r\n\r\n' >&3
IFS= read -r -t 5 status <&3 || true
exec 3<&-
check "two Host headers" $'HTTP/1.1 400 Bad Request\r' "$status"

# --open: the opener got the address about 400 ms after the start, and no zombie is left.
sleep 1
check "--open: opener got the address" "http://$ADDR" "$(cat "$WORK/opened" 2>/dev/null)"
check "--open: no zombie child" "" "$(ps -o stat= --ppid "$SERVE_PID" | grep Z || true)"

# A second server on the same port: the listening error and no start line.
run --db "$DB" serve --addr "$ADDR"
check "port in use: exit" 1 "$RC"
check "port in use: no start line" "" "$OUT"
check "port in use: error" "vantrel: listen tcp $ADDR: bind: Address already in use" "$ERR"

# An idle keep-alive client does not hold up the shutdown.
exec 3<>"/dev/tcp/127.0.0.1/$PORT"
printf 'GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&3
IFS= read -r -t 5 status <&3 || true
check "keep-alive answer" $'HTTP/1.1 200 OK\r' "$status"
stop_serve TERM
exec 3<&-
check "SIGTERM: exit 0" 0 "$STOP_RC"
check "SIGTERM: fast with an idle client" yes "$([[ $STOP_MS -lt 1500 ]] && echo yes || echo "no ($STOP_MS ms)")"
check "SIGTERM: nothing on stderr" "" "$(cat "$WORK/one.err")"

# Ctrl-C the same way; a non-loopback address serves any Host, and says so on start.
PORT=$(free_port)
start_serve two --addr "0.0.0.0:$PORT"
check "0.0.0.0: foreign Host served" 200 "$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: rebind.example' "http://127.0.0.1:$PORT/api/stats")"
check "0.0.0.0: start line" "vantrel dashboard → http://0.0.0.0:$PORT  (Ctrl-C to stop)" "$(cat "$WORK/two.out")"
check "0.0.0.0: warning" \
  "warning: listening on 0.0.0.0:$PORT, not on loopback: the inventory is open to anyone who can reach port $PORT" \
  "$(cat "$WORK/two.err")"
stop_serve INT
check "SIGINT: exit 0" 0 "$STOP_RC"

# An empty host is every interface (IPv6 and IPv4 where there is IPv6); --open goes to loopback.
PORT=$(free_port)
: >"$WORK/opened"
start_serve empty --addr ":$PORT" --open
out=$(cat "$WORK/empty.out")
check "empty host: start line" yes \
  "$([[ $out == "vantrel dashboard → http://[::]:$PORT  (Ctrl-C to stop)" ||
        $out == "vantrel dashboard → http://0.0.0.0:$PORT  (Ctrl-C to stop)" ]] && echo yes || echo "no: $out")"
check "empty host: warning" yes \
  "$(grep -q "not on loopback: the inventory is open to anyone who can reach port $PORT\$" "$WORK/empty.err" && echo yes ||
     echo "no: $(cat "$WORK/empty.err")")"
check "empty host: --open goes to loopback" "http://127.0.0.1:$PORT" "$(cat "$WORK/opened")"
stop_serve TERM
check "empty host: exit 0" 0 "$STOP_RC"

# Port 0: the start line names the port taken, after the socket listens.
"$VANTREL" --db "$DB" serve --addr 127.0.0.1:0 >"$WORK/zero.out" 2>"$WORK/zero.err" &
SERVE_PID=$!
for _ in $(seq 100); do [[ -s $WORK/zero.out ]] && break; sleep 0.1; done
line=$(cat "$WORK/zero.out")
PORT=$(sed -n 's|^vantrel dashboard → http://127\.0\.0\.1:\([0-9]*\)  (Ctrl-C to stop)$|\1|p' <<<"$line")
check "port 0: start line names the port" yes "$([[ -n $PORT && $PORT != 0 ]] && echo yes || echo "no: $line")"
check "port 0: serves on it" 200 "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${PORT:-1}/api/stats")"
check "port 0: loopback, no warning" "" "$(cat "$WORK/zero.err")"
stop_serve TERM

# A client that never finishes its request head is cut off after 5 s.
PORT=$(free_port)
start_serve three --addr "127.0.0.1:$PORT"
exec 3<>"/dev/tcp/127.0.0.1/$PORT"
start=$(date +%s)
trap '' PIPE  # the server closes the socket under the writes
for _ in $(seq 12); do printf 'X' >&3 2>/dev/null || break; sleep 0.5; done
trap - PIPE
rest=$(timeout 10 cat <&3 || true)
elapsed=$(($(date +%s) - start))
exec 3<&-
check "trickling head: closed without answer" "" "$rest"
check "trickling head: cut off near 5 s" yes "$([[ $elapsed -ge 4 && $elapsed -le 7 ]] && echo yes || echo "no (${elapsed}s)")"
stop_serve TERM
check "after trickle: exit 0" 0 "$STOP_RC"

# --open with no browser to start: a warning line, and the dashboard serves all the same.
mkdir -p "$WORK/failing"
printf '#!/bin/sh\nexit 3\n' >"$WORK/failing/xdg-open"
chmod +x "$WORK/failing/xdg-open"
PORT=$(free_port)
PATH="$WORK/failing:$PATH" start_serve failing --addr "127.0.0.1:$PORT" --open
for _ in $(seq 50); do [[ -s $WORK/failing.err ]] && break; sleep 0.1; done
check "--open, opener fails: warning" "warning: could not open browser: xdg-open exited with status 3 (open http://127.0.0.1:$PORT manually)" "$(cat "$WORK/failing.err")"
check "--open, opener fails: still serving" 200 "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/api/stats")"
stop_serve TERM
check "--open, opener fails: exit 0" 0 "$STOP_RC"

run --db "$DB" serve --addr 127.0.0.1
check "malformed address" "1:vantrel: listen tcp: address 127.0.0.1: missing port in address" "$RC:$ERR"

finish
