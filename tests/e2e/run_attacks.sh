#!/usr/bin/env bash
# Attacks on a root `vantrel run` by the unprivileged user it runs the command for (nobody,
# named through sudo's SUDO_UID, SUDO_GID and SUDO_USER): the command holds no descriptor of
# vantrel's (no packet socket to filter, read or send on); it cannot leave its cgroup even where
# vantrel's own cgroup is the user's, and a process that does leave (only root can) fails the
# run; the files named by --check and --allowlist-out are opened with the user's rights, and the
# reader refuses a device, a FIFO and overlong text at once, with a short message.
# Needs root, ip, nsenter, openssl, curl, python3, setpriv. Addresses 192.0.2.0/24 only, in
# namespaces of its own; cgroups made below the cgroup2 mount; everything is removed on exit.
source "$(dirname "$0")/lib.sh"

needs_root ip nsenter openssl curl python3 setpriv timeout
CGROOT=$(grep ' - cgroup2 ' /proc/self/mountinfo | awk '$4 == "/" { print $5; exit }')
if [[ -z $CGROOT ]]; then
  echo "SKIP: no cgroup2 mount"
  exit 0
fi
DELEGATED="$CGROOT/vantrel-e2e-delegated-$$"
cleanup() {
  live_cleanup
  if [[ -d $DELEGATED ]]; then
    for p in $(cat "$DELEGATED/cgroup.procs" 2>/dev/null); do echo "$p" >"$CGROOT/cgroup.procs"; done
    rmdir "$DELEGATED" 2>/dev/null || true
  fi
}
trap cleanup EXIT

netns_up "vtatk$$"
tls_server
for _ in $(seq 50); do
  ip netns exec "$CLIENT" bash -c '(exec 3<>/dev/tcp/192.0.2.2/443) 2>/dev/null' && break
  sleep 0.1
done
DB="$WORK/runs.db"
# The user's folder, and one of root's beside it.
chmod 755 "$WORK"
mkdir -m 1777 "$WORK/open"
mkdir -m 755 "$WORK/root"
printf 'root:$y$j9T$secrethash:19000:0:99999:7:::\n' >"$WORK/root/secret"
chmod 600 "$WORK/root/secret"
CURL="curl -sS --max-time 10 --cacert $WORK/cert.pem -o /dev/null --resolve"

# runv WRAPPER... -- ARGS...: root's `vantrel run ARGS` in the client namespace (with the
# machine's /sys, so the cgroup2 mount is where it is outside), started through WRAPPER; OUT,
# ERR, RC. vrun: as sudo would start it for nobody; vroot: for root itself.
runv() {
  local wrapper=()
  while [[ $1 != -- ]]; do
    wrapper+=("$1")
    shift
  done
  shift
  set +e
  "${wrapper[@]}" nsenter --net="/run/netns/$CLIENT" "$VANTREL" --db "$DB" run "$@" \
    >"$WORK/out" 2>"$WORK/err"
  RC=$?
  set -e
  OUT=$(cat "$WORK/out")
  ERR=$(cat "$WORK/err")
}
vrun() { runv env SUDO_UID=65534 SUDO_GID=65534 SUDO_USER=nobody -- "$@"; }
vroot() { runv env -- "$@"; }
# rows: the destinations of the printed run, as "name ip port proto label".
rows() {
  awk '/^[^ ]/ { next } $1 != "DOMAIN" && $1 != "looked" && NF >= 5 { print $1, $2, $3, $4, $5 }' \
    <<<"$OUT" | sort -u
}

# ---- descriptors: the command holds 0, 1 and 2 only -----------------------------------------
# ls lists the shell's descriptors (not its own: `; true` keeps the shell from handing its
# process to ls; no redirection, which the shell would make with a descriptor of its own).
# vantrel holds the packet socket, the cgroup folders, the database and the --check file then.
: >"$WORK/open/allow.txt"
chmod 644 "$WORK/open/allow.txt"
# fds: the descriptors of the listing in OUT.
fds() { awk '/^l.* -> / { print $9 }' <<<"$OUT" | sort -n | xargs; }
vrun --check "$WORK/open/allow.txt" -- sh -c 'ls -l /proc/$$/fd; true'
check "fds: exit status" 0 "$RC"
check "fds: the command holds 0, 1 and 2 only" "0 1 2" "$(fds)"
# The same for root's own command (no sudo), with a descriptor vantrel inherited, too.
vroot -- sh -c 'ls -l /proc/$$/fd; true' 3<"$WORK/open/allow.txt"
check "fds as root: exit status" 0 "$RC"
check "fds as root: 0, 1 and 2 only, an inherited 3 included" "0 1 2" "$(fds)"

# ---- the cgroup: no way out ------------------------------------------------------------------
# vantrel runs from a cgroup that belongs to the user, as a desktop terminal's does; the command,
# as that user, writes its PID into that cgroup's cgroup.procs, then connects.
mkdir "$DELEGATED"
chown 65534:65534 "$DELEGATED" "$DELEGATED/cgroup.procs"
runv env SUDO_UID=65534 SUDO_GID=65534 SUDO_USER=nobody \
  sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$DELEGATED" -- -- \
  sh -c 'if echo $$ >"$1/cgroup.procs"; then echo moved; else echo refused; fi >"$0" 2>/dev/null
         grep ^0:: /proc/$$/cgroup >>"$0"
         $2 esc.vantrel.test:443:192.0.2.2 https://esc.vantrel.test/' \
  "$WORK/open/escape" "$DELEGATED" "$CURL"
check "escape by the user: refused, in root's folder of runs" "refused
0::/vantrel.runs/vantrel-run-N" "$(sed 's/vantrel-run-[0-9]*$/vantrel-run-N/' "$WORK/open/escape")"
check "escape by the user: the run as usual" "0" "$RC"
check "escape by the user: its destination in the run" \
  "esc.vantrel.test 192.0.2.2 443 tcp direct_sni" "$(rows | grep 443)"
check "escape by the user: the run's cgroup removed" "no" \
  "$([[ -e $CGROOT$(sed -n 's/^0:://p' "$WORK/open/escape") ]] && echo yes || echo no)"

# Root can move a process out: the run fails then, with one line, whether the command itself
# left or a process it started (seen in the cgroup first).
# escape NAME SCRIPT: a run of `sh -c SCRIPT PIDFILE CGROOT CURL` as root, where SCRIPT writes
# the PID that moves out to PIDFILE.
escape() {
  vroot -- sh -c "$2" "$WORK/open/pid" "$CGROOT" "$CURL"
  check "$1: the run fails" "1" "$RC"
  check "$1: one line" \
    "vantrel: process $(cat "$WORK/open/pid") moved out of the run's cgroup: the run is incomplete" \
    "$ERR"
}
escape "escape by root" \
  'echo $$ >"$0"; echo $$ >"$1/cgroup.procs"; exec $2 out.vantrel.test:443:192.0.2.2 https://out.vantrel.test/'
escape "escape by a child" \
  'sh -c "sleep 0.5; echo \$\$ >$0; echo \$\$ >$1/cgroup.procs; exec sleep 1"; exit 0'

# ---- files: the user's rights, bounded reading ----------------------------------------------
ln -s "$WORK/root/secret" "$WORK/open/check-link"
vrun --check "$WORK/open/check-link" -- touch "$WORK/open/started"
check "--check through a link to root's file: refused" \
  "1 vantrel: open $WORK/open/check-link as nobody: Permission denied" "$RC $ERR"
check "--check through a link to root's file: command not started" "no" \
  "$([[ -e "$WORK/open/started" ]] && echo yes || echo no)"
vrun --check "$WORK/root/secret" -- true
check "--check of root's file: refused" \
  "1 vantrel: open $WORK/root/secret as nobody: Permission denied" "$RC $ERR"

# The written allowlist is the user's; a link to root's file is replaced, the file left alone;
# a file in root's folder is not written.
vrun --allowlist-out "$WORK/open/written.txt" -- $CURL a.vantrel.test:443:192.0.2.2 https://a.vantrel.test/
check "--allowlist-out: written" "0" "$RC"
check "--allowlist-out: the user's file" "644 nobody" "$(stat -c '%a %U' "$WORK/open/written.txt")"
check "--allowlist-out: its entry" "a.vantrel.test:443/tcp" "$(grep -v '^#' "$WORK/open/written.txt")"
setpriv --reuid=65534 --regid=65534 --clear-groups ln -s "$WORK/root/secret" "$WORK/open/out-link"
vrun --allowlist-out "$WORK/open/out-link" -- true
check "--allowlist-out through a link: written" "0" "$RC"
check "--allowlist-out through a link: root's file untouched" \
  "600 root root:\$y\$j9T\$secrethash:19000:0:99999:7:::" \
  "$(stat -c '%a %U' "$WORK/root/secret") $(cat "$WORK/root/secret")"
check "--allowlist-out through a link: the link became the user's file" "regular file nobody" \
  "$(stat -c '%F %U' "$WORK/open/out-link")"
cp -p "$WORK/root/secret" "$WORK/root/target"
vrun --allowlist-out "$WORK/root/target" -- true
check "--allowlist-out in root's folder: refused" \
  "1 vantrel: write allowlist as nobody: create $WORK/root/target.tmp-XXXXXX: Permission denied" \
  "$RC $(sed 's/\.tmp-....../.tmp-XXXXXX/' <<<"$ERR")"
check "--allowlist-out in root's folder: the file untouched" \
  "root:\$y\$j9T\$secrethash:19000:0:99999:7:::" "$(cat "$WORK/root/target")"
check "--allowlist-out in root's folder: nothing left beside it" "secret target" \
  "$(ls "$WORK/root" | xargs)"

# A check the user may read works as before: the new name is listed, exit 3.
vrun --check "$WORK/open/written.txt" -- $CURL b.vantrel.test:443:192.0.2.2 https://b.vantrel.test/
check "--check as the user: exit 3" "3" "$RC"
check "--check as the user: the new name" \
  "not allowed: curl → b.vantrel.test (direct_sni, 192.0.2.2:443/tcp)" "$(grep '^not allowed' <<<"$OUT")"

# A device, a FIFO nobody writes and a 10 MB line: refused at once, in a line of its own.
mkfifo -m 666 "$WORK/open/fifo"
python3 -c 'import sys; open(sys.argv[1], "w").write("$" + "a" * (10 << 20) + ":443/tcp\n")' \
  "$WORK/open/long.txt"
chmod 644 "$WORK/open/long.txt"
A59=$(printf 'a%.0s' $(seq 59))
for c in "/dev/zero|vantrel: allowlist /dev/zero: not a regular file" \
  "$WORK/open/fifo|vantrel: allowlist $WORK/open/fifo: not a regular file" \
  "$WORK/open/long.txt|vantrel: allowlist $WORK/open/long.txt line 1: bad name \"\$$A59…\": letters, digits, '-', '_' and '.' only, or the name in double quotes"; do
  file=${c%%|*}
  START=$SECONDS
  set +e
  SUDO_UID=65534 SUDO_GID=65534 SUDO_USER=nobody timeout 20 "$VANTREL" --db "$DB" run \
    --check "$file" -- touch "$WORK/open/started" >"$WORK/out" 2>"$WORK/err"
  RC=$?
  set -e
  # At most 1000 bytes of what came, lest a failure print megabytes.
  check "--check $file: refused with one line" "1 ${c#*|}" "$RC $(head -c 1000 "$WORK/err")"
  check "--check $file: at once" "yes" "$( ((SECONDS - START < 5)) && echo yes || echo no)"
done
check "bad --check files: command not started" "no" \
  "$([[ -e "$WORK/open/started" ]] && echo yes || echo no)"

finish
