#!/usr/bin/env bash
# Concurrency: on ONE database, at the same time, for SECONDS (default 600):
#   - `watch --interval 1s --keep-raw` (live capture as root in a private namespace with TLS
#     traffic running),
#   - `serve` on the client namespace's loopback under wrk (every route in turn),
#   - a loop of `capture --for 5s`, a loop of `scan`, a loop of `report` / `export` in turn,
#   - every 60 s the database checks of trust_check, read in one snapshot while all of it runs.
# Every run's exit status and error output are recorded; the soak fails when any run fails
# (above all with a locked or busy database), when any check breaks, when a finished capture's
# batch is not in the database whole ("Captured N flow(s)" == its rows), or when the raw row
# count ever goes down. At the end watch and serve get SIGTERM (status 0 expected), one
# `watch --once --keep-raw` rolls up the rest, and the usage totals must equal every raw row.
#   sudo bench/concurrency_soak.sh path/to/vantrel [seconds=600]
# Environment: WRK_CONNECTIONS (4), CHECK_EVERY (60).
set -euo pipefail

VANTREL=$(realpath "${1:?usage: $0 path/to/vantrel [seconds]}")
TOTAL=${2:-600}
WRK_CONNECTIONS=${WRK_CONNECTIONS:-4}
CHECK_EVERY=${CHECK_EVERY:-60}
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: needs root"
  exit 0
fi
command -v wrk >/dev/null || { echo "missing wrk" >&2; exit 1; }

TAG="vtcc$$"
source "$(dirname "$(realpath "$0")")/trust_lib.sh"
trap trust_cleanup EXIT
trust_netns_up
DB="$WORK/soak.db"
# An empty database, made by the replay of a capture file that holds no packets.
printf '\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x01\x00\x00\x00' \
  >"$WORK/no-packets.pcap"
"$VANTREL" --db "$DB" capture --pcap "$WORK/no-packets.pcap" >/dev/null
LOG="$WORK/runs.log"      # NAME RC SECONDS, one line per run
ERRS="$WORK/errors.log"   # the error output of every run, each line prefixed with its run
: >"$LOG"
: >"$ERRS"
echo "concurrency soak: ${TOTAL}s on $DB"

# run NAME CMD...: runs CMD in the foreground and records its status, time and error output.
run() {
  local name=$1 rc start
  shift
  start=$(date +%s%N)
  set +e
  "$@" >"$WORK/$name.out" 2>"$WORK/$name.err"
  rc=$?
  set -e
  echo "$name $rc $((($(date +%s%N) - start) / 1000000))" >>"$LOG"
  sed "s/^/$name: /" "$WORK/$name.err" >>"$ERRS"
  return "$rc"
}

trust_traffic_start $((TOTAL + 120))
"${IN_CLIENT[@]}" soak-watch "$VANTREL" --db "$DB" watch --interval 1s --keep-raw \
  >"$WORK/watch.out" 2>"$WORK/watch.err" &
WATCH_PID=$!
PIDS+=($WATCH_PID)

PORT=$((20000 + RANDOM % 20000))
"${IN_CLIENT[@]}" soak-serve "$VANTREL" --db "$DB" serve --addr "127.0.0.1:$PORT" \
  >"$WORK/serve.out" 2>"$WORK/serve.err" &
SERVE_PID=$!
PIDS+=($SERVE_PID)
up=0
for _ in $(seq 100); do
  ip netns exec "$C" curl -s -o /dev/null "http://127.0.0.1:$PORT/api/stats" && { up=1; break; }
  sleep 0.1
done
[[ $up == 1 ]] || { echo "serve did not come up: $(cat "$WORK/serve.err")" >&2; exit 1; }

cat >"$WORK/routes.lua" <<'LUA'
local paths = {"/api/inventory", "/api/stats", "/api/inventory?group=1", "/export.json",
               "/export.csv", "/export.md", "/"}
local i = 0
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
LUA
ip netns exec "$C" wrk -t1 -c"$WRK_CONNECTIONS" -d"${TOTAL}s" --timeout 10s --latency \
  -s "$WORK/routes.lua" "http://127.0.0.1:$PORT/" >"$WORK/wrk.txt" 2>&1 &
WRK_PID=$!
PIDS+=($WRK_PID)

END=$(($(date +%s) + TOTAL))
more() { (($(date +%s) < END)); }

# Each capture has a host name of its own; finished ones leave "HOST N" in captures.txt.
(
  i=0
  while more; do
    i=$((i + 1))
    if run "capture-$i" "${IN_CLIENT[@]}" "soak-cap-$i" "$VANTREL" --db "$DB" capture --for 5s; then
      echo "soak-cap-$i $(sed -n 's/^Captured \([0-9]*\) flow(s).*/\1/p' "$WORK/capture-$i.out")" \
        >>"$WORK/captures.txt"
    fi
    rm -f "$WORK/capture-$i.out"
    sleep 0.5
  done
) &
CAPTURE_LOOP=$!
(
  i=0
  while more; do
    i=$((i + 1))
    run "scan-$i" "${IN_CLIENT[@]}" soak-scan "$VANTREL" --db "$DB" scan || true
    rm -f "$WORK/scan-$i.out"
    sleep 0.5
  done
) &
SCAN_LOOP=$!
(
  i=0
  forms=("report" "report --format json" "export --format csv" "report --group-domains"
    "export --format md" "report --format html -o $WORK/report.html")
  while more; do
    i=$((i + 1))
    # shellcheck disable=SC2206
    args=(${forms[i % ${#forms[@]}]})
    run "${args[0]}-$i" "$VANTREL" --db "$DB" "${args[@]}" || true
    rm -f "$WORK/${args[0]}-$i.out"
    sleep 0.5
  done
) &
REPORT_LOOP=$!

CHECKS=0
CHECK_FAILS=0
LAST_RAW=0
RAW_WENT_DOWN=0
check_now() {
  local raw usage
  CHECKS=$((CHECKS + 1))
  if ! trust_check "$DB" >"$WORK/check.txt"; then
    CHECK_FAILS=$((CHECK_FAILS + 1))
    echo "FAIL check $CHECKS: $(grep '^FAIL' "$WORK/check.txt" | tr '\n' ';')" >&2
  fi
  read -r raw usage < <(trust_sql "$DB" "SELECT (SELECT count(*) FROM flow_observation),
    (SELECT COALESCE(sum(observation_count), 0) FROM app_endpoint_usage)" | tr '|' ' ')
  if ((raw < LAST_RAW)); then
    RAW_WENT_DOWN=1
    echo "FAIL: raw rows went down from $LAST_RAW to $raw" >&2
  fi
  LAST_RAW=$raw
  # Usage trails raw rows by the batches committed since the last rollup.
  printf '%5ds  raw rows %6d  usage %6d  runs %5d  failed %d\n' $((TOTAL - END + $(date +%s))) "$raw" \
    "$usage" "$(wc -l <"$LOG")" "$(awk '$2 != 0' "$LOG" | wc -l)"
}
next_check=$(($(date +%s) + CHECK_EVERY))
while more; do
  sleep 1
  if (($(date +%s) >= next_check)); then
    check_now
    next_check=$((next_check + CHECK_EVERY))
  fi
done

FAILURES=0
fail() { echo "FAIL: $*" >&2; FAILURES=$((FAILURES + 1)); }
for p in $CAPTURE_LOOP $SCAN_LOOP $REPORT_LOOP; do wait "$p" || true; done
wait "$WRK_PID" || fail "wrk ended with status $?"

stop() {  # stop NAME PID: SIGTERM, then the exit status must be 0 within 30 s
  local name=$1 pid=$2 rc
  kill -TERM "$pid"
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && { fail "$name did not end within 30 s of SIGTERM"; kill -KILL "$pid"; }
  set +e
  wait "$pid"
  rc=$?
  set -e
  echo "$name $rc 0" >>"$LOG"
  sed "s/^/$name: /" "$WORK/$name.err" >>"$ERRS"
}
stop watch "$WATCH_PID"
stop serve "$SERVE_PID"
trust_traffic_stop

run final-watch-once "${IN_CLIENT[@]}" soak-final "$VANTREL" --db "$DB" watch --once --keep-raw ||
  true
check_now

# Every finished capture's batch is in the database, whole: its own rows, one batch.
CAPTURES_CHECKED=0
while read -r host n; do
  [[ -n $n ]] || { fail "$host printed no \"Captured N flow(s)\" line"; continue; }
  read -r rows batches < <(trust_sql "$DB" "SELECT count(*), count(DISTINCT observed_at)
    FROM flow_observation WHERE collector_host = '$host'" | tr '|' ' ')
  if [[ $rows != "$n" ]] || ((n > 0 && batches != 1)); then
    fail "$host printed \"Captured $n flow(s)\"; the database has $rows rows in $batches batches"
  fi
  CAPTURES_CHECKED=$((CAPTURES_CHECKED + 1))
done < <(cat "$WORK/captures.txt" 2>/dev/null)

read -r raw usage mark newest < <(trust_sql "$DB" "
  SELECT (SELECT count(*) FROM flow_observation),
         (SELECT COALESCE(sum(observation_count), 0) FROM app_endpoint_usage),
         (SELECT value FROM meta WHERE key = 'rollup_flow_id'),
         (SELECT COALESCE(max(flow_id), 0) FROM flow_observation)" | tr '|' ' ')
[[ $raw == "$usage" && $mark == "$newest" ]] ||
  fail "at the end: usage total $usage, raw rows $raw, rollup mark $mark, newest flow $newest"
((CHECK_FAILS == 0)) || fail "$CHECK_FAILS of $CHECKS database checks broke"
((RAW_WENT_DOWN == 0)) || fail "the raw row count went down"

# Failed runs and error output: everything but the known progress lines counts.
FAILED_RUNS=$(awk '$2 != 0' "$LOG" | wc -l)
((FAILED_RUNS == 0)) || fail "$FAILED_RUNS run(s) failed: $(awk '$2 != 0 {print $1 "=" $2}' "$LOG" | head -20 | tr '\n' ' ')"
grep -Ev ': (wrote .*/report\.html|capturing for 5s \(Ctrl-C to stop early\)…|capture: ON \(domains via DNS/SNI\)|watching every 1s \(Ctrl-C to stop\)…|stopped\.|)$' \
  "$ERRS" >"$WORK/unexpected.err" || true
LOCKED=$(grep -Eic 'locked|busy' "$WORK/unexpected.err" || true)
if [[ -s $WORK/unexpected.err ]]; then
  fail "unexpected error output ($LOCKED line(s) about a locked/busy database):"
  sort "$WORK/unexpected.err" | uniq -c | sort -rn | head -20 >&2
fi

echo "== wrk (serve, $WRK_CONNECTIONS connections, every route in turn, ${TOTAL}s)"
sed 's/^/    /' "$WORK/wrk.txt"
read -r rps p50 p90 p99 werr < <(awk '
  /Requests\/sec/ { rps = $2 }
  $1 == "50%" { p50 = $2 } $1 == "90%" { p90 = $2 } $1 == "99%" { p99 = $2 }
  /Socket errors/ { e += $4 + $6 + $8 + $10 }
  /Non-2xx/ { e += $5 }
  END { print rps, p50, p90, p99, e + 0 }' "$WORK/wrk.txt")
((werr == 0)) || fail "wrk saw $werr socket errors or non-2xx answers"

count() { grep -c "^$1-[0-9]* " "$LOG" || true; }
echo "== figures"
echo "runs: capture $(count capture), scan $(count scan), report $(count report), export $(count export)," \
  "watch 1 (${TOTAL}s) + 1 --once, serve 1; failed runs $FAILED_RUNS, locked/busy lines $LOCKED"
echo "serve under wrk: $rps req/s, latency p50 $p50 p90 $p90 p99 $p99, errors $werr"
echo "database: $raw raw rows == usage total $usage, rollup mark $mark, $CAPTURES_CHECKED finished" \
  "captures whole, $CHECKS database checks ($((CHECKS - 1)) while everything ran, $CHECK_FAILS broken)," \
  "$FETCHES fetches"
if ((FAILURES > 0)); then
  echo "$FAILURES failure(s)" >&2
  exit 1
fi
echo "ok"
