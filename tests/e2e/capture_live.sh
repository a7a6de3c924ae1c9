#!/usr/bin/env bash
# Live capture on Linux: curl fetches https names from a TLS server in a private network
# namespace, resolving them through a DNS server there. The capture (capture_probe, in the
# client's namespace) must attribute the flows to curl's PID and name with the ClientHello's
# server name, and deliver the DNS answers. Also measures attribution over RUNS short curls.
# Needs root, ip, openssl, curl, python3. Addresses 192.0.2.0/24 only; everything is removed
# on exit.
source "$(dirname "$0")/lib.sh"

PROBE=${1:?usage: $0 path/to/capture_probe}
RUNS=${RUNS:-200}
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: needs root"
  exit 0
fi

TAG="vtcap$$"
trap live_cleanup EXIT

netns_up "$TAG"

test_certificate "$WORK"

ip netns exec "$SERVER" openssl s_server -quiet -www -accept 443 \
  -cert "$WORK/cert.pem" -key "$WORK/key.pem" >/dev/null 2>&1 &
PIDS+=($!)

# A DNS server that answers every A question with 192.0.2.2 and every other with no records.
write_dns_server "$WORK/dns.py" 192.0.2.2 192.0.2.2
ip netns exec "$SERVER" python3 "$WORK/dns.py" &
PIDS+=($!)
echo "nameserver 192.0.2.2" >"$WORK/resolv.conf"

# Runs in the client namespace, in a mount namespace of its own whose /etc/resolv.conf names
# the DNS server above: the capture, then curl.
cat >"$WORK/client.sh" <<'SH'
set -euo pipefail
WORK=$1; PROBE=$2; RUNS=$3
mount --bind "$WORK/resolv.conf" /etc/resolv.conf
VANTREL_DEBUG=1 "$PROBE" >"$WORK/capture.out" 2>"$WORK/capture.err" &
probe=$!
for _ in $(seq 100); do
  grep -q "capturing on" "$WORK/capture.err" 2>/dev/null && break
  sleep 0.1
done
# Both servers answer before the first fetch.
for _ in $(seq 50); do
  (exec 3<>/dev/tcp/192.0.2.2/443) 2>/dev/null && getent ahostsv4 ready.vantrel.test >/dev/null &&
    break
  sleep 0.1
done
# fetch NAME [CURL-ARGS...]
fetch() {
  local name=$1
  shift
  curl -sS --max-time 10 --cacert "$WORK/cert.pem" -o /dev/null "$@" "https://$name.vantrel.test/" &
  local pid=$!
  echo "$name $pid" >>"$WORK/curls"
  wait "$pid" || echo "curl $name failed" >&2
}
fetch shop
for i in $(seq "$RUNS"); do fetch "n$i"; done
sleep 1
kill -TERM "$probe"
wait "$probe"
SH
ip netns exec "$CLIENT" unshare -m --propagation private \
  bash "$WORK/client.sh" "$WORK" "$PROBE" "$RUNS"

FAIL=0
fail() { echo "FAIL: $*" >&2; FAIL=1; }

# Which capture ran: libpcap only when asked for (or where the kernel programs cannot load,
# which this machine is not), said in one line.
fallback=$(grep -c "kernel capture unavailable" "$WORK/capture.err" || true)
if [[ ${VANTREL_CAPTURE:-} == pcap ]]; then
  grep -qxF "vantrel: kernel capture unavailable (switched off by VANTREL_CAPTURE=pcap): capturing with libpcap" \
    "$WORK/capture.err" || fail "no line saying the capture fell back to libpcap"
  [[ $fallback -eq 1 ]] || fail "the fallback said $fallback times"
else
  [[ $fallback -eq 0 ]] || fail "the kernel capture was not used: $(grep "kernel capture" "$WORK/capture.err")"
fi

shop_pid=$(awk '$1 == "shop" {print $2}' "$WORK/curls")
grep -q "^dns	shop.vantrel.test	192.0.2.2	" "$WORK/capture.out" ||
  fail "no DNS answer for shop.vantrel.test"
grep -qP "^flow\t$shop_pid\tcurl\t192\.0\.2\.2\t443\ttcp\tshop\.vantrel\.test\tdirect_sni\toutbound\t[1-9][0-9]*\t[1-9][0-9]*$" \
  "$WORK/capture.out" || fail "no direct_sni flow to shop.vantrel.test under curl's PID $shop_pid"

# Attribution: a run counts when a flow of its own PID, named "curl", carries its name.
read -r right unattributed < <(awk -F'\t' '
  NR == FNR { pid[$1 ".vantrel.test"] = $2; next }
  $1 == "flow" && $4 == "192.0.2.2" && $5 == "443" {
    if (($7 in pid) && $2 == pid[$7] && $3 == "curl") right[$7] = 1; else other++
  }
  END { n = 0; for (k in right) if (k != "shop.vantrel.test") n++; print n, other + 0 }' \
  <(tr ' ' '\t' <"$WORK/curls") "$WORK/capture.out")
# The runs that missed, with what the capture made of them.
awk -F'\t' 'NR == FNR { pid[$1 ".vantrel.test"] = $2; next }
  $1 == "flow" && $4 == "192.0.2.2" && $5 == "443" && ($7 in pid) && $2 == pid[$7] && $3 == "curl" { ok[$7] = 1 }
  END { for (k in pid) if (!(k in ok) && k != "shop.vantrel.test") print "  missed: " k " (pid " pid[k] ")" }' \
  <(tr ' ' '\t' <"$WORK/curls") "$WORK/capture.out" | head -5
grep -P "^flow\t[0-9]+\t[^\t]*\t192\.0\.2\.2\t443\t" "$WORK/capture.out" |
  awk -F'\t' '$3 != "curl"' | head -5 | sed 's/^/  other: /'
echo "attribution: $right of $RUNS curl runs have their flow under the right PID and name" \
  "($unattributed other flows to the server)"
# Owners are recorded by the kernel as sockets are made, so a curl that has exited before its
# packets are read keeps its PID and name; the floor holds in sanitizer builds too.
FLOOR=${ATTRIBUTION_FLOOR:-95}
(( right * 100 >= RUNS * FLOOR )) || fail "attribution below $FLOOR%"
grep "\[capture\]" "$WORK/capture.err" | sed 's/^/  /'
if [[ $FAIL -ne 0 ]]; then
  echo "--- capture output (first lines)"; head -20 "$WORK/capture.out"
  exit 1
fi
echo "ok"
