#!/usr/bin/env bash
# A fuzzing campaign: every libFuzzer target (built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) runs for SECONDS over its corpus, JOBS targets at a time. New
# inputs collect in build-fuzz/corpus/NAME; at the end each target's inputs are merged (kept
# only when they add coverage) into fuzz/corpus/NAME. Prints one summary line per target and
# fails when any target found a crash, leak or undefined behaviour (its reproducer stays in
# build-fuzz/NAME-crash-*).
#   fuzz/campaign.sh [SECONDS] [TARGET...]     (default 1800 s, every target; JOBS=2)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-1800}
shift || true
TARGETS=("$@")
if [[ ${#TARGETS[@]} -eq 0 ]]; then
  TARGETS=(fuzz_sni fuzz_quic fuzz_http fuzz_pktap fuzz_dns fuzz_reassembly fuzz_pcapng)
fi
JOBS=${JOBS:-2}
B=${FUZZ_BUILD:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTREL_TESTS=OFF -DVANTREL_FUZZ=ON >/dev/null
cmake --build "$B" >/dev/null

run() {
  local t=$1
  mkdir -p "$B/corpus/$t"
  local rc=0
  nice -n 10 "$B/fuzz/$t" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
    -artifact_prefix="$B/$t-" "$B/corpus/$t" "fuzz/corpus/$t" >"$B/$t.campaign.log" 2>&1 || rc=$?
  echo "$rc" >"$B/$t.campaign.rc"
}

running=0
for t in "${TARGETS[@]}"; do
  run "$t" &
  running=$((running + 1))
  if (( running >= JOBS )); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
for t in "${TARGETS[@]}"; do
  rc=$(cat "$B/$t.campaign.rc")
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$B/$t.campaign.log" | grep -o '[0-9]*$' || echo "?")
  secs=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$B/$t.campaign.log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -o 'cov: [0-9]*' "$B/$t.campaign.log" | tail -1 | grep -o '[0-9]*' || echo "?")
  if [[ $rc -ne 0 ]]; then
    echo "$t: FINDING (exit $rc), see $B/$t.campaign.log"
    status=1
    continue
  fi
  before=$(ls "fuzz/corpus/$t" | wc -l)
  "$B/fuzz/$t" -merge=1 "fuzz/corpus/$t" "$B/corpus/$t" >"$B/$t.merge.log" 2>&1
  after=$(ls "fuzz/corpus/$t" | wc -l)
  echo "$t: ${SECONDS_EACH}s, $runs runs ($secs/s), coverage $cov edges, no finding; corpus $before -> $after inputs"
done
exit $status
