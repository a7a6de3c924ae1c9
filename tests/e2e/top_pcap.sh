#!/usr/bin/env bash
# `vantrel top` through libpcap (VANTREL_CAPTURE=pcap), as where the kernel programs cannot
# load and as on macOS, where the packet loop keeps the live counts: its plain lines for an
# iperf3 transfer at 40 Mbit/s carry the transfer's rate within 10%, under iperf3 and its
# server's address; an HTTP download shows under curl and its Host's name; stderr says once
# which capture runs. top runs in the client namespace of the test's own, so that it sees no
# other test's packets. Needs root, ip, iperf3, curl, python3, ss. Addresses 192.0.2.0/24 only;
# everything is removed on exit.
source "$(dirname "$0")/lib.sh"

needs_root ip iperf3 curl python3 ss
trap live_cleanup EXIT

netns_up "vtg2p$$"
ip netns exec "$SERVER" iperf3 -s -p 5201 >"$WORK/iperf3-server.out" 2>&1 &
PIDS+=($!)
# A download the server paces at 500 kB/s (50 kB every 0.1 s) for 8 seconds.
paced_http 50000 80
for _ in $(seq 50); do
  ip netns exec "$SERVER" ss -Hltn 'sport = :8080' | grep -q . && break
  sleep 0.1
done

VANTREL_CAPTURE=pcap ip netns exec "$CLIENT" "$VANTREL" top >"$WORK/plain.out" 2>"$WORK/plain.err" &
TOP=$!
PIDS+=($TOP)
for _ in $(seq 100); do
  [[ -s "$WORK/plain.out" ]] && break
  sleep 0.1
done
ip netns exec "$CLIENT" iperf3 -c 192.0.2.2 -p 5201 -b 40M -t 10 >"$WORK/iperf3.out" 2>&1 &
IPERF=$!
PIDS+=($IPERF)
sleep 1
ip netns exec "$CLIENT" curl -s -o /dev/null --resolve files.example:8080:192.0.2.2 \
  http://files.example:8080/paced &
PIDS+=($!)
wait "$IPERF" || true
sleep 1
kill -TERM "$TOP"
wait "$TOP" || true

check "the head line" $'time\tapplication\tout_bytes_per_s\tin_bytes_per_s\tconnections\tbusiest' \
  "$(head -1 "$WORK/plain.out")"
check "stderr: which capture runs" \
  "vantrel: kernel capture unavailable (switched off by VANTREL_CAPTURE=pcap): capturing with libpcap" \
  "$(cat "$WORK/plain.err")"
# The seconds of the full transfer (not its first or last).
check "iperf3's rates are 40 Mbit/s within 10%" "" \
  "$(awk -F'\t' '$2 == "iperf3" && $6 == "192.0.2.2" && $3 > 0 { n++; r[n] = $3 }
     END { for (i = 3; i <= n - 2; i++) if (r[i] < 4500000 || r[i] > 5500000) print "second " i ": " r[i];
           if (n < 7) print "only " n " lines" }' "$WORK/plain.out")"
check "the download is named by its Host" "files.example" \
  "$(awk -F'\t' '$2 == "curl" && $4 > 100000 { print $6 }' "$WORK/plain.out" | sort -u)"
if [[ $FAILURES -gt 0 ]]; then cat "$WORK/plain.out" >&2; fi

finish
