#!/usr/bin/env bash
# A borrowed identity: an unprivileged user, in a user and mount namespace of its own, runs a
# shell whose root is a tmpfs holding a /.flatpak-info that names org.mozilla.firefox, and keeps
# a TCP connection open. Root's `scan` must file that connection under an unverified claim,
# beside the executable that really ran, and never under the application itself.
# The connection runs between two network namespaces of the test's own, joined by a veth pair
# addressed inside them.
source "$(dirname "$0")/lib.sh"

skip() {
  echo "skipped: $1"
  exit 0
}
[[ $(id -u) -eq 0 ]] || skip "needs root"
for tool in ip unshare setpriv chroot python3 sqlite3; do
  command -v "$tool" >/dev/null || skip "no $tool"
done
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
"${nobody[@]}" unshare -Urm true 2>/dev/null || skip "unprivileged user namespaces are off"

NS="vantrel-id-$$"
PEER="vantrel-idpeer-$$"
PORT=7410
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  ip netns del "$PEER" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
ip netns add "$NS"
ip netns add "$PEER"
ip -n "$NS" link add vt0 type veth peer name vt1 netns "$PEER"
ip -n "$NS" addr add 192.0.2.1/24 dev vt0
ip -n "$PEER" addr add 192.0.2.2/24 dev vt1
for ns in "$NS" "$PEER"; do ip -n "$ns" link set lo up; done
ip -n "$NS" link set vt0 up
ip -n "$PEER" link set vt1 up

# The peer: accepts one connection and holds it.
ip netns exec "$PEER" python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("192.0.2.2", int(sys.argv[1])))
s.listen(1)
print("listening", flush=True)
c, _ = s.accept()
time.sleep(60)
' "$PORT" >"$WORK/peer.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do grep -q listening "$WORK/peer.out" 2>/dev/null && break; sleep 0.1; done

# The forger, run as nobody: its own namespaces, a tmpfs root with the system's /usr in it, the
# planted info file, and bash holding the connection open with its own descriptor.
chmod 0755 "$WORK"
cat >"$WORK/forge.sh" <<EOF
set -e
root=\$(mktemp -d)
mount -t tmpfs none "\$root"
mkdir "\$root/usr"
mount --rbind /usr "\$root/usr"
for d in bin lib lib64 sbin; do ln -s "usr/\$d" "\$root/\$d"; done
printf '[Application]\nname=org.mozilla.firefox\nruntime=runtime/org.freedesktop.Platform/x86_64/23.08\n' \
  >"\$root/.flatpak-info"
exec chroot "\$root" /usr/bin/bash -c \
  'exec 3<>/dev/tcp/192.0.2.2/$PORT && echo connected && read -t 60 -u 3 line; exit 0'
EOF
ip netns exec "$NS" "${nobody[@]}" unshare -Urm bash "$WORK/forge.sh" >"$WORK/forge.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q connected "$WORK/forge.out" 2>/dev/null && break; sleep 0.1; done
check "forger connected" "connected" "$(cat "$WORK/forge.out")"
forger=$(ip netns exec "$NS" ss -Htnp "dst 192.0.2.2:$PORT" | grep -o 'pid=[0-9]*' | head -n1 | cut -d= -f2)
check "forger found" yes "$([[ -n $forger ]] && echo yes || echo no)"
check "forger runs as nobody" 65534 "$(stat -c %u "/proc/$forger")"
check "forger's root holds the claim" "[Application]" "$(head -n1 "/proc/$forger/root/.flatpak-info")"
exe=$(readlink "/proc/$forger/exe")

DB="$WORK/v.db"
set +e
ip netns exec "$NS" "$VANTREL" scan --db "$DB" >"$WORK/scan.out" 2>&1
rc=$?
set -e
check "scan: exit" "0:" "$rc:$(if [[ $rc -ne 0 ]]; then cat "$WORK/scan.out"; fi)"

# The store: the claim is its own application, keyed apart from the real one.
check "stored application" "unverified:org.mozilla.firefox|org.mozilla.firefox (unverified)||$exe" \
  "$(sqlite3 "$DB" "SELECT identity_key, name, COALESCE(bundle_id,''), executable_path FROM application
                    WHERE name LIKE 'org.mozilla.firefox%'")"
check "no verified application" 0 \
  "$(sqlite3 "$DB" "SELECT COUNT(*) FROM application WHERE identity_key = 'bundle:org.mozilla.firefox'")"

# The table: the marked name as heading, the executable beside the process, the destination.
run --db "$DB" report
check "report: exit" 0 "$RC"
block=$(awk '/^org.mozilla.firefox/{p=1} p&&/^$/{exit} p' "$WORK/out")
# The claim is checked no further, so its executable is the host's file at that path: of no
# package here.
check "report: heading" "org.mozilla.firefox (unverified)  $exe from no package" \
  "$(head -n1 <<<"$block")"
check "report: processes" "  processes: bash" "$(grep '^  processes:' <<<"$block")"
check "report: executables" "  executables: $exe" "$(grep '^  executables:' <<<"$block")"
check "report: destination" 1 "$(grep -c "192.0.2.2 *$PORT " <<<"$block")"

# JSON and CSV carry the same: no bundle id, the executable.
run --db "$DB" export
check "export: exit" 0 "$RC"
check "export: the claim" "org.mozilla.firefox (unverified)|None|['$exe']|192.0.2.2:$PORT" "$(python3 -c '
import json, sys
for app in json.load(open(sys.argv[1])):
    if app["name"].startswith("org.mozilla.firefox"):
        d = app["destinations"][0]
        print("%s|%s|%s|%s:%s" % (app["name"], app.get("bundle_id"), app["executables"], d["ip"], d["port"]))
' "$WORK/out")"
run --db "$DB" export --format csv
check "csv: the claim" "org.mozilla.firefox (unverified),,linux,bash,$exe" \
  "$(grep '^org.mozilla.firefox' "$WORK/out" | cut -d, -f1-4,17)"

finish
