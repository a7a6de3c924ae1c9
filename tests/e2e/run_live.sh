#!/usr/bin/env bash
# `vantrel run` against real clients in a private network: curl, dig and headless Chromium
# (TCP and QUIC) under run, each name under its process; a daemon child that connects after its
# parent has exited; another process's traffic during a run kept out of it; an allowlist written
# by one run and checked by a second that contacts one more name; the command's exit status
# and a Ctrl-C passed through; refusals before the command starts.
# Needs root, ip, openssl, curl, dig, python3 (chromium optional). Addresses 192.0.2.0/24 only,
# in namespaces of its own; everything is removed on exit.
source "$(dirname "$0")/lib.sh"

needs_root ip openssl curl dig python3 setpriv unshare

trap live_cleanup EXIT

# 192.0.2.2 serves TLS on 443 (and reads QUIC on UDP 443); 192.0.2.3 answers DNS, every name
# with 192.0.2.2. The DNS server has an address of its own; its flows carry the names asked.
netns_up "vtrun$$" 192.0.2.3
tls_server
write_dns_server "$WORK/dns.py" 192.0.2.3 192.0.2.2
ip netns exec "$SERVER" python3 "$WORK/dns.py" &
PIDS+=($!)
udp_sink "$SERVER"
echo "nameserver 192.0.2.3" >"$WORK/resolv.conf"
DB="$WORK/runs.db"

# in_client CMD...: CMD in the client namespace, with the test's resolver.
in_client() {
  ip netns exec "$CLIENT" sh -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' \
    "$WORK/resolv.conf" "$@"
}
for _ in $(seq 50); do
  in_client sh -c '(exec 3<>/dev/tcp/192.0.2.2/443) 2>/dev/null && getent ahostsv4 ready.vantrel.test >/dev/null' && break
  sleep 0.1
done
# vrun ARGS...: vantrel run in the client namespace; OUT, ERR and RC as lib.sh's run keeps them.
vrun() {
  set +e
  in_client "$VANTREL" --db "$DB" run "$@" >"$WORK/out" 2>"$WORK/err"
  RC=$?
  set -e
  OUT=$(cat "$WORK/out")
  ERR=$(cat "$WORK/err")
}
CURL=(curl -sS --max-time 10 --cacert "$WORK/cert.pem" -o /dev/null)
# lookups PROCESS: the names the printed run shows PROCESS looked up, as "name ip".
lookups() {
  awk -v p="$1" '/^[^ ]/ { cur = $1; next } cur == p && $1 == "looked" { print $3, $5 }' <<<"$OUT" | sort
}
# rows PROCESS: the destinations of the printed run under PROCESS, as "name ip port proto label".
rows() {
  awk -v p="$1" '/^[^ ]/ { cur = $1; next } cur == p && $1 != "DOMAIN" && $1 != "looked" && NF >= 5 { print $1, $2, $3, $4, $5 }' \
    <<<"$OUT" | sort
}

# ---- curl and dig: every name under its process --------------------------------------------
vrun -- "${CURL[@]}" https://one.vantrel.test/ https://two.vantrel.test/
check "curl: exit status" 0 "$RC"
check "curl: names under curl" "one.vantrel.test 192.0.2.2 443 tcp direct_sni
two.vantrel.test 192.0.2.2 443 tcp direct_sni" "$(rows curl | grep 443)"
check "curl: its DNS queries, by the names they asked" "one.vantrel.test 192.0.2.3 53 udp dns_query
two.vantrel.test 192.0.2.3 53 udp dns_query" "$(rows curl | grep ' 53 ' | sort -u)"
check "curl: the names it looked up" "one.vantrel.test 192.0.2.2
two.vantrel.test 192.0.2.2" "$(lookups curl)"

vrun -- dig +tries=1 +time=3 @192.0.2.3 asked.vantrel.test
check "dig: exit status" 0 "$RC"
check "dig: its query under dig, by the name it asked" "asked.vantrel.test 192.0.2.3 53 udp dns_query" "$(rows dig)"
check "dig: the name it looked up" "asked.vantrel.test 192.0.2.2" "$(lookups dig)"

# ---- headless Chromium, over TCP and (forced) over QUIC --------------------------------------
# rows_of PREFIX: the destinations of the printed run under every process whose name starts so.
rows_of() {
  awk -v p="$1" '/^[^ ]/ { cur = $1; next } index(cur, p) == 1 && $1 != "DOMAIN" && $1 != "looked" && NF >= 5 { print $1, $2, $3, $4, $5 }' \
    <<<"$OUT" | sort -u
}
if command -v chromium >/dev/null; then
  chrome_run() {
    local name=$1
    shift
    vrun -- timeout 30 chromium --headless --no-sandbox --disable-gpu --no-first-run \
      --disable-background-networking --disable-component-update --disable-sync \
      --user-data-dir="$WORK/profile-$name" --ignore-certificate-errors \
      --host-resolver-rules="MAP $name 192.0.2.2" "$@"
  }
  chrome_run tcp.vantrel.test --disable-quic --dump-dom https://tcp.vantrel.test/
  check "chromium tcp: the name under chromium" "tcp.vantrel.test 192.0.2.2 443 tcp direct_sni" \
    "$(rows_of chrom | grep vantrel.test)"
  # Nobody answers QUIC: the browser gives up after its time-out; its Initials carry the name.
  chrome_run quic.vantrel.test --enable-quic --origin-to-force-quic-on=quic.vantrel.test:443 \
    --timeout=8000 --dump-dom https://quic.vantrel.test/
  check "chromium quic: the name under chromium" "quic.vantrel.test 192.0.2.2 443 udp direct_sni" \
    "$(rows_of chrom | grep vantrel.test | grep udp)"
else
  echo "chromium missing: its cases skipped"
fi

# ---- a daemon child that connects after its parent has exited ------------------------------
vrun -- sh -c "setsid sh -c 'sleep 2; ${CURL[*]} https://late.vantrel.test/' </dev/null >/dev/null 2>&1 & exit 0"
check "daemon: exit status of the parent" 0 "$RC"
# The child left behind is one shell, or two processes once that shell has started its sleep.
check "daemon: run waited for the child" "1" "$(grep -cE "waiting for the [12] process" <<<"$ERR")"
check "daemon: its destination is in the run" "late.vantrel.test 192.0.2.2 443 tcp direct_sni" \
  "$(rows curl | grep 443)"

# ---- another process's traffic during a run stays out of it -------------------------------
in_client sh -c "for i in \$(seq 15); do ${CURL[*]} https://outside\$i.vantrel.test/; sleep 0.2; done" &
OUTSIDE=$!
PIDS+=($OUTSIDE)
sleep 0.5
vrun -- sh -c "sleep 1; ${CURL[*]} https://inside.vantrel.test/; sleep 1"
wait "$OUTSIDE"
check "outside: the run's own name" "inside.vantrel.test 192.0.2.2 443 tcp direct_sni" \
  "$(rows curl | grep 443)"
check "outside: no other process's name" "0" "$(grep -c outside <<<"$OUT" || true)"

# ---- report --run, report --runs -----------------------------------------------------------
run report --db "$DB" --run last
check "report --run last: the last run's name" "1" "$(grep -c "^  inside.vantrel.test .* 443 " <<<"$OUT")"
check "report --run last: the DNS query that asked for it" "1" \
  "$(grep -c "^  inside.vantrel.test .* 53 .* dns_query " <<<"$OUT")"
run report --db "$DB" --runs
RUNS_SO_FAR=$(( $(command -v chromium >/dev/null && echo 6 || echo 4) ))
check "report --runs: one line per run" "$RUNS_SO_FAR" "$(grep -c "^  [0-9]" <<<"$OUT")"
run report --db "$DB"
check "report: the runs under the inventory" "$RUNS_SO_FAR" \
  "$(sed -n '/^Runs of "vantrel run"/,$p' <<<"$OUT" | grep -c "^  [0-9]")"

# ---- an allowlist, and a second run that contacts one more name ------------------------------
vrun --allowlist-out "$WORK/allow.txt" -- "${CURL[@]}" https://a.vantrel.test/ https://b.vantrel.test/
check "allowlist: written" "0" "$RC"
check "allowlist: the names with port and protocol" "a.vantrel.test:443/tcp
b.vantrel.test:443/tcp" "$(grep -v '^#' "$WORK/allow.txt" | grep vantrel.test)"
vrun --allowlist-out "$WORK/grouped.txt" --group-domains -- "${CURL[@]}" https://a.vantrel.test/ https://b.vantrel.test/
check "allowlist --group-domains: one wildcard for both names" "*.vantrel.test:443/tcp" \
  "$(grep -v '^#' "$WORK/grouped.txt" | grep vantrel.test)"
vrun --allowlist-out "$WORK/allow.nft" --format nft -- "${CURL[@]}" https://a.vantrel.test/
check "allowlist --format nft: the address seen, with its port" "yes" \
  "$(grep -q "192.0.2.2 . tcp . 443" "$WORK/allow.nft" && echo yes || cat "$WORK/allow.nft")"
if command -v nft >/dev/null; then
  check "allowlist --format nft: nft reads it" "0" \
    "$(ip netns exec "$CLIENT" nft -c -f "$WORK/allow.nft" >/dev/null 2>&1; echo $?)"
fi
vrun --check "$WORK/allow.txt" -- "${CURL[@]}" https://a.vantrel.test/ https://b.vantrel.test/ https://c.vantrel.test/
check "check: exit status 3" 3 "$RC"
check "check: exactly the one new name" "not allowed: curl → c.vantrel.test (direct_sni, 192.0.2.2:443/tcp)" \
  "$(grep '^not allowed' <<<"$OUT")"
vrun --check "$WORK/allow.txt" -- sh -c "${CURL[*]} https://c.vantrel.test/; exit 4"
check "check: the command's own failure wins" 4 "$RC"

# ---- under sudo, the invoking user; exit status and Ctrl-C ------------------------------------
SUDO_UID=65534 SUDO_GID=65534 SUDO_USER=nobody vrun -- sh -c 'echo "$(id -u) $(id -g) $(id -G)"'
check "sudo: the command runs as the invoking user with its groups" "65534 65534 65534" \
  "$(head -1 <<<"$OUT")"
vrun -- sh -c 'exit 7'
check "exit status passed on" 7 "$RC"
set +e
in_client "$VANTREL" --db "$DB" run -- sleep 30 >"$WORK/out" 2>"$WORK/err" &
JOB=$!
for _ in $(seq 100); do
  pgrep -f "^sleep 30$" >/dev/null && break
  sleep 0.1
done
# The signal goes to vantrel alone, as kill or a service manager sends it.
VPID=$(pgrep -f -- "--db $DB run -- sleep 30" | head -1)
START=$SECONDS
kill -INT "$VPID"
wait "$JOB"
RC=$?
set -e
check "Ctrl-C: the command's status (killed by SIGINT)" 130 "$RC"
check "Ctrl-C: the run ends at once" "yes" "$( ((SECONDS - START < 10)) && echo yes || echo no)"
check "Ctrl-C: the run is stored with it" "1" "$(grep -c "exit status 130 (signal 2)" "$WORK/out")"

# ---- refusals: one line, exit 1, the command not started -----------------------------------
# A folder where the unprivileged command could leave its mark, had it started.
chmod 755 "$WORK"
mkdir -m 1777 "$WORK/open"
set +e
setpriv --reuid=65534 --regid=65534 --clear-groups \
  "$VANTREL" --db "$WORK/open/nobody.db" run -- touch "$WORK/open/started-unprivileged" >"$WORK/out" 2>"$WORK/err"
RC=$?
set -e
check "no root: exit 1" 1 "$RC"
check "no root: one line" "vantrel: run requires root to capture and to make a cgroup — re-run with sudo" \
  "$(cat "$WORK/err")"
check "no root: command not started" "no" "$([[ -e "$WORK/open/started-unprivileged" ]] && echo yes || echo no)"
# Root of a user namespace of its own that an unprivileged user made: root inside, but no cgroup
# can be made for the run.
# setpriv and unshare execute vantrel in their place: $! is its PID, which names its cgroup.
set +e
setpriv --reuid=65534 --regid=65534 --clear-groups unshare -Ur \
  "$VANTREL" --db "$WORK/open/userns.db" run -- touch "$WORK/open/started-no-cgroup" >"$WORK/out" 2>"$WORK/err" &
VPID=$!
wait "$VPID"
RC=$?
set -e
check "no cgroup: exit 1" 1 "$RC"
check "no cgroup: one line" "1" "$(wc -l <"$WORK/err")"
check "no cgroup: says so" "1" "$(grep -c "^vantrel: run needs a cgroup v2 cgroup of its own: " "$WORK/err")"
check "no cgroup: command not started" "no" "$([[ -e "$WORK/open/started-no-cgroup" ]] && echo yes || echo no)"
CGROOT=$(grep ' - cgroup2 ' /proc/self/mountinfo | awk '$4 == "/" { print $5; exit }')
check "no cgroup: no cgroup left behind" "" \
  "$(ls -d "$CGROOT/vantrel-run-$VPID" "$CGROOT/vantrel.runs/vantrel-run-$VPID" 2>/dev/null || true)"

finish
