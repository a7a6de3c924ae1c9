#!/usr/bin/env bash
# `vantrel report` and `vantrel export` in every format over long-kept inventories of SIZES usage
# rows (bench/make_scale_db: 200 applications, ten day rows per usage row), wall time and peak
# RSS of the real binary (GNU time), medians of RUNS runs, output to /dev/null; beside them the
# floor of the JSON export over the same file: one SELECT of the same rows dumped by the JSON
# library (bench/export_floor.cpp). Prints one key=value line per figure:
#   <what>_<rows>_ms=<median wall ms>  <what>_<rows>_kb=<median peak RSS KiB>
# with <what> one of report, report_group, json, json_group, csv, md, html, floor, and the
# filtered reports: report_app (one application by name, a 200th of the rows), report_domain
# (one registrable domain's names, --domain), report_address (one address's rows, --domain)
# and report_app_sort (one application by bytes, its top 20).
#
#   bench/report_stream_bench.sh [BUILD_DIR]     (default build-bench; needs its vantrel,
#                                                 make_scale_db and export_floor)
#
# Environment: SIZES ("10000 100000 1000000"), RUNS (3), WORK (a folder for the databases,
# default a new one under /tmp; 1M rows take about 2.1 GB and a minute to make).
set -euo pipefail
BUILD=${1:-build-bench}
SIZES=${SIZES:-10000 100000 1000000}
RUNS=${RUNS:-3}
VANTREL=$BUILD/vantrel
MAKE_DB=$BUILD/bench/make_scale_db
FLOOR=$BUILD/bench/export_floor
for bin in "$VANTREL" "$MAKE_DB" "$FLOOR"; do
  [[ -x $bin ]] || { echo "report_stream_bench: $bin is not built" >&2; exit 1; }
done
WORK=${WORK:-$(mktemp -d /tmp/vantrel-report-stream.XXXXXX)}
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# measure NAME ROWS COMMAND...: RUNS runs of COMMAND, its output thrown away.
measure() {
  local name=$1 rows=$2 times=() rss=() i line
  shift 2
  for ((i = 0; i < RUNS; i++)); do
    line=$(/usr/bin/time -f '%e %M' "$@" 2>&1 >/dev/null | tail -n 1)
    times+=("$(awk '{printf "%d", $1 * 1000}' <<<"$line")")
    rss+=("$(awk '{print $2}' <<<"$line")")
  done
  echo "${name}_${rows}_ms=$(printf '%s\n' "${times[@]}" | median)"
  echo "${name}_${rows}_kb=$(printf '%s\n' "${rss[@]}" | median)"
}

for rows in $SIZES; do
  db=$WORK/scale-$rows.db
  "$MAKE_DB" "$db" "$rows" >/dev/null
  echo "db_${rows}_bytes=$(stat -c %s "$db")"
  # One pass first, so that every measured run finds the file in the page cache.
  "$VANTREL" export -f json --db "$db" >/dev/null
  measure report "$rows" "$VANTREL" report --db "$db"
  measure report_group "$rows" "$VANTREL" report --group-domains --db "$db"
  measure json "$rows" "$VANTREL" export -f json --db "$db"
  measure json_group "$rows" "$VANTREL" export -f json --group-domains --db "$db"
  measure csv "$rows" "$VANTREL" export -f csv --db "$db"
  measure md "$rows" "$VANTREL" export -f md --db "$db"
  measure html "$rows" "$VANTREL" export -f html -o /dev/null --db "$db"
  measure floor "$rows" "$FLOOR" "$db"
  measure report_app "$rows" "$VANTREL" report app7 --db "$db"
  measure report_domain "$rows" "$VANTREL" report --domain site7.example --db "$db"
  measure report_address "$rows" "$VANTREL" report --domain 10.0.0.7 --db "$db"
  measure report_app_sort "$rows" "$VANTREL" report app7 --sort bytes --top 20 --db "$db"
  rm -f "$db" "$db-wal" "$db-shm"
done
