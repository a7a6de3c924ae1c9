#!/usr/bin/env bash
# `serve`: the start line, the routes over a real socket (curl), the Host check, a port in use,
# --open after its delay without leaving a zombie, and ending on SIGTERM/SIGINT with status 0
# without waiting for idle keep-alive clients.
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

# --open: the opener got the address about 400 ms after the start, and no zombie is left.
sleep 1
check "--open: opener got the address" "http://$ADDR" "$(cat "$WORK/opened" 2>/dev/null)"
check "--open: no zombie child" "" "$(ps -o stat= --ppid "$SERVE_PID" | grep Z || true)"

# A second server on the same port: the start line, then the listening error.
run --db "$DB" serve --addr "$ADDR"
check "port in use: exit" 1 "$RC"
check "port in use: start line first" "vantrel dashboard → http://$ADDR  (Ctrl-C to stop)" "$OUT"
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

# Ctrl-C the same way; a non-loopback address serves any Host.
PORT=$(free_port)
start_serve two --addr "0.0.0.0:$PORT"
check "0.0.0.0: foreign Host served" 200 "$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: rebind.example' "http://127.0.0.1:$PORT/api/stats")"
stop_serve INT
check "SIGINT: exit 0" 0 "$STOP_RC"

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

run --db "$DB" serve --addr 127.0.0.1
check "malformed address" "1:vantrel: listen tcp: address 127.0.0.1: missing port in address" "$RC:$ERR"

finish
