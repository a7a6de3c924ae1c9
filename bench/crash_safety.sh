#!/usr/bin/env bash
# Crash safety: `vantrel watch --interval 1s --keep-raw` and `vantrel capture --for 3s` (taking
# turns, both live captures as root in a private namespace with TLS traffic running) are killed
# with SIGKILL at a random moment 0.2-4 s after their start (every other capture at its one
# write, found by watching the write-ahead log), KILLS times, all on one database.
# After every kill the database must pass trust_check (integrity, foreign keys, no half-written
# batch, usage == the raw rows up to the rollup mark, row by row), and each run's own rows (the
# run has a host name of its own) must be one whole batch per ingest: a capture writes one
# batch, of exactly the "Captured N flow(s)" it printed when it was not killed first. At the
# end one `watch --once --keep-raw` rolls up the rest: usage totals == day rows' totals == every
# raw row.
# Then REPLAY_KILLS replays (`capture --pcap` of a recording whose flows end all through it, so
# that it stores batches on its store thread while it reads) are killed at a random moment
# (every other one 0-5 ms after one of its commits), each on a database of its own: every such
# database must pass trust_check and hold exactly the flows of the first K batches of the same
# replay run to its end (K from 0 to all), and after a replay of an empty file (which rolls up
# what the killed one left) usage totals == day rows' totals == every raw row.
#   sudo bench/crash_safety.sh path/to/vantrel
#   (environment: KILLS=50, REPLAY_KILLS=KILLS/2, SEED=random)
set -euo pipefail

VANTREL=$(realpath "${1:?usage: $0 path/to/vantrel}")
KILLS=${KILLS:-50}
REPLAY_KILLS=${REPLAY_KILLS:-$(((KILLS + 1) / 2))}
SEED=${SEED:-$((RANDOM * 32768 + RANDOM))}
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: needs root"
  exit 0
fi

TAG="vtcr$$"
source "$(dirname "$(realpath "$0")")/trust_lib.sh"
trap trust_cleanup EXIT
trust_netns_up
DB="$WORK/crash.db"
# An empty database, made by the replay of a capture file that holds no packets.
printf '\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x01\x00\x00\x00' \
  >"$WORK/no-packets.pcap"
"$VANTREL" --db "$DB" capture --pcap "$WORK/no-packets.pcap" >/dev/null
RANDOM=$((SEED % 32768))
echo "crash safety: $KILLS kills, seed $SEED, database $DB"

# Longest the whole run can take, for the traffic's own bound.
trust_traffic_start $((KILLS * 30 + 120))

FAILURES=0
PASSED=0
WATCH_RUNS=0
CAPTURE_RUNS=0
CAPTURES_DONE=0
EXITED_EARLY=0
KILLED_AFTER_WRITE=0
fail() { echo "FAIL (kill $k, $mode): $*" >&2; FAILURES=$((FAILURES + 1)); }
# kill_run PID COMMAND...: runs COMMAND (it returns at the moment to kill), then kills PID with
# SIGKILL and waits for it; sets rc to its exit status and ms to the milliseconds since $started.
# The shell's own "Killed" notice is not wanted: its error output goes nowhere meanwhile.
kill_run() {
  local pid=$1
  shift
  {
    "$@"
    kill -KILL "$pid" || true
    set +e
    wait "$pid"
    rc=$?
    set -e
  } 2>/dev/null
  ms=$((($(date +%s%N) - started) / 1000000))
}

# Every other capture is killed at its write: its one batch and rollup take the last few
# milliseconds of its run, so this watcher kills it 0-5 ms after the write-ahead log first
# changes (the batch's commit), and at 3.99 s at the latest. The replays below use it too.
#   kill_at_write.py PID WAL-PATH START-NS FROM-MS UNTIL-MS [BASE-MS]: kills PID 0-5 ms after
#   the write-ahead log is first seen, from FROM-MS after the start on, to differ from what it
#   was BASE-MS after the start (default FROM-MS), or at UNTIL-MS.
cat >"$WORK/kill_at_write.py" <<'PY'
import os, random, signal, sys, time
pid, wal, start = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
since, until = start + int(sys.argv[4]) * 1_000_000, start + int(sys.argv[5]) * 1_000_000
base = start + int(sys.argv[6]) * 1_000_000 if len(sys.argv) > 6 else since
def state():
    try:
        st = os.stat(wal)
        return (st.st_size, st.st_mtime_ns)
    except FileNotFoundError:
        return (0, 0)
time.sleep(max(0, base - time.time_ns()) / 1e9)
before = state()
time.sleep(max(0, since - time.time_ns()) / 1e9)
while time.time_ns() < until:
    now = state()
    if now != before and now[0] > 0:
        time.sleep(random.uniform(0, 0.005))
        break
try:
    os.kill(pid, signal.SIGKILL)
except ProcessLookupError:
    pass
PY

for k in $(seq "$KILLS"); do
  host="crash-$k"
  if ((k % 2)); then
    mode=watch
    WATCH_RUNS=$((WATCH_RUNS + 1))
    "${IN_CLIENT[@]}" "$host" "$VANTREL" --db "$DB" watch --interval 1s --keep-raw \
      >"$WORK/run.out" 2>"$WORK/run.err" &
  else
    mode=capture
    CAPTURE_RUNS=$((CAPTURE_RUNS + 1))
    "${IN_CLIENT[@]}" "$host" "$VANTREL" --db "$DB" capture --for 3s \
      >"$WORK/run.out" 2>"$WORK/run.err" &
  fi
  pid=$!
  started=$(date +%s%N)
  if [[ $mode == capture ]] && ((k % 4 == 0)); then
    kill_run "$pid" python3 "$WORK/kill_at_write.py" "$pid" "$DB-wal" "$started" 2000 3990 0
  else
    ms=$((200 + RANDOM % 3801))
    kill_run "$pid" sleep "$((ms / 1000)).$(printf '%03d' $((ms % 1000)))"
  fi
  killed=$((rc == 137))  # else it had ended before the kill
  if pgrep -f -- "--db $DB" >/dev/null; then
    fail "a vantrel process of this database still runs: $(pgrep -af -- "--db $DB")"
    exit 1
  fi

  if ! ((killed)); then
    EXITED_EARLY=$((EXITED_EARLY + 1))
    if [[ $mode == watch || $rc -ne 0 ]]; then
      fail "exited by itself with status $rc after ${ms} ms: $(cat "$WORK/run.err")"
    fi
  fi
  if grep -Eiq 'locked|busy|tick error|corrupt|malformed' "$WORK/run.err"; then
    fail "error output: $(cat "$WORK/run.err")"
  fi

  if ! trust_check "$DB" >"$WORK/check.txt"; then
    fail "database check: $(grep '^FAIL' "$WORK/check.txt" | tr '\n' ';')"
  else
    PASSED=$((PASSED + 1))
  fi

  # This run's rows: whole batches only; a capture writes at most one.
  read -r rows batches gaps < <(trust_sql "$DB" "
    SELECT count(*), count(DISTINCT observed_at),
           (SELECT count(*) FROM (SELECT 1 FROM flow_observation WHERE collector_host = '$host'
              GROUP BY observed_at HAVING max(flow_id) - min(flow_id) + 1 != count(*)))
    FROM flow_observation WHERE collector_host = '$host'" | tr '|' ' ')
  ((gaps == 0)) || fail "$gaps of its $batches batches are not one run of flow ids"
  if [[ $mode == capture ]]; then
    ((batches <= 1)) || fail "a capture wrote $batches batches"
    ((killed && rows > 0)) && KILLED_AFTER_WRITE=$((KILLED_AFTER_WRITE + 1))
    if ! ((killed)); then
      CAPTURES_DONE=$((CAPTURES_DONE + 1))
      said=$(sed -n 's/^Captured \([0-9]*\) flow(s).*/\1/p' "$WORK/run.out")
      [[ $said == "$rows" ]] || fail "printed \"Captured $said flow(s)\" but its batch has $rows rows"
    fi
  fi
  printf 'kill %2d %-7s after %4d ms: %s, %d rows in %d batch(es)\n' "$k" "$mode" "$ms" \
    "$( ((killed)) && echo killed || echo "exited $rc")" "$rows" "$batches"
done

trust_traffic_stop

# One last cycle rolls up whatever the killed runs had committed but not rolled up.
if ! "${IN_CLIENT[@]}" crash-final "$VANTREL" --db "$DB" watch --once --keep-raw \
  >"$WORK/final.out" 2>"$WORK/final.err"; then
  FAILURES=$((FAILURES + 1))
  echo "FAIL final watch --once: $(cat "$WORK/final.err")" >&2
fi
if ! trust_check "$DB" >"$WORK/check.txt"; then
  FAILURES=$((FAILURES + 1))
  echo "FAIL final check: $(grep '^FAIL' "$WORK/check.txt" | tr '\n' ';')" >&2
fi
read -r raw usage daily mark newest batches < <(trust_sql "$DB" "
  SELECT (SELECT count(*) FROM flow_observation),
         (SELECT COALESCE(sum(observation_count), 0) FROM app_endpoint_usage),
         (SELECT COALESCE(sum(observation_count), 0) FROM app_endpoint_daily),
         (SELECT value FROM meta WHERE key = 'rollup_flow_id'),
         (SELECT COALESCE(max(flow_id), 0) FROM flow_observation),
         (SELECT count(DISTINCT observed_at) FROM flow_observation)" | tr '|' ' ')
if [[ $raw != "$usage" || $daily != "$usage" || $mark != "$newest" ]]; then
  FAILURES=$((FAILURES + 1))
  echo "FAIL at the end: usage total $usage, day rows' total $daily, raw rows $raw, rollup mark" \
    "$mark, newest flow $newest" >&2
fi
((raw > 0)) || { FAILURES=$((FAILURES + 1)); echo "FAIL: no flow was ever committed" >&2; }

# ---- Overlapped replays ----------------------------------------------------------------------
# Every packet of the recording is a flow of its own (to one of 401 addresses; a process and
# address pair comes back every 200 s), 1 ms apart: its flows go idle and leave the flow table
# all through the replay, so the batches are stored while it reads.
python3 "$(dirname "$(realpath "$0")")/make_pktap_pcap.py" "$WORK/replay.pcap" 60000 --changing \
  --destinations 401
# The batches of the whole replay (the same every time: the recording decides them), with the
# flows the first K of them hold, K = 0 ... all.
started=$(date +%s%N)
VANTREL_DEBUG=1 "$VANTREL" --db "$WORK/reference.db" capture --pcap "$WORK/replay.pcap" \
  >"$WORK/reference.out" 2>"$WORK/reference.err"
REPLAY_MS=$((($(date +%s%N) - started) / 1000000))
mapfile -t PREFIXES < <(sed -n 's/.*stored batch [0-9]*: \([0-9]*\) flow(s).*/\1/p' \
  "$WORK/reference.err" | awk 'BEGIN {print 0} {n += $1; print n}')
said=$(sed -n 's/^Captured \([0-9]*\) flow(s).*/\1/p' "$WORK/reference.out")
if ((${#PREFIXES[@]} < 4)) || [[ ${PREFIXES[-1]} != "$said" ]]; then
  FAILURES=$((FAILURES + 1))
  echo "FAIL replay reference: ${#PREFIXES[@]} batch boundaries, the last ${PREFIXES[-1]}," \
    "printed \"Captured $said flow(s)\"" >&2
fi
echo "replays: $REPLAY_KILLS kills of a ${REPLAY_MS} ms replay of $said flows in" \
  "$((${#PREFIXES[@]} - 1)) batches"
REPLAYS_KILLED=0
REPLAYS_PARTIAL=0
for k in $(seq "$REPLAY_KILLS"); do
  mode=replay
  host="replay-$k"
  db="$WORK/replay-$k.db"
  "${IN_CLIENT[@]}" "$host" "$VANTREL" --db "$db" capture --pcap "$WORK/replay.pcap" \
    >"$WORK/run.out" 2>"$WORK/run.err" &
  pid=$!
  started=$(date +%s%N)
  # Within the first three quarters of the replay: the last quarter prints the inventory.
  at=$((100 + RANDOM % (REPLAY_MS > 400 ? REPLAY_MS * 3 / 4 - 100 : 200)))
  if ((k % 2 == 0)); then
    # At the first commit (of a batch or of its rollup) after the moment drawn.
    kill_run "$pid" python3 "$WORK/kill_at_write.py" "$pid" "$db-wal" "$started" "$at" 10000
  else
    kill_run "$pid" sleep "$((at / 1000)).$(printf '%03d' $((at % 1000)))"
  fi
  killed=$((rc == 137))
  ((killed)) && REPLAYS_KILLED=$((REPLAYS_KILLED + 1))
  if ! ((killed)) && ((rc != 0)); then
    fail "exited by itself with status $rc: $(cat "$WORK/run.err")"
  fi
  if [[ -e $db ]]; then
    trust_check "$db" >"$WORK/check.txt" ||
      fail "database check: $(grep '^FAIL' "$WORK/check.txt" | tr '\n' ';')"
    rows=$(trust_sql "$db" "SELECT count(*) FROM flow_observation WHERE collector_host = '$host'")
  else
    rows=0  # killed before the database was made
  fi
  whole=-1
  for i in "${!PREFIXES[@]}"; do
    [[ ${PREFIXES[$i]} == "$rows" ]] && whole=$i
  done
  ((whole >= 0)) || fail "$rows flows stored: not the first K of the replay's batches" \
    "(${PREFIXES[*]})"
  ((whole > 0 && whole < ${#PREFIXES[@]} - 1)) && REPLAYS_PARTIAL=$((REPLAYS_PARTIAL + 1))
  # What the killed replay committed but did not roll up, the next replay rolls up.
  if [[ -e $db ]]; then
    "$VANTREL" --db "$db" capture --pcap "$WORK/no-packets.pcap" >/dev/null 2>"$WORK/run.err" ||
      fail "replay of no packets after the kill: $(cat "$WORK/run.err")"
    read -r r_raw r_usage r_daily < <(trust_sql "$db" "
      SELECT (SELECT COALESCE(sum(connections), 0) FROM flow_observation),
             (SELECT COALESCE(sum(observation_count), 0) FROM app_endpoint_usage),
             (SELECT COALESCE(sum(observation_count), 0) FROM app_endpoint_daily)" | tr '|' ' ')
    [[ $r_raw == "$r_usage" && $r_daily == "$r_usage" ]] ||
      fail "after the rollup: usage total $r_usage, day rows' total $r_daily, raw rows' $r_raw"
    rm -f "$db" "$db-wal" "$db-shm"
  fi
  printf 'replay %2d after %4d ms: %s, %d flows, %d of %d batches\n' "$k" "$ms" \
    "$( ((killed)) && echo killed || echo "exited $rc")" \
    "$rows" "$whole" $((${#PREFIXES[@]} - 1))
done

echo "crash safety: $KILLS kills ($WATCH_RUNS watch, $CAPTURE_RUNS capture; $EXITED_EARLY ended" \
  "before their kill, $CAPTURES_DONE of them captures; $KILLED_AFTER_WRITE captures killed after" \
  "their write), checks passed $PASSED/$KILLS," \
  "$raw raw rows in $batches batches at the end == usage total $usage, $FETCHES fetches;" \
  "$REPLAY_KILLS replays, $REPLAYS_KILLED killed, $REPLAYS_PARTIAL with some batches but not all; seed $SEED"
if ((FAILURES > 0)); then
  echo "$FAILURES failure(s)" >&2
  exit 1
fi
echo "ok"
