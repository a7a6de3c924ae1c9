#!/usr/bin/env bash
# `vantrel watch` fed for a long time (default an hour) with replayed traffic that never stops
# bringing new processes and flows (bench/replay_stream.py through a pipe): its resident memory
# must level off after warm-up and the database must stop growing once the destinations have
# all been seen (raw rows are pruned after every rollup). Prints one sample line per minute and
# a summary. Needs no root. Not a test: run it by hand.
#   bench/watch_bound.sh path/to/vantrel [seconds=3600] [connections/s=100] [destinations=40000]
set -euo pipefail

VANTREL=$(realpath "${1:?usage: $0 path/to/vantrel [seconds] [connections/s] [destinations]}")
SECONDS_TOTAL=${2:-3600}
RATE=${3:-100}
DESTINATIONS=${4:-40000}
HERE=$(dirname "$(realpath "$0")")
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-bound-XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

DB="$WORK/bound.db"
mkfifo "$WORK/stream"
python3 "$HERE/replay_stream.py" "$WORK/stream" "$SECONDS_TOTAL" "$RATE" "$DESTINATIONS" &
PIDS+=($!)
"$VANTREL" watch --db "$DB" --interval 5s --pcap "$WORK/stream" >"$WORK/watch.out" 2>"$WORK/watch.err" &
WATCH=$!
PIDS+=($WATCH)

size() { du -b --apparent-size -c "$DB" "$DB-wal" 2>/dev/null | tail -1 | cut -f1; }
rows() { sqlite3 -readonly "file:$DB?mode=ro" "SELECT (SELECT count(*) FROM flow_observation), (SELECT count(*) FROM app_endpoint_usage), (SELECT coalesce(sum(observation_count),0) FROM app_endpoint_usage)" 2>/dev/null | tr '|' ' '; }

printf '%6s %9s %9s %10s %9s %9s %12s\n' minute rss_kb hwm_kb db_bytes raw usage observations
START=$(date +%s)
declare -a RSS
while kill -0 "$WATCH" 2>/dev/null; do
  sleep 60
  kill -0 "$WATCH" 2>/dev/null || break
  elapsed=$(( $(date +%s) - START ))
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$WATCH/status")
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$WATCH/status")
  read -r raw usage obs < <(rows || echo "? ? ?")
  RSS+=("$rss")
  printf '%6d %9s %9s %10s %9s %9s %12s\n' $((elapsed / 60)) "$rss" "$hwm" "$(size)" "$raw" "$usage" "$obs"
  (( elapsed >= SECONDS_TOTAL )) && break
done
cpu=$(awk '{print ($14 + $15) / 100}' "/proc/$WATCH/stat" 2>/dev/null || echo "?")
kill -TERM "$WATCH" 2>/dev/null || true
wait "$WATCH" || true
{ grep -v "^watching\|^capture: \|^$\|^stopped" "$WORK/watch.err" || true; } | head -5 | sed 's/^/  watch: /'
n=${#RSS[@]}
if (( n >= 6 )); then
  warm=${RSS[4]}
  peak=$warm
  for ((i = 4; i < n; i++)); do (( RSS[i] > peak )) && peak=${RSS[i]}; done
  echo "summary: RSS after 5 min ${warm} kB, peak after that ${peak} kB, at the end ${RSS[n-1]} kB;" \
    "database $(size) bytes; watch CPU ${cpu} s over $((SECONDS_TOTAL / 60)) min"
fi
