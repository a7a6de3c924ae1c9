# shellcheck shell=bash
# Shared by the live capture benchmark and the whole-binary tests that run `vantrel capture` in
# the background. Source it.

# start_capture LOG NAMESPACE [NAME=VALUE...] VANTREL ARGS...: runs VANTREL ARGS... in NAMESPACE
# in the background with the capture's debug lines and the environment given, stdout to LOG.out
# and stderr to LOG.err, and waits until the capture has started; sets CAPTURE to its PID.
# Returns 1, with the stderr printed, if it never starts.
start_capture() {
  local err=$1.err ns=$2
  shift 2
  ip netns exec "$ns" env VANTREL_DEBUG=1 "$@" >"${err%.err}.out" 2>"$err" &
  CAPTURE=$!
  local _
  for _ in $(seq 100); do
    capture_started "$CAPTURE" "$err" && return 0
    kill -0 "$CAPTURE" 2>/dev/null || break
    sleep 0.1
  done
  echo "capture did not start:" >&2
  cat "$err" >&2
  return 1
}

# capture_started PID ERR: whether the capture of PID has started: the libpcap path has opened
# its device, or the kernel programs are attached (PID holds a cgroup link).
capture_started() {
  grep -q "capturing on" "$2" 2>/dev/null && return 0
  grep -qs "^link_type:[[:space:]]*cgroup" /proc/"$1"/fdinfo/* 2>/dev/null
}

# cpu_seconds PID: the user and system CPU time PID has used so far, in seconds.
cpu_seconds() {
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f\n", ($12 + $13) / tick }' \
    "/proc/$1/stat"
}
