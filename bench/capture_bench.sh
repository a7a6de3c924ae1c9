#!/usr/bin/env bash
# Packet capture replay figures, all over the same generated PKTAP file of PACKETS records:
#   the engine's replay time beside a bare libpcap read loop (the floor) and beside tshark
#   reading server names and DNS addresses; then the peak RSS of a replay of RSS_PACKETS
#   records whose destinations never repeat.
# usage: bench/capture_bench.sh BUILD_DIR   (a Release build with -DVANTREL_BENCH=ON)
set -euo pipefail
BUILD=${1:?usage: $0 build-dir}
PACKETS=${PACKETS:-1000000}
RSS_PACKETS=${RSS_PACKETS:-10000000}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/vantrel-capture-bench-XXXXXX")}
FILE="$WORK/mixed-$PACKETS.pcap"
[[ -s $FILE ]] || python3 "$HERE/make_pktap_pcap.py" "$FILE" "$PACKETS"
ls -l "$FILE"

VANTREL_BENCH_PCAP="$FILE" "$BUILD/bench/capture_bench" --benchmark_format=console | tee "$WORK/bench.txt"
floor=$(awk '/BM_LibpcapReadLoop/ {print $2}' "$WORK/bench.txt")
engine=$(awk '/BM_EngineReplay/ {print $2}' "$WORK/bench.txt")

start=$(date +%s.%N)
tshark -r "$FILE" -T fields -e tls.handshake.extensions_server_name -e dns.a >/dev/null 2>&1
end=$(date +%s.%N)
tshark_ms=$(echo "($end - $start) * 1000" | bc)
echo "engine ${engine} ms, floor ${floor} ms, tshark ${tshark_ms} ms"
echo "engine / floor = $(echo "scale=2; $engine / $floor" | bc) (target <= 2)"
echo "tshark / engine = $(echo "scale=1; $tshark_ms / $engine" | bc) (target >= 30)"

RSS_FILE="$WORK/changing-$RSS_PACKETS.pcap"
[[ -s $RSS_FILE ]] || python3 "$HERE/make_pktap_pcap.py" "$RSS_FILE" "$RSS_PACKETS" --changing
"$BUILD/bench/capture_bench" --rss "$RSS_FILE"
