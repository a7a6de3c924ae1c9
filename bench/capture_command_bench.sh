#!/usr/bin/env bash
# The whole `vantrel capture --pcap FILE` command (replay, identity, the database batch, the
# rollup and the printed inventory, to a file) beside its floor, the bare libpcap read loop over
# the same file, measured in the same run: the median of RUNS runs of each, the command on a new
# database every time. Ends with key=value lines (command_ms, floor_ms, ratio, flows, db_bytes,
# table_lines) for bench/perf_report.sh.
# usage: bench/capture_command_bench.sh BUILD_DIR PCAP_FILE   (a Release build, -DVANTREL_BENCH=ON)
set -euo pipefail
BUILD=${1:?usage: $0 build-dir pcap-file}
FILE=${2:?usage: $0 build-dir pcap-file}
RUNS=${RUNS:-3}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-command-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
now_ms() { date +%s%3N; }

# The floor first, once to bring the file into the page cache for both.
VANTREL_BENCH_PCAP="$FILE" "$BUILD/bench/capture_bench" --benchmark_filter=BM_LibpcapReadLoop \
  >/dev/null
floors=() commands=()
for ((i = 0; i < RUNS; i++)); do
  floors+=("$(VANTREL_BENCH_PCAP="$FILE" "$BUILD/bench/capture_bench" \
    --benchmark_filter=BM_LibpcapReadLoop --benchmark_format=console |
    awk '/BM_LibpcapReadLoop/ {print $2}')")
  rm -f "$WORK"/db*
  start=$(now_ms)
  "$BUILD/vantrel" --db "$WORK/db" capture --pcap "$FILE" >"$WORK/table.txt"
  end=$(now_ms)
  commands+=("$((end - start))")
  echo "run $((i + 1)): command ${commands[-1]} ms, floor ${floors[-1]} ms"
done
floor=$(printf '%s\n' "${floors[@]}" | median)
command=$(printf '%s\n' "${commands[@]}" | median)
flows=$(sed -n 's/^Captured \([0-9]*\) flow.*/\1/p' "$WORK/table.txt")
echo "command_ms=$command"
echo "floor_ms=$floor"
echo "ratio=$(echo "scale=2; $command / $floor" | bc)"
echo "flows=$flows"
echo "db_bytes=$(du -cb "$WORK"/db* | awk 'END {print $1}')"
echo "table_lines=$(wc -l <"$WORK/table.txt")"
