# Shared helpers for the whole-binary tests. Source it; $1 of the script is the binary.
set -euo pipefail

VANTREL=${1:?usage: $0 path/to/vantrel}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-e2e-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
FAILURES=0
PASSES=0

# check NAME WANT GOT: compares two texts and reports.
check() {
  if [[ "$2" == "$3" ]]; then
    PASSES=$((PASSES + 1))
  else
    FAILURES=$((FAILURES + 1))
    printf 'FAIL %s\n--- want\n%s\n--- got\n%s\n' "$1" "$2" "$3" >&2
  fi
}

# run ARGS...: runs the binary, keeping stdout, stderr and the exit status in OUT, ERR, RC.
run() {
  set +e
  "$VANTREL" "$@" >"$WORK/out" 2>"$WORK/err"
  RC=$?
  set -e
  OUT=$(cat "$WORK/out")
  ERR=$(cat "$WORK/err")
}

# new_db PATH: an empty inventory database at PATH, made by vantrel itself: the replay of a
# capture file that holds no packets (reading commands never create a database).
new_db() {
  printf '\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x01\x00\x00\x00' \
    >"$WORK/no-packets.pcap"
  "$VANTREL" --db "$1" capture --pcap "$WORK/no-packets.pcap" >/dev/null
}

finish() {
  echo "$PASSES passed, $FAILURES failed"
  [[ $FAILURES -eq 0 ]]
}
