#!/usr/bin/env bash
# The whole `vantrel capture --pcap FILE` command (replay, identity, the database batch, the
# rollup and the printed inventory, to a file) beside its floor, the bare libpcap read loop over
# the same file, measured in the same run: the median of RUNS runs of each, the command on a new
# database every time; beside them the engine alone over the file (its read half, the replay
# into a sink that keeps nothing). Ends with key=value lines (command_ms, floor_ms, ratio and
# the same on CPU time, engine_ms, flows, db_bytes, table_lines) for bench/perf_report.sh.
# usage: bench/capture_command_bench.sh BUILD_DIR PCAP_FILE   (a Release build, -DVANTREL_BENCH=ON)
set -euo pipefail
BUILD=${1:?usage: $0 build-dir pcap-file}
FILE=${2:?usage: $0 build-dir pcap-file}
RUNS=${RUNS:-3}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-command-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# The floor first, once to bring the file into the page cache for both.
VANTREL_BENCH_PCAP="$FILE" "$BUILD/bench/capture_bench" --benchmark_filter=BM_LibpcapReadLoop \
  >/dev/null
floors=() floor_cpus=() commands=() command_cpus=() engines=()
TIMEFORMAT='%R %U %S'
for ((i = 0; i < RUNS; i++)); do
  # The loop's wall and CPU milliseconds, the mean of its five iterations.
  line=$(VANTREL_BENCH_PCAP="$FILE" "$BUILD/bench/capture_bench" \
    --benchmark_filter=BM_LibpcapReadLoop --benchmark_format=console | grep BM_LibpcapReadLoop)
  floors+=("$(awk '{printf "%d", $2}' <<<"$line")")
  floor_cpus+=("$(awk '{printf "%d", $4}' <<<"$line")")
  line=$(VANTREL_BENCH_PCAP="$FILE" "$BUILD/bench/capture_bench" \
    --benchmark_filter=BM_EngineReplay --benchmark_format=console | grep BM_EngineReplay)
  engines+=("$(awk '{printf "%d", $2}' <<<"$line")")
  rm -f "$WORK"/db*
  # Wall, user and system seconds.
  took=$({ time "$BUILD/vantrel" --db "$WORK/db" capture --pcap "$FILE" >"$WORK/table.txt"; } 2>&1)
  commands+=("$(awk '{printf "%d", $1 * 1000}' <<<"$took")")
  command_cpus+=("$(awk '{printf "%d", ($2 + $3) * 1000}' <<<"$took")")
  echo "run $((i + 1)): command ${commands[-1]} ms (${command_cpus[-1]} ms CPU)," \
    "floor ${floors[-1]} ms (${floor_cpus[-1]} ms CPU), engine ${engines[-1]} ms"
done
floor=$(printf '%s\n' "${floors[@]}" | median)
floor_cpu=$(printf '%s\n' "${floor_cpus[@]}" | median)
command=$(printf '%s\n' "${commands[@]}" | median)
command_cpu=$(printf '%s\n' "${command_cpus[@]}" | median)
engine=$(printf '%s\n' "${engines[@]}" | median)
flows=$(sed -n 's/^Captured \([0-9]*\) flow.*/\1/p' "$WORK/table.txt")
echo "command_ms=$command"
echo "floor_ms=$floor"
echo "command_cpu_ms=$command_cpu"
echo "floor_cpu_ms=$floor_cpu"
echo "ratio=$(echo "scale=2; $command / $floor" | bc)"
echo "cpu_ratio=$(echo "scale=2; $command_cpu / $floor_cpu" | bc)"
echo "engine_ms=$engine"
echo "engine_ratio=$(echo "scale=2; $engine / $floor" | bc)"
echo "flows=$flows"
echo "db_bytes=$(du -cb "$WORK"/db* | awk 'END {print $1}')"
echo "table_lines=$(wc -l <"$WORK/table.txt")"
