#!/usr/bin/env bash
# The windowed reads of a long-kept inventory against its size: `vantrel report --since 1d`,
# `vantrel report --new 7d` and the dashboard's first answer of /api/apps after a change, on
# inventories of 10,000, 100,000 and 1,000,000 usage rows of 200 applications with ten day rows
# each (bench/make_scale_db, made with this build's schema), medians of RUNS wall times.
#
#   bench/history_reads.sh [BUILD_DIR] [OUT_FILE]      (default build-bench, stdout only)
#
# Prints one line per size and read, then key=value lines (also written to OUT_FILE):
# since_ms_ROWS, new_ms_ROWS, apps_ms_ROWS, since_lines_ROWS, new_lines_ROWS.
#
# Environment: SIZES ("10000 100000 1000000"), RUNS (3), DB_DIR (where scale-ROWS.db are made
# and removed again; a file already there is used as it is and kept: make it with make_scale_db
# of the same build, never point this at a file to keep unchanged, the dashboard's change
# writes to it).
set -euo pipefail

BUILD=${1:-build-bench}
OUT_FILE=${2:-}
VANTREL="$BUILD/vantrel"
MAKE_DB="$BUILD/bench/make_scale_db"
SIZES=${SIZES:-10000 100000 1000000}
RUNS=${RUNS:-3}
for tool in curl sqlite3 python3 "$VANTREL" "$MAKE_DB"; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-history-XXXXXX")
DB_DIR=${DB_DIR:-$WORK}
SERVER_PID=
MADE=()
cleanup() {
  [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  local db
  for db in "${MADE[@]}"; do rm -f "$db" "$db-wal" "$db-shm"; done
  rm -rf "$WORK"
}
trap cleanup EXIT

now_ms() { date +%s%3N; }

# median N...: the middle of the numbers (the lower middle of an even count).
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# timed_report DB ARGS...: the wall milliseconds of one report, its table in $WORK/table.txt.
timed_report() {
  local db=$1 t0
  shift
  t0=$(now_ms)
  "$VANTREL" --db "$db" report "$@" >"$WORK/table.txt"
  echo $(($(now_ms) - t0))
}

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

RESULTS=()
for rows in $SIZES; do
  db="$DB_DIR/scale-$rows.db"
  if [[ ! -e $db ]]; then
    MADE+=("$db")
    t0=$(now_ms)
    "$MAKE_DB" "$db" "$rows" >/dev/null
    echo "made $db in $(($(now_ms) - t0)) ms"
  fi

  for read in since new; do
    if [[ $read == since ]]; then args=(--since 1d); else args=(--new 7d); fi
    samples=()
    for _ in $(seq "$RUNS"); do samples+=("$(timed_report "$db" "${args[@]}")"); done
    lines=$(wc -l <"$WORK/table.txt")
    ms=$(median "${samples[@]}")
    echo "$rows usage rows: report ${args[*]}: ${ms} ms (runs: ${samples[*]} ms), $lines table lines"
    RESULTS+=("${read}_ms_$rows=$ms" "${read}_lines_$rows=$lines")
  done

  # The dashboard: each change (a commit by another process, as a watch cycle's) makes the next
  # /api/apps answer run its queries again; that first answer is what is timed.
  "$VANTREL" --db "$db" serve --addr "127.0.0.1:$PORT" >/dev/null 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break; sleep 0.1; done
  curl -s -o /dev/null "http://127.0.0.1:$PORT/api/apps"
  samples=()
  for i in $(seq "$RUNS"); do
    sqlite3 "$db" "INSERT OR REPLACE INTO meta (key, value) VALUES ('bench_change', '$i')"
    s=$(curl -s -o "$WORK/apps.json" -w '%{time_total}' "http://127.0.0.1:$PORT/api/apps")
    samples+=("$(awk -v s="$s" 'BEGIN {printf "%.1f", s * 1000}')")
  done
  kill "$SERVER_PID"
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=
  ms=$(median "${samples[@]}")
  echo "$rows usage rows: /api/apps first answer after a change: ${ms} ms (runs: ${samples[*]} ms)," \
    "$(wc -c <"$WORK/apps.json") bytes"
  RESULTS+=("apps_ms_$rows=$ms")

  # Only the largest file is kept at a time: the next one is made after this one is gone.
  for made in "${MADE[@]}"; do [[ $made == "$db" ]] && rm -f "$db" "$db-wal" "$db-shm"; done
done

printf '%s\n' "${RESULTS[@]}"
if [[ -n $OUT_FILE ]]; then printf '%s\n' "${RESULTS[@]}" >"$OUT_FILE"; fi
