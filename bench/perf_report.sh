#!/usr/bin/env bash
# The performance report: builds the Release benchmarks, runs every benchmark of the project,
# each beside its floor and its peer measured in the same run, and writes docs/PERFORMANCE.md
# with two plots (docs/perf_capture_flows.svg, docs/perf_rollup_rows.svg). `make perf` runs it;
# it takes about 13 minutes on 2 idle cores (7 of them the live capture runs; more under load or
# when the build has much to compile) and needs root for the socket snapshot (network
# namespaces), the watch soak and the live capture benchmark; without root those rows say
# "skipped".
#
#   bench/perf_report.sh [BUILD_DIR]      (default build-bench)
#
# Environment:
#   PERF_QUICK=1   small sizes and short runs, to check the script itself; the doc then goes to
#                  BUILD_DIR/perf/doc/ and docs/ is left alone
#   DOCS=DIR       where the doc and its plots go (default docs, or as above)
# Raw results (Google Benchmark JSON, logs) stay in BUILD_DIR/perf/.
set -uo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
cd "$ROOT"
BUILD=${1:-build-bench}
OUT="$BUILD/perf"
DATA="$OUT/data"
QUICK=${PERF_QUICK:-0}

if [[ $QUICK == 1 ]]; then
  DOCS=${DOCS:-$OUT/doc}
  PACKETS=50000 RSS_PACKETS=1100000 SWEEP_PACKETS=20000 SWEEP_FLOWS="10 100 1000 10000"
  COMMAND_FLOWS=5000
  WRK_DURATION=3s SOAK_SECONDS=20 PAGE_RUNS=1 STORE_FILTER='/10000/|/100000/|Report|Floor_Read'
  LIVE_SECONDS=2 LIVE_REPEATS=1 SCALE_FILTER='/10000/|/100000/'
  FLEET_HOSTS=100 FLEET_USAGE_ROWS=50000
  HISTORY_SIZES="10000 100000" REPORT_SIZES="10000 100000"
else
  DOCS=${DOCS:-docs}
  # The capture figures use the issue's 1,000,000-packet file; the memory check replays 3,000,000
  # packets of ever-new destinations (three samples, one per million flows) instead of 10,000,000,
  # and the flow sweep 200,000 packets per flow count, to keep those steps near 5 minutes.
  PACKETS=1000000 RSS_PACKETS=3100000 SWEEP_PACKETS=200000 SWEEP_FLOWS="10 100 1000 10000 100000"
  # The whole capture command over 75,000 flows: as many destinations, so that the database
  # and the printed table (about 75,000 lines) weigh as they do after a long capture.
  COMMAND_FLOWS=75000
  # wrk and the watch soak are shortened from 30 s and 10 minutes.
  WRK_DURATION=10s SOAK_SECONDS=60 PAGE_RUNS=3 STORE_FILTER=.
  # Live capture under iperf3: three rounds of 10 s runs of each workload and capture mode
  # (about 7 minutes).
  LIVE_SECONDS=10 LIVE_REPEATS=3
  # The fleet: `fleet report --new 1d` over 1,000 hosts of 2,000 destinations each, and the
  # push of one host's 500,000 usage rows (about 2 minutes with its ClickHouse server).
  FLEET_HOSTS=1000 FLEET_USAGE_ROWS=500000
  # The watch cycle against the inventory's size: about 5 minutes, most of it making the
  # 1,000,000-row inventories and upgrading one.
  SCALE_FILTER=.
  # The windowed reads on inventories of 10,000, 100,000 and 1,000,000 usage rows (the largest
  # about 2 GB and two minutes to make).
  HISTORY_SIZES="10000 100000 1000000"
  # report and export over inventories of the same sizes (about 3 minutes, most of it making
  # the 1M-row file).
  REPORT_SIZES="10000 100000 1000000"
fi

rm -rf "$OUT"
mkdir -p "$OUT" "$DATA" "$DOCS"
BIN="$BUILD/bench"
START=$SECONDS

# The machine line, taken before anything runs.
{
  echo "cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)"
  echo "cores=$(nproc)"
  echo "load=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "commit=$(git describe --always --dirty --abbrev=10 2>/dev/null || echo unknown)"
  echo "kernel=$(uname -sr)"
  echo "memory=$(awk '/^MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)"
  echo "quick=$QUICK"
  echo "root=$([[ $(id -u) -eq 0 ]] && echo 1 || echo 0)"
  echo "packets=$PACKETS"
  echo "rss_packets=$RSS_PACKETS"
  echo "sweep_packets=$SWEEP_PACKETS"
  echo "sweep_flows=$SWEEP_FLOWS"
  echo "command_flows=$COMMAND_FLOWS"
  echo "wrk_duration=$WRK_DURATION"
  echo "soak_seconds=$SOAK_SECONDS"
  echo "live_seconds=$LIVE_SECONDS"
  echo "live_repeats=$LIVE_REPEATS"
  echo "fleet_hosts=$FLEET_HOSTS"
  echo "fuzzers=$(pgrep -c -f 'fuzz_[a-z]+ ' || true)"
} >"$OUT/machine.txt"
cat "$OUT/machine.txt"

# step NAME FUNCTION: runs FUNCTION with its output in OUT/NAME.log, and records its duration and
# outcome in OUT/steps.txt. A failing step leaves its rows "failed" and the run goes on.
step() {
  local name=$1 t0=$SECONDS rc=0
  printf '== %-12s ' "$name"
  "$2" >"$OUT/$name.log" 2>&1 || rc=$?
  local status=ok
  if ((rc == 77)); then status=skipped; elif ((rc != 0)); then status=failed; fi
  echo "$name $((SECONDS - t0)) $status" >>"$OUT/steps.txt"
  echo "$status in $((SECONDS - t0)) s"
  if [[ $status == failed ]]; then tail -n 15 "$OUT/$name.log" | sed 's/^/   | /'; fi
}

# Google Benchmark binary NAME with JSON results in OUT/JSON.json.
gbench() {
  local name=$1 json=$2
  shift 2
  "$BIN/$name" --benchmark_out="$OUT/$json.json" --benchmark_out_format=json "$@"
}

needs_root() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "needs root"
    return 77
  fi
}

build() {
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF \
    -DVANTREL_BENCH=ON || return 1
  # Everything, or failing that each target this report uses, so that one broken program costs
  # only its own rows.
  cmake --build "$BUILD" -j2 && return 0
  local rc=0
  for t in store_bench store_scale_bench snapshot_bench names_bench capture_bench \
    reassembly_bench export_bench dashboard_server make_scale_db export_floor vantrel; do
    cmake --build "$BUILD" -j2 --target "$t" || rc=1
  done
  return $rc
}

store() { gbench store_bench store --benchmark_filter="$STORE_FILTER"; }

# One watch cycle of 10,000 new flows and of 10,000 revisits on inventories of 10,000, 100,000
# and 1,000,000 usage rows, and the upgrade of a version 11 file (bench/store_scale_bench.cpp).
# The inventories (2.1 GB at 1,000,000 rows) go to DATA and are removed at the end.
scale() { VANTREL_SCALE_DIR="$DATA" gbench store_scale_bench scale --benchmark_filter="$SCALE_FILTER"; }

snapshot() {
  needs_root || return
  gbench snapshot_bench snapshot
}

dns() {
  # A MaxMind-format file about the size of a real ASN database, for the owner lookups.
  [[ -s "$DATA/owner-bench.mmdb" ]] || perl "$ROOT/tests/fixtures/make_owner_db.pl" "$DATA" 300000 || return
  VANTREL_OWNER_DB="$DATA/owner-bench.mmdb" gbench names_bench dns
}

# The engine and the libpcap loop over the mixed file, then tshark over the same file.
capture() {
  local file="$DATA/mixed.pcap"
  python3 "$HERE/make_pktap_pcap.py" "$file" "$PACKETS" || return
  ls -l "$file"
  VANTREL_BENCH_PCAP="$file" gbench capture_bench capture || return
  # Wall, user and system seconds of tshark and its children.
  local TIMEFORMAT='%R %U %S' took
  took=$({ time tshark -r "$file" -T fields -e tls.handshake.extensions_server_name -e dns.a \
    >"$DATA/tshark.out" 2>"$DATA/tshark.err"; } 2>&1) || { cat "$DATA/tshark.err"; return 1; }
  awk '{printf "tshark_ms=%d\ntshark_cpu_ms=%d\n", $1 * 1000, ($2 + $3) * 1000}' <<<"$took" |
    tee "$OUT/tshark.txt"
  echo "tshark lines: $(wc -l <"$DATA/tshark.out"), names: $(grep -c . "$DATA/tshark.out")"
  rm -f "$file" "$DATA/tshark.out" "$DATA/tshark.err"
}

# The whole capture command (replay, database, rollup, printed table) over the same mix with
# COMMAND_FLOWS flows, beside the libpcap loop over that file.
command() {
  local file="$DATA/command.pcap"
  python3 "$HERE/make_pktap_pcap.py" "$file" "$PACKETS" --flows "$COMMAND_FLOWS" || return
  "$HERE/capture_command_bench.sh" "$BUILD" "$file" | tee "$OUT/command.log" || return
  grep -E '^[a-z_]+=' "$OUT/command.log" >"$OUT/command.txt"
  rm -f "$file"
}

# Peak RSS of a replay of ever-new destinations, sampled every million flows.
rss() {
  local file="$DATA/changing.pcap"
  python3 "$HERE/make_pktap_pcap.py" "$file" "$RSS_PACKETS" --changing || return
  "$BIN/capture_bench" --rss "$file" | tee "$OUT/rss.txt"
  local rc=${PIPESTATUS[0]}
  rm -f "$file"
  return "$rc"
}

# The engine and the libpcap loop over the same mix with 10 ... 100,000 concurrent flows.
sweep() {
  local flows file
  for flows in $SWEEP_FLOWS; do
    file="$DATA/flows-$flows.pcap"
    python3 "$HERE/make_pktap_pcap.py" "$file" "$SWEEP_PACKETS" --flows "$flows" || return
    VANTREL_BENCH_PCAP="$file" gbench capture_bench "sweep-$flows" \
      --benchmark_filter='BM_(LibpcapReadLoop|EngineReplay)/' || return
    rm -f "$file"
  done
}

# First flights over several packets, each file also read by the bare libpcap loop.
reassembly() {
  TMPDIR="$DATA" gbench reassembly_bench reassembly || return
  local kind
  for kind in mix browser; do
    VANTREL_BENCH_PCAP="$DATA/vantrel-reassembly-bench-$kind.pcap" \
      gbench capture_bench "reassembly-floor-$kind" --benchmark_filter=BM_LibpcapReadLoop || return
    rm -f "$DATA/vantrel-reassembly-bench-$kind.pcap"
  done
}

export_() {
  gbench export_bench export || return
  "$BIN/export_bench" --write_page="$DATA/report.html" || return
  python3 "$HERE/report_page_load.py" "$DATA/report.html" "$PAGE_RUNS" | tee "$OUT/page.txt"
  local rc=${PIPESTATUS[0]}
  rm -f "$DATA/report.html"
  return "$rc"
}

# report and export in every format over inventories of REPORT_SIZES usage rows, beside the
# floor of the JSON export.
reports() {
  SIZES=$REPORT_SIZES WORK="$DATA/reports" "$HERE/report_stream_bench.sh" "$BUILD" |
    tee "$OUT/report_stream.txt"
  return "${PIPESTATUS[0]}"
}

wrk_() {
  DURATION=$WRK_DURATION "$HERE/dashboard_wrk.sh" "$BUILD"
}

poll_() {
  DURATION=$WRK_DURATION PAGE_RUNS=3 "$HERE/dashboard_poll.sh" "$BUILD"
}

# The fleet against a ClickHouse server of its own (skipped without clickhouse-server);
# FLEET_BEFORE=path/to/an/older/vantrel times its `fleet report --new` beside this one's.
fleet_() {
  KV="$OUT/fleet.txt" HOSTS=$FLEET_HOSTS USAGE_ROWS=$FLEET_USAGE_ROWS BEFORE=${FLEET_BEFORE:-} \
    "$HERE/fleet_bench.sh" "$BUILD"
}

# `report --since 1d`, `report --new 7d` and the dashboard's /api/apps against the inventory's
# size.
history() {
  SIZES=$HISTORY_SIZES DB_DIR="$DATA" bash "$HERE/history_reads.sh" "$BUILD" "$OUT/history.txt"
}

soak() {
  needs_root || return
  "$HERE/watch_soak.sh" "$BUILD/vantrel" "$SOAK_SECONDS" 5s
}

# Live capture cost under iperf3 between two private namespaces: no capture, tcpdump, vantrel's
# own choice of path and its forced libpcap fallback. Every run's iperf3 JSON stays in OUT/live.
live() {
  needs_root || return
  RUN_SECONDS=$LIVE_SECONDS REPEATS=$LIVE_REPEATS \
    bash "$HERE/live_capture_bench.sh" "$BUILD/vantrel" "$OUT/live" || return
  cp "$OUT/live/live.txt" "$OUT/live.txt"
}

# `vantrel top`'s own CPU while an unlimited iperf3 transfer runs between two namespaces, in
# its plain and full-screen modes (about 45 s).
top_() {
  needs_root || return
  bash "$HERE/top_cpu.sh" "$BUILD/vantrel" "$OUT/top.txt" "$LIVE_SECONDS"
}

step build build
step store store
step scale scale
step dns dns
step snapshot snapshot
step capture capture
step command command
step rss rss
step sweep sweep
step reassembly reassembly
step export export_
step fleet fleet_
step reports reports
step wrk wrk_
step poll poll_
step history history
step soak soak
step live live
step top top_
rm -rf "$DATA"

echo "seconds=$((SECONDS - START))" >>"$OUT/machine.txt"
python3 "$HERE/perf_report.py" "$OUT" "$DOCS" || exit 1
echo "wrote $DOCS/PERFORMANCE.md in $(((SECONDS - START + 30) / 60)) min"
