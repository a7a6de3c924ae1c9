#!/usr/bin/env bash
# Live capture under load: iperf3 between two private network namespaces joined by a veth pair,
# RUN_SECONDS a run, REPEATS rounds of each workload (one TCP stream, eight TCP streams, UDP at
# 2 Gbit/s) under each capture mode:
#   none      no capture: the throughput reference
#   tcpdump   `tcpdump -i any -s 128 -w /dev/null` in the client's namespace: the CPU reference
#   vantrel   `vantrel capture` as it chooses (the kernel programs where they load)
#   pcap      `vantrel capture` forced onto libpcap (VANTREL_CAPTURE=pcap)
# Both vantrel modes run in the client's namespace too; the kernel programs, attached at the
# root cgroup, see every namespace, tcpdump only its own. A round runs every mode in turn, so a
# change of the machine's load touches all modes alike. Per run: iperf3's received throughput,
# the capturing process's CPU seconds during the traffic (/proc/PID/stat), the drops the
# capture reported, and the payload bytes vantrel stored for the iperf3 client against the
# bytes iperf3 sent (iperf3 -J). Prints a table of medians with the targets and writes
# key=value figures for the performance report.
#
# usage: bench/live_capture_bench.sh VANTREL [OUT_DIR]     (root; ip, iperf3, tcpdump, python3)
# Environment: RUN_SECONDS (10), REPEATS (3), WORKLOADS ("tcp tcp8 udp"),
#              MODES ("none tcpdump vantrel pcap").
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/live_capture_lib.sh"
VANTREL=$(realpath "${1:?usage: $0 path/to/vantrel [out-dir]}")
if [[ $(id -u) -ne 0 ]]; then
  echo "needs root"
  exit 77
fi
for tool in ip iperf3 tcpdump python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 77; }
done
OUT=${2:-$(mktemp -d "${TMPDIR:-/tmp}/vantrel-live-bench-XXXXXX")}
RUN_SECONDS=${RUN_SECONDS:-10}
REPEATS=${REPEATS:-3}
WORKLOADS=${WORKLOADS:-tcp tcp8 udp}
MODES=${MODES:-none tcpdump vantrel pcap}

mkdir -p "$OUT"

TAG="vtlc$$"
CLIENT="$TAG-c"
SERVER="$TAG-s"
NET=$(($$ % 200 + 20))
CLIENT_IP="198.18.$NET.1"
SERVER_IP="198.18.$NET.2"
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$CLIENT" 2>/dev/null || true
  ip netns del "$SERVER" 2>/dev/null || true
}
trap cleanup EXIT

ip netns add "$CLIENT"
ip netns add "$SERVER"
ip -n "$CLIENT" link set lo up
ip -n "$SERVER" link set lo up
ip -n "$CLIENT" link add "${TAG}a" type veth peer name "${TAG}b" netns "$SERVER"
ip -n "$CLIENT" addr add "$CLIENT_IP/24" dev "${TAG}a"
ip -n "$SERVER" addr add "$SERVER_IP/24" dev "${TAG}b"
ip -n "$CLIENT" link set "${TAG}a" up
ip -n "$SERVER" link set "${TAG}b" up
ip netns exec "$SERVER" iperf3 -s -B "$SERVER_IP" >"$OUT/iperf3-server.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do
  ip netns exec "$CLIENT" bash -c "(exec 3<>/dev/tcp/$SERVER_IP/5201) 2>/dev/null" && break
  sleep 0.1
done

workload_args() {
  case $1 in
    tcp) echo "" ;;
    tcp8) echo "-P 8" ;;
    udp) echo "-u -b 2G" ;;
  esac
}

# stop PID: SIGTERM (tcpdump and vantrel both end cleanly on it, printing their counts) and wait.
stop() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# measure WORKLOAD MODE ROUND: one run; appends its line to OUT/runs.txt.
measure() {
  local workload=$1 mode=$2 round=$3 run="$OUT/$1-$2-$3" pid="" cpu_before=0 cpu_after=0
  local -a env_args=()
  rm -f "$run.db"
  case $mode in
    tcpdump)
      ip netns exec "$CLIENT" tcpdump -i any -s 128 -w /dev/null 2>"$run.err" &
      pid=$!
      for _ in $(seq 100); do grep -q "listening on" "$run.err" && break; sleep 0.1; done
      ;;
    vantrel | pcap)
      [[ $mode == pcap ]] && env_args=(VANTREL_CAPTURE=pcap)
      start_capture "$run" "$CLIENT" "${env_args[@]}" "$VANTREL" --db "$run.db" capture --for 0 ||
        return 1
      pid=$CAPTURE
      ;;
  esac
  [[ -n $pid ]] && cpu_before=$(cpu_seconds "$pid")
  # shellcheck disable=SC2046
  ip netns exec "$CLIENT" iperf3 -c "$SERVER_IP" -t "$RUN_SECONDS" -J $(workload_args "$workload") \
    >"$run.json"
  if [[ -n $pid ]]; then
    cpu_after=$(cpu_seconds "$pid")
    stop "$pid"
  fi
  if [[ $mode == vantrel || $mode == pcap ]]; then
    "$VANTREL" --db "$run.db" report -f json >"$run.report.json"
  fi
  python3 - "$run" "$workload" "$mode" "$round" "$cpu_before" "$cpu_after" "$SERVER_IP" \
    >>"$OUT/runs.txt" <<'PY'
import json, os, re, sqlite3, sys
run, workload, mode, round_, before, after, server = sys.argv[1:]
end = json.load(open(run + ".json"))["end"]
received = end["sum_received"]["bits_per_second"] / 1e9
sent = end["sum_sent"]["bytes"]
cpu = end["cpu_utilization_percent"]
err = open(run + ".err", errors="replace").read() if os.path.exists(run + ".err") else ""
drops = stored = path = seen = "-"
if mode == "tcpdump":
    m = re.search(r"(\d+) packets dropped by kernel", err)
    drops = m.group(1) if m else "?"
elif mode != "none":
    apps = json.load(open(run + ".report.json"))
    stored = sum(d["bytes_out"] for a in apps if a["name"] == "iperf3"
                 for d in a["destinations"] if d.get("ip") == server and d["port"] == 5201)
    # What the capture lost, as it stored it; a database from before losses were stored has
    # only the debug line of libpcap's counters.
    db = sqlite3.connect("file:%s.db?mode=ro" % run, uri=True)
    if db.execute("SELECT 1 FROM sqlite_master WHERE name = 'capture_loss'").fetchone():
        drops = db.execute("SELECT COALESCE(sum(ring + connections + sockets + pcap), 0)"
                           " FROM capture_loss").fetchone()[0]
    else:
        drops = sum(int(n) for n in re.findall(r"dropped=(\d+)", err))
    db.close()
    # The libpcap path's debug lines name the device it opened.
    path = "libpcap" if 'capturing on "any"' in err else "kernel"
    # Connections the kernel programs saw during the run, on the whole machine: other work's
    # traffic costs the capture CPU too.
    m = re.search(r"summary: events=\d+ connections=(\d+)", err)
    seen = m.group(1) if m and path == "kernel" else "-"
print(workload, mode, round_, "%.3f" % received, "%.2f" % (float(after) - float(before)), drops,
      stored, sent, "%.0f" % cpu["host_total"], "%.0f" % cpu["remote_total"], path, seen)
PY
  rm -f "$run.db" "$run.db-wal" "$run.db-shm"
  tail -n 1 "$OUT/runs.txt"
}

echo "# workload mode round gbit_s capture_cpu_s drops stored_bytes iperf3_bytes client_cpu% server_cpu% path connections_seen" \
  >"$OUT/runs.txt"
# The machine's load before and after: other work on it moves the throughput figures.
echo "# load at start: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$OUT/runs.txt"
for round in $(seq "$REPEATS"); do
  for workload in $WORKLOADS; do
    for mode in $MODES; do measure "$workload" "$mode" "$round"; done
  done
done

echo "# load at end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$OUT/runs.txt"
python3 "$HERE/live_capture_table.py" "$OUT/runs.txt" "$RUN_SECONDS" | tee "$OUT/live.txt"
