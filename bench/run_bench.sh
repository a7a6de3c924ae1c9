#!/usr/bin/env bash
# The cost of `vantrel run -- COMMAND` over the bare COMMAND, measured in the same run in a private
# network (a client and a server namespace joined by a veth pair, 192.0.2.0/24): a short command
# (curl of one page over HTTPS, RUNS times each, alternating, medians) and a long one (curl of a
# file of RATE * SECONDS_LONG bytes over HTTP, the server's side of the link shaped to RATE bytes a
# second by a token bucket (tc tbf), once each). Wall time, and CPU time (user + system) of the whole process tree: for `run` that
# is vantrel's own (capture thread, cgroup, database batch, printed run) plus COMMAND's.
# Ends with key=value lines.
# usage: bench/run_bench.sh BUILD_DIR   (a Release build; as root; needs ip, tc, openssl, curl, python3)
set -euo pipefail
BUILD=${1:?usage: $0 build-dir}
RUNS=${RUNS:-15}
SECONDS_LONG=${SECONDS_LONG:-30}
RATE=${RATE:-1000000}
VANTREL=$BUILD/vantrel
[[ $(id -u) -eq 0 ]] || { echo "needs root" >&2; exit 1; }
source "$(dirname "$0")/../tests/e2e/lib.sh" "$VANTREL"

trap live_cleanup EXIT

netns_up "vtbench$$"
# The long download's pace: the kernel's token bucket on the server's end, about RATE bytes/s.
ip netns exec "$SERVER" tc qdisc add dev "vtbench$$b" root tbf rate "$((RATE * 8))bit" \
  burst 64kb latency 200ms
test_certificate "$WORK"
ip netns exec "$SERVER" openssl s_server -quiet -www -accept 443 \
  -cert "$WORK/cert.pem" -key "$WORK/key.pem" >/dev/null 2>&1 &
PIDS+=($!)
mkdir -p "$WORK/www"
head -c $((RATE * SECONDS_LONG)) /dev/zero >"$WORK/www/big"
ip netns exec "$SERVER" python3 -m http.server 8080 --bind 192.0.2.2 --directory "$WORK/www" \
  >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do
  ip netns exec "$CLIENT" bash -c '(exec 3<>/dev/tcp/192.0.2.2/443) 2>/dev/null &&
    (exec 3<>/dev/tcp/192.0.2.2/8080) 2>/dev/null' && break
  sleep 0.1
done

SHORT=(curl -sS --max-time 10 --cacert "$WORK/cert.pem" --resolve page.vantrel.test:443:192.0.2.2
  -o /dev/null https://page.vantrel.test/)
LONG=(curl -sS -o /dev/null http://192.0.2.2:8080/big)

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
TIMEFORMAT='%R %U %S'
# measure CMD...: "wall_ms cpu_ms" of CMD in the client namespace.
measure() {
  local took
  took=$({ time ip netns exec "$CLIENT" "$@" >/dev/null 2>"$WORK/measure.err"; } 2>&1) || {
    echo "failed: $* ($(cat "$WORK/measure.err"))" >&2
    exit 1
  }
  awk '{printf "%d %d\n", $1 * 1000, ($2 + $3) * 1000}' <<<"$took"
}

bare_wall=() bare_cpu=() run_wall=() run_cpu=()
measure "${SHORT[@]}" >/dev/null  # warm up both
measure "$VANTREL" --db "$WORK/db" run -- "${SHORT[@]}" >/dev/null
for ((i = 0; i < RUNS; i++)); do
  read -r w c < <(measure "${SHORT[@]}")
  bare_wall+=("$w") bare_cpu+=("$c")
  read -r w c < <(measure "$VANTREL" --db "$WORK/db" run -- "${SHORT[@]}")
  run_wall+=("$w") run_cpu+=("$c")
done
sbw=$(printf '%s\n' "${bare_wall[@]}" | median)
sbc=$(printf '%s\n' "${bare_cpu[@]}" | median)
srw=$(printf '%s\n' "${run_wall[@]}" | median)
src=$(printf '%s\n' "${run_cpu[@]}" | median)

read -r lbw lbc < <(measure "${LONG[@]}")
read -r lrw lrc < <(measure "$VANTREL" --db "$WORK/db" run -- "${LONG[@]}")
flows=$(ip netns exec "$CLIENT" "$VANTREL" --db "$WORK/db" report --run last | grep -c "192.0.2.2" || true)

printf '%-34s %10s %10s\n' "" "wall ms" "cpu ms"
printf '%-34s %10s %10s\n' "short: curl one page (median of $RUNS)" "" ""
printf '%-34s %10d %10d\n' "  bare" "$sbw" "$sbc" "  vantrel run" "$srw" "$src"
printf '%-34s %10s %10s\n' "long: ${SECONDS_LONG}s download at ${RATE} B/s" "" ""
printf '%-34s %10d %10d\n' "  bare" "$lbw" "$lbc" "  vantrel run" "$lrw" "$lrc"
echo "short_bare_wall_ms=$sbw"
echo "short_bare_cpu_ms=$sbc"
echo "short_run_wall_ms=$srw"
echo "short_run_cpu_ms=$src"
echo "long_bare_wall_ms=$lbw"
echo "long_bare_cpu_ms=$lbc"
echo "long_run_wall_ms=$lrw"
echo "long_run_cpu_ms=$lrc"
echo "long_run_destinations=$flows"
