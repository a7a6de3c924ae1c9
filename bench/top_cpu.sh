#!/usr/bin/env bash
# `vantrel top`'s own CPU while an unlimited iperf3 transfer (about 10 Gbit/s here) runs between
# two namespaces on a veth pair: top runs in the client namespace, in its plain mode (one block
# of lines a second) and, under tmux, in its full-screen mode; the run time of its threads over
# the transfer (/proc/PID/task/*/schedstat) over the transfer's wall time is its share of a
# core (target < 2%).
# The eBPF programs' time is spent in the senders' and receivers' own contexts, so the
# throughput is measured too, with and without top. Needs root, ip, iperf3 (tmux optional).
# Prints key=value lines and writes them to OUT when given.
#   bench/top_cpu.sh path/to/vantrel [OUT] [seconds=10]
HERE=$(cd "$(dirname "$0")" && pwd)
# The tests' helpers: WORK, PIDS, netns_up (192.0.2.1 in "$TAG-c", 192.0.2.2 in "$TAG-s").
source "$HERE/../tests/e2e/lib.sh" "${1:?usage: $0 path/to/vantrel [out] [seconds]}"
VANTREL=$(realpath "$VANTREL")
OUT_FILE=${2:-}
RUN=${3:-10}
[[ $(id -u) -eq 0 ]] || { echo "needs root" >&2; exit 77; }
TMUX_SOCKET="vtg-top-bench-$$"
cleanup() {
  tmux -L "$TMUX_SOCKET" kill-server 2>/dev/null || true
  live_cleanup
}
trap cleanup EXIT

netns_up "vtgb$$"
ip netns exec "$SERVER" iperf3 -s -p 5201 >/dev/null 2>&1 &
PIDS+=($!)
sleep 0.5

# transfer NAME: an iperf3 run of RUN seconds; prints its Gbit/s.
transfer() {
  ip netns exec "$CLIENT" iperf3 -c 192.0.2.2 -p 5201 -t "$RUN" -J >"$WORK/$1.json"
  python3 -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e9))' \
    "$WORK/$1.json"
}
# cpu_ns PID: the time the process's threads have run so far, in nanoseconds (schedstat: finer
# than the clock ticks of /proc/PID/stat, which a second of top's work does not fill).
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{ n += $1 } END { printf "%d", n }'; }

# measure MODE PID: runs a transfer while PID (a running top) is timed.
measure() {
  local mode=$1 pid=$2 t0 t1 c0 c1 gbit
  c0=$(cpu_ns "$pid")
  t0=$(date +%s.%N)
  gbit=$(transfer "$mode")
  t1=$(date +%s.%N)
  c1=$(cpu_ns "$pid")
  kill -0 "$pid"
  awk -v m="$mode" -v c=$((c1 - c0)) -v t0="$t0" -v t1="$t1" -v g="$gbit" 'BEGIN {
    printf "top_%s_cpu_s=%.4f\ntop_%s_wall_s=%.2f\ntop_%s_cpu_percent=%.3f\ntop_%s_gbit=%.2f\n",
      m, c / 1e9, m, t1 - t0, m, 100 * c / 1e9 / (t1 - t0), m, g }'
}

# settle PID: waits until PID (a top just started) runs its capture, then lets a short transfer
# go by, so that what a first sight of iperf3 costs once (its identity: /proc, the package
# lists) is not counted as the running cost; that is measured on its own (top_first_*).
settle() {
  sleep 2
  kill -0 "$1"
  local c0 c1
  c0=$(cpu_ns "$1")
  ip netns exec "$CLIENT" iperf3 -c 192.0.2.2 -p 5201 -t 2 >/dev/null
  c1=$(cpu_ns "$1")
  FIRST_CPU=$(awk -v c=$((c1 - c0)) 'BEGIN { printf "%.4f", c / 1e9 }')
}

{
  echo "top_seconds=$RUN"
  echo "top_none_gbit=$(transfer none)"

  ip netns exec "$CLIENT" "$VANTREL" top >"$WORK/plain.out" 2>"$WORK/plain.err" &
  PLAIN=$!
  PIDS+=($PLAIN)
  settle "$PLAIN"
  echo "top_first_plain_cpu_s=$FIRST_CPU"
  measure plain "$PLAIN"
  kill -TERM "$PLAIN"
  wait "$PLAIN" || true
  grep -q $'\tiperf3\t' "$WORK/plain.out" || { echo "top saw no iperf3" >&2; exit 1; }

  if command -v tmux >/dev/null; then
    tmux -L "$TMUX_SOCKET" -f /dev/null new-session -d -x 160 -y 50 \
      "ip netns exec $CLIENT $VANTREL top"
    sleep 0.5
    SCREEN=$(pgrep -P "$(tmux -L "$TMUX_SOCKET" display -p '#{pane_pid}')" || \
             tmux -L "$TMUX_SOCKET" display -p '#{pane_pid}')
    settle "$SCREEN"
    echo "top_first_screen_cpu_s=$FIRST_CPU"
    measure screen "$SCREEN"
  fi
} | tee "$WORK/top.txt"
if [[ -n "$OUT_FILE" ]]; then cp "$WORK/top.txt" "$OUT_FILE"; fi
