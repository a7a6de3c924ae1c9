#!/usr/bin/env bash
# Which application, from the cgroup a process runs in. The test builds cgroup v2 trees of its
# own below the unified hierarchy: a system service, a user's desktop application scope, a
# Docker container's scope (with a Docker-style state file the test writes) and a Kubernetes
# pod's slice; a python3 in each connects to a server in a namespace of the test's own, while
# `vantrel capture` (kernel capture) records and `vantrel scan` looks once. Every stored row must
# carry its identity: the service for a shared interpreter, the desktop application's id, the
# container with its name and image, the pod's uid. Beside them, programs in the test's own
# cgroup: a copy of python3 named curl (its own path, no package, apart from the real curl),
# a python3 whose process name is a resolver thread's (one application with python3), and the
# same executable seen by capture and by scan (one application).
# Needs root, ip, python3, curl, sqlite3 and cgroup v2. Addresses of 198.19.220.0/22 inside the
# test's own namespaces only; every cgroup and namespace made is removed on exit.
source "$(dirname "$0")/lib.sh"

needs_root ip curl sqlite3
# Debian's own interpreter, whatever else PATH may find first.
PY=/usr/bin/python3
[[ -x $PY ]] || { echo "SKIP: no $PY"; exit 0; }
PY_EXE=$(readlink -f "$PY")
MOUNT=$(awk '{ for (i = 7; i < NF; i++) if ($i == "-") { if ($(i + 1) == "cgroup2") print $5; break } }' \
  /proc/self/mountinfo | head -1)
[[ -n $MOUNT ]] || { echo "SKIP: no cgroup v2"; exit 0; }

TAG="vtcg$$"
CLI="$TAG-c"
SRV="$TAG-s"
NET=$((220 + $$ % 4))
CLI_IP="198.19.$NET.1"
SRV_IP="198.19.$NET.2"
PORT=8$(($$ % 900 + 100))
CONTAINER=$(printf '%064x' $$)
POD_UID="0f1e2d3c-4b5a-6978-8796-$(printf '%012x' $$)"
KUBE_ID=$(printf 'c%063x' $$)
SERVICE="vt-test-$$.service"
SCOPE="app-gnome-org.example.Editor-$$.scope"
USER_TREE="user.slice/user-4242.slice/user@4242.service/app.slice"
KUBE_TREE="kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod${POD_UID//-/_}.slice"
declare -A CGROUPS=(
  [service]="system.slice/$SERVICE"
  [desktop]="$USER_TREE/$SCOPE"
  [docker]="system.slice/docker-$CONTAINER.scope"
  [kube]="$KUBE_TREE/cri-containerd-$KUBE_ID.scope"
)
MADE=()  # cgroup folders this test made, parents first
PIDS=()

# make_cgroup REL: makes REL and every missing folder above it below the mount.
make_cgroup() {
  local path="" part
  IFS=/ read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    path="$path/$part"
    if [[ ! -d "$MOUNT$path" ]]; then
      mkdir "$MOUNT$path"
      MADE+=("$MOUNT$path")
    fi
  done
}
cleanup() {
  local p i home
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  home="$MOUNT$(awk -F: '$1 == "0" { print $3 }' /proc/self/cgroup)"
  for ((i = ${#MADE[@]} - 1; i >= 0; i--)); do
    while read -r p; do echo "$p" >"$home/cgroup.procs" 2>/dev/null || true; done \
      <"${MADE[$i]}/cgroup.procs" 2>/dev/null
    rmdir "${MADE[$i]}" 2>/dev/null || true
  done
  ip netns del "$CLI" 2>/dev/null || true
  ip netns del "$SRV" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

for k in "${!CGROUPS[@]}"; do make_cgroup "${CGROUPS[$k]}"; done

ip netns add "$CLI"
ip netns add "$SRV"
ip -n "$CLI" link add "${TAG}a" type veth peer name "${TAG}b" netns "$SRV"
ip -n "$CLI" addr add "$CLI_IP/24" dev "${TAG}a"
ip -n "$SRV" addr add "$SRV_IP/24" dev "${TAG}b"
for ns in "$CLI" "$SRV"; do ip -n "$ns" link set lo up; done
ip -n "$CLI" link set "${TAG}a" up
ip -n "$SRV" link set "${TAG}b" up

# Docker's state of the container, where the capture is told to look.
STATE="$WORK/state"
mkdir -p "$STATE/docker/containers/$CONTAINER"
printf '{"ID":"%s","Name":"/vt-api-%s","Config":{"Image":"python:3.11-slim"}}' "$CONTAINER" $$ \
  >"$STATE/docker/containers/$CONTAINER/config.v2.json"

DB="$WORK/inventory.db"
ip netns exec "$CLI" env VANTREL_DEBUG=1 VANTREL_CONTAINER_STATE="$STATE" \
  "$VANTREL" --db "$DB" capture --for 60s >"$WORK/capture.out" 2>"$WORK/capture.err" &
CAPTURE=$!
PIDS+=("$CAPTURE")
for _ in $(seq 100); do
  grep -qs "^link_type:[[:space:]]*cgroup" /proc/"$CAPTURE"/fdinfo/* 2>/dev/null && break
  sleep 0.1
done

# The server: accepts every connection and holds it until the peer closes.
cat >"$WORK/server.py" <<'PY'
import socket, sys, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(64)
print("listening", flush=True)
def hold(c):
    try:
        while c.recv(4096):
            pass
    except OSError:
        pass
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=hold, args=(c,), daemon=True).start()
PY
ip netns exec "$SRV" "$PY" "$WORK/server.py" "$SRV_IP" "$PORT" >"$WORK/server.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do grep -q listening "$WORK/server.out" 2>/dev/null && break; sleep 0.1; done

# The client: names itself, connects and holds the connection for HOLD seconds, then exits.
cat >"$WORK/client.py" <<'PY'
import ctypes, socket, sys, time
name, address, port, hold = sys.argv[1:5]
if name:
    ctypes.CDLL(None).prctl(15, name.encode(), 0, 0, 0)  # PR_SET_NAME
c = socket.create_connection((address, int(port)))
c.send(b"hello")
print("connected", flush=True)
time.sleep(float(hold))
c.close()
PY
HOLD=4
# client LABEL CGROUP-FOLDER NAME PROGRAM: the client joins the cgroup (none: stays in this
# one) before it enters the client's namespace, whose `ip netns exec` hides the hierarchy.
client() {
  bash -c '[[ -z $1 ]] || echo $$ >"$1/cgroup.procs"; shift; exec ip netns exec "$@"' _ \
    "$2" "$CLI" "$4" "$WORK/client.py" "$3" "$SRV_IP" "$PORT" "$HOLD" >"$WORK/$1.out" 2>&1 &
  PIDS+=($!)
}
for k in service desktop docker kube; do client "$k" "$MOUNT/${CGROUPS[$k]}" "" "$PY"; done
mkdir "$WORK/x"
cp "$PY_EXE" "$WORK/x/curl"
client copy "" "" "$WORK/x/curl"
client thread "" "isc-net-0000" "$PY"
for k in service desktop docker kube copy thread; do
  for _ in $(seq 50); do grep -q connected "$WORK/$k.out" 2>/dev/null && break; sleep 0.1; done
  check "$k client connected" connected "$(cat "$WORK/$k.out")"
done
# The real curl, for the copy to stand apart from.
ip netns exec "$CLI" curl -s --max-time 1 -o /dev/null "http://$SRV_IP:$PORT/" || true

# One scan while every client holds its connection, from their namespace.
ip netns exec "$CLI" env VANTREL_CONTAINER_STATE="$STATE" "$VANTREL" --db "$DB" scan \
  >"$WORK/scan.out" 2>&1 || { echo "scan failed:"; cat "$WORK/scan.out"; }

# The clients end; their connections leave the capture a second after their release.
sleep $((HOLD + 1))
sleep 2
kill -TERM "$CAPTURE"
wait "$CAPTURE" || true

q() { sqlite3 -separator ' ' "$DB" "$1"; }
# The application each client's connection is stored under, with what it carries.
app_of() {  # app_of PROCESS-NAME EXECUTABLE CGROUP-UNIT-OR-EMPTY
  q "SELECT a.identity_key, a.name, COALESCE(a.package,'-'), COALESCE(a.container_runtime,'-'),
            COALESCE(a.container_name,'-'), COALESCE(a.container_image,'-'),
            COALESCE(a.pod_uid,'-'), COALESCE(p.unit,'-')
     FROM application a JOIN process p ON p.app_id = a.app_id
     JOIN flow_observation f ON f.process_id = p.process_id
     JOIN endpoint e ON e.endpoint_id = f.endpoint_id
     WHERE e.ip_address = '$SRV_IP' AND p.process_name = '$1' AND p.executable_path = '$2'
       AND COALESCE(p.unit,'') = '$3'
     GROUP BY a.app_id"
}
PY_PACKAGE=$(dpkg -S "$PY_EXE" 2>/dev/null | head -n1 | cut -d: -f1)
[[ -n $PY_PACKAGE ]] || PY_PACKAGE="-"
check "the service's python3 is the service" \
  "unit:$SERVICE $SERVICE $PY_PACKAGE - - - - $SERVICE" "$(app_of python3 "$PY_EXE" "$SERVICE")"
check "the desktop scope's python3 is the desktop application" \
  "bundle:org.example.Editor org.example.Editor $PY_PACKAGE - - - - $SCOPE" \
  "$(app_of python3 "$PY_EXE" "$SCOPE")"
# container_of ID: the application of the container's process, with what it carries.
container_of() {
  q "SELECT a.identity_key, a.name, COALESCE(a.package,'-'), a.container_runtime,
            COALESCE(a.container_name,'-'), COALESCE(a.container_image,'-'),
            COALESCE(a.pod_uid,'-'), COALESCE(p.unit,'-'), COUNT(f.flow_id) > 0
     FROM application a JOIN process p ON p.app_id = a.app_id
     LEFT JOIN flow_observation f ON f.process_id = p.process_id
     WHERE a.container_id = '$1' GROUP BY p.process_id"
}
check "the Docker container's python3 carries the container" \
  "path:$PY_EXE|container:vt-api-$$ python3 - docker vt-api-$$ python:3.11-slim - - 1" \
  "$(container_of "$CONTAINER")"
check "the pod's python3 carries the container and the pod" \
  "path:$PY_EXE|container:$KUBE_ID python3 - containerd - - $POD_UID - 1" \
  "$(container_of "$KUBE_ID")"
check "the copy named curl is its own path, of no package" \
  "path:$WORK/x/curl curl - - - - - -" "$(app_of curl "$WORK/x/curl" "")"
check "the real curl is another application, of its package" \
  "path:$(readlink -f "$(command -v curl)") curl curl - - - - -" \
  "$(app_of curl "$(readlink -f "$(command -v curl)")" "")"
check "a resolver thread's name stays a process of python3" \
  "path:$PY_EXE python3 $PY_PACKAGE - - - - -" "$(app_of isc-net-0000 "$PY_EXE" "")"
check "the thread's process and the server's python3 are one application" "1" \
  "$(q "SELECT COUNT(DISTINCT app_id) FROM process WHERE executable_path = '$PY_EXE'
        AND COALESCE(unit,'') = '' AND app_id NOT IN
          (SELECT app_id FROM application WHERE container_id IS NOT NULL)")"
check "no application is named after the thread" "0" \
  "$(q "SELECT COUNT(*) FROM application WHERE name = 'isc-net-0000'")"
# Capture and scan each stored rows of the copy (the scan's a connection-table row, the
# capture's the connection's flow): one application, one process.
check "capture and scan of one executable: one application" "1 1" \
  "$(q "SELECT COUNT(DISTINCT a.app_id), COUNT(DISTINCT p.process_id)
        FROM application a JOIN process p ON p.app_id = a.app_id
        WHERE a.name = 'curl' AND p.executable_path = '$WORK/x/curl'")"
check "capture and scan both saw the copy" "capture scan" \
  "$(q "SELECT group_concat(how, ' ') FROM (SELECT DISTINCT
          CASE WHEN f.bytes_out = 0 THEN 'scan' ELSE 'capture' END AS how
        FROM flow_observation f JOIN process p ON p.process_id = f.process_id
        WHERE p.executable_path = '$WORK/x/curl' ORDER BY how)")"
check "no row without an executable for the clients" "0" \
  "$(q "SELECT COUNT(*) FROM flow_observation f JOIN process p ON p.process_id = f.process_id
        JOIN endpoint e ON e.endpoint_id = f.endpoint_id
        WHERE e.ip_address = '$SRV_IP' AND COALESCE(p.executable_path,'') = ''")"

if [[ $FAILURES -ne 0 ]]; then
  echo "--- capture stderr"; tail -n 20 "$WORK/capture.err"
  echo "--- scan"; cat "$WORK/scan.out"
  echo "--- applications"; q "SELECT app_id, identity_key, name FROM application"
  echo "--- processes"; q "SELECT app_id, process_name, executable_path, unit FROM process"
  echo "--- flows"
  q "SELECT p.process_name, e.ip_address, f.remote_port, f.domain_attribution, f.connections
     FROM flow_observation f JOIN process p USING (process_id) JOIN endpoint e USING (endpoint_id)"
fi
echo "$PASSES passed, $FAILURES failed"
[[ $FAILURES -eq 0 ]]
