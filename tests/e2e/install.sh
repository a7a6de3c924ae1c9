#!/usr/bin/env bash
# `vantrel install`: the definition written to a file, the privilege check, and installing on a
# machine where systemd is not running.
source "$(dirname "$0")/lib.sh"

unit=/etc/systemd/system/vantrel.service
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# A copy of the binary in a folder whose name needs escaping in every format.
odd="$WORK/My Tools & Co"
mkdir -p "$odd"
cp "$VANTREL" "$odd/vantrel"
chmod 0755 "$WORK" "$odd"

run install --out "$WORK/vantrel.service"
check "--out: exit" 0 "$RC"
check "--out: mode" 644 "$(stat -c %a "$WORK/vantrel.service")"
check "--out: first line" "[Unit]" "$(head -n1 "$WORK/vantrel.service")"
check "--out: ExecStart" "ExecStart=$(readlink -f "$VANTREL") watch --db /var/lib/vantrel/vantrel.db" \
  "$(grep ^ExecStart "$WORK/vantrel.service")"
check "--out: stdout" "wrote service definition to $WORK/vantrel.service

# Install:
sudo cp <this-file> /etc/systemd/system/vantrel.service
sudo systemctl daemon-reload && sudo systemctl enable --now vantrel
# Uninstall:
sudo systemctl disable --now vantrel && sudo rm /etc/systemd/system/vantrel.service" "$OUT"

# Redirected, the definition goes alone (a unit systemd takes); to a terminal, with the
# instructions around it.
"$VANTREL" install --print >"$WORK/redirected.service" 2>"$WORK/redirected.err"
check "--print to a file: the unit alone" "$(cat "$WORK/vantrel.service")" "$(cat "$WORK/redirected.service")"
check "--print to a file: instructions on stderr" "# Install:" "$(head -n1 "$WORK/redirected.err")"
script -qec "$(printf '%q' "$VANTREL") install" /dev/null </dev/null | tr -d '\r' >"$WORK/tty.out"
check "to a terminal: heading" "# Service definition for \`vantrel watch\` (linux)" "$(head -n1 "$WORK/tty.out")"
check "to a terminal: instructions" "Run \`vantrel install --now\` (root) to install + start it automatically." \
  "$(tail -n1 "$WORK/tty.out")"

# The unit of the odd path is read back by systemd's own parser as the right program.
VANTREL="$odd/vantrel" run install --out "$WORK/odd.service"
check "odd --out: exit" 0 "$RC"
if command -v systemd-analyze >/dev/null; then
  set +e
  verify=$(systemd-analyze verify "$WORK/odd.service" 2>&1)
  verify_rc=$?
  set -e
  check "odd unit verifies" "0:" "$verify_rc:$verify"
  # The same unit with the path unquoted names a program that does not exist.
  sed 's|^ExecStart="\([^"]*\)"|ExecStart=\1|' "$WORK/odd.service" >"$WORK/bad.service"
  check "unquoted unit fails" 1 "$(systemd-analyze verify "$WORK/bad.service" >/dev/null 2>&1; echo $?)"
fi

# Paths with systemd's special characters: each unit names the program that exists, so
# systemd's own parser finds it.
if command -v systemd-analyze >/dev/null; then
  for name in 'dollar $HOME x' 'brace ${HOME}' 'pct 100%' 'semi;colon' 'ünï cödé'; do
    mkdir -p "$WORK/$name"
    cp "$VANTREL" "$WORK/$name/vantrel"
    chmod 0755 "$WORK/$name"
    VANTREL="$WORK/$name/vantrel" run install --db "$WORK/$name/v.db" --out "$WORK/special.service"
    check "[$name] --out: exit" "0:" "$RC:$ERR"
    set +e
    verify=$(systemd-analyze verify "$WORK/special.service" 2>&1)
    verify_rc=$?
    set -e
    check "[$name] unit verifies" "0:" "$verify_rc:$verify"
  done
fi

# --db goes into the unit, made absolute, since the daemon runs in /.
mkdir -p "$WORK/sub"
set +e
(cd "$WORK/sub" && "$VANTREL" install --db ../inv.db --out "$WORK/db.service" >/dev/null)
set -e
check "--db: ExecStart" "ExecStart=$(readlink -f "$VANTREL") watch --db $WORK/inv.db" \
  "$(grep ^ExecStart "$WORK/db.service")"
run --db "$WORK/a b.db" install
check "--db: printed unit" "ExecStart=$(readlink -f "$VANTREL") watch --db \"$WORK/a b.db\"" \
  "$(grep ^ExecStart "$WORK/out")"

# A program path systemd refuses (a quote, a backslash or a control character in it): a clear
# error, nothing written.
names=($'new\nline' $'tab\tx' $'esc\e[2J' 'quote " x' 'back\slash' "it's")
shown=('new\nline' 'tab\tx' 'esc\x1b[2J' 'quote \" x' 'back\\slash' "it's")
for i in "${!names[@]}"; do
  name=${names[$i]}
  mkdir -p "$WORK/$name"
  cp "$VANTREL" "$WORK/$name/vantrel"
  VANTREL="$WORK/$name/vantrel" run install --out "$WORK/never.service"
  check "[${shown[$i]}] refused: exit" 1 "$RC"
  check "[${shown[$i]}] refused: message" "vantrel: cannot write \"$WORK/${shown[$i]}/vantrel\" into a systemd unit: systemd allows no quotes, backslashes or control characters in the program path" "$ERR"
  check "[${shown[$i]}] refused: nothing written" no "$([[ -e $WORK/never.service ]] && echo yes || echo no)"
done

# --now and --uninstall need root: nothing is written or run.
for flags in "--now" "--uninstall" "--now --uninstall"; do
  set +e
  # shellcheck disable=SC2086
  err=$("${nobody[@]}" "$VANTREL" install $flags --out "$WORK/never" 2>&1 >/dev/null)
  rc=$?
  set -e
  check "$flags as nobody: exit" 1 "$rc"
  check "$flags as nobody: message" "vantrel: this needs root — re-run with sudo" "$err"
  check "$flags as nobody: nothing written" no "$([[ -e $WORK/never ]] && echo yes || echo no)"
done

# As root on a machine without a running systemd: a clear failure, nothing left behind.
if [[ $(id -u) -eq 0 && ! -d /run/systemd/system ]]; then
  existed=$([[ -e $unit ]] && echo yes || echo no)
  run install --now
  check "--now without systemd: exit" 1 "$RC"
  check "--now without systemd: message" "vantrel: systemd is not running on this machine, so the service cannot be installed here; start \`vantrel watch\` under your process manager instead" "$ERR"
  check "--now without systemd: no unit" "$existed" "$([[ -e $unit ]] && echo yes || echo no)"
  check "--now without systemd: no temporary file" "" "$(ls /etc/systemd/system/ 2>/dev/null | grep vantrel.service.tmp || true)"
  run install --now --uninstall
  check "--now --uninstall uninstalls" "vantrel: systemd is not running on this machine, so the service cannot be removed here; start \`vantrel watch\` under your process manager instead" "$ERR"
fi

# --out in a sticky folder all may write to: another user's link there is not followed, so
# root's definition never overwrites the file it points at.
if [[ $(id -u) -eq 0 ]]; then
  mkdir -m 1777 "$WORK/sticky"
  echo "root's own" >"$WORK/root-file"
  ln -s "$WORK/root-file" "$WORK/sticky/vantrel.service"
  chown -h 65534:65534 "$WORK/sticky/vantrel.service"
  run install --out "$WORK/sticky/vantrel.service"
  check "--out through another user's link: refused" "1:vantrel: open $WORK/sticky/vantrel.service: a symbolic link of another user in a shared folder; remove it or write elsewhere" "$RC:$ERR"
  check "--out through another user's link: target untouched" "root's own" "$(cat "$WORK/root-file")"
fi

# The service pushes as this shell would: a URL only in $VANTREL_FLEET_URL is written into the
# unit (without its password); a password only in the environment is kept by --now in a file
# only root can read, named by --password-file, and refused without --now. No password is ever
# in the unit or on the screen.
VANTREL_FLEET_URL="http://ops@ch.example:8123/fleet" run install --push --out "$WORK/push.service"
check "--push, URL from the environment" "0:ExecStart=$(readlink -f "$VANTREL") watch --db /var/lib/vantrel/vantrel.db --push http://ops@ch.example:8123/fleet" \
  "$RC:$(grep ^ExecStart "$WORK/push.service")"
(unset VANTREL_FLEET_URL; run install --push; echo "$RC:$ERR" >"$WORK/result")
check "--push, no URL anywhere" "1:vantrel: no ClickHouse URL (give one, or set VANTREL_FLEET_URL)" "$(cat "$WORK/result")"
refused="vantrel: the ClickHouse password is only in this shell's environment, which the service will not have: give --password-file FILE (root's, mode 600), or install with --now, which keeps it in /etc/vantrel/push-password"
VANTREL_FLEET_PASSWORD=s3cret run install --push http://ops@ch.example/
check "password in VANTREL_FLEET_PASSWORD, without --now: refused" "1:$refused:" "$RC:$ERR:$OUT"
VANTREL_FLEET_URL=http://ops:s3cret@ch.example:8123/fleet run install --push
check "password in VANTREL_FLEET_URL, without --now: refused" "1:$refused:" "$RC:$ERR:$OUT"
run install --push-every 1m
check "push settings without --push" "1:vantrel: --push-every, --password-file and --ca-file set how the service pushes: add --push URL (or --push, with \$VANTREL_FLEET_URL set)" "$RC:$ERR"

# --now, as root in a mount namespace of its own where systemd seems to run: /etc is a copy,
# /run/systemd a fresh folder, systemctl a fake that notes its arguments (and fails to stop the
# service when FAIL_STOP is set).
if [[ $(id -u) -eq 0 ]] && command -v unshare >/dev/null; then
  mkdir -p "$WORK/etc" "$WORK/fake"
  cp -a /etc/. "$WORK/etc/"
  rm -f "$WORK/etc/systemd/system/vantrel.service"
  rm -rf "$WORK/etc/vantrel"
  printf '#!/bin/sh\necho "$*" >>"%s/systemctl.log"\n[ "$1" = disable ] && [ -n "$FAIL_STOP" ] && exit 1\nexit 0\n' \
    "$WORK" >"$WORK/fake/systemctl"
  chmod 0755 "$WORK/fake/systemctl"
  # as_installed ENV... -- ARGS...: `vantrel ARGS...` with the environment ENV in that namespace.
  as_installed() {
    set +e
    unshare -m sh -c 'mount --bind "$1/etc" /etc && mount -t tmpfs tmpfs /run/systemd &&
        mkdir /run/systemd/system && shift && exec env PATH="$0:$PATH" "$@"' \
      "$WORK/fake" "$WORK" "$@" >"$WORK/out" 2>"$WORK/err"
    RC=$?
    set -e
    OUT=$(cat "$WORK/out")
    ERR=$(cat "$WORK/err")
  }
  as_installed VANTREL_FLEET_URL="http://ops:s3cret@ch.example:8123/fleet" "$VANTREL" install --now --push
  installed="$WORK/etc/systemd/system/vantrel.service"
  check "--now, URL with a password from the environment" "0:installed and started vantrel (logs: journalctl -u vantrel):" "$RC:$OUT:$ERR"
  check "--now: the unit reads the kept password" "ExecStart=$(readlink -f "$VANTREL") watch --db /var/lib/vantrel/vantrel.db --push http://ops@ch.example:8123/fleet --password-file /etc/vantrel/push-password" \
    "$(grep ^ExecStart "$installed")"
  check "--now: the password file" "s3cret:root 600:root 700" \
    "$(cat "$WORK/etc/vantrel/push-password"):$(stat -c '%U %a' "$WORK/etc/vantrel/push-password"):$(stat -c '%U %a' "$WORK/etc/vantrel")"
  check "--now: no password in the unit" 0 "$(grep -c s3cret "$installed" || true)"
  check "--now: systemctl" "daemon-reload
enable --now vantrel" "$(cat "$WORK/systemctl.log")"
  as_installed VANTREL_FLEET_PASSWORD=other "$VANTREL" install --now --push http://ops@ch.example/
  check "--now, password from VANTREL_FLEET_PASSWORD" "0:other" "$RC:$(cat "$WORK/etc/vantrel/push-password")"
  check "--now: never printed" "" "$(grep -h other "$WORK/out" "$WORK/err" || true)"
  as_installed "$VANTREL" install --uninstall
  check "--uninstall: unit and password file gone" "0:no:no" \
    "$RC:$([[ -e $installed ]] && echo yes || echo no):$([[ -e $WORK/etc/vantrel/push-password ]] && echo yes || echo no)"
  check "--uninstall: says so" "stopped and removed the daemon:" "$OUT:$ERR"
  # A stop that fails and a unit that cannot be removed (a folder in its place) are each one
  # line, every step is still tried, and the uninstall fails.
  mkdir -p "$installed/kept"
  : >"$WORK/systemctl.log"
  as_installed FAIL_STOP=1 "$VANTREL" install --uninstall
  check "--uninstall, failed stop and removal" "1::vantrel: stop vantrel: systemctl exited with status 1
vantrel: remove /etc/systemd/system/vantrel.service: Is a directory" "$RC:$OUT:$ERR"
  check "--uninstall, failed: every step tried" "disable --now vantrel
daemon-reload" "$(cat "$WORK/systemctl.log")"
  rm -rf "$installed"
fi

finish
