#!/usr/bin/env bash
# in_cgroup.sh CMD [ARGS...]: runs CMD in a cgroup v2 cgroup of its own with
# VANTREL_CAPTURE_CGROUP=self, so that a live capture it starts keeps only the sockets of CMD
# and its children: the kernel capture sees every socket of the machine, where other tests may
# be running at the same time. Without root or cgroup v2, runs CMD as it is. The cgroup is
# removed at the end, whatever is left in it moved back out first.
set -uo pipefail
mount=$(awk '{ for (i = 7; i < NF; i++) if ($i == "-") { if ($(i + 1) == "cgroup2") print $5; break } }' \
  /proc/self/mountinfo | head -1)
if [[ $(id -u) -ne 0 || -z "$mount" ]]; then
  exec "$@"
fi
home="$mount$(awk -F: '$1 == "0" { print $3 }' /proc/self/cgroup)"
dir="$mount/vantrel-test-$$"
mkdir "$dir" || exit 1
leave() {
  local pid
  for _ in 1 2 3; do
    while read -r pid; do echo "$pid" >"$home/cgroup.procs" 2>/dev/null; done <"$dir/cgroup.procs"
  done
  rmdir "$dir" 2>/dev/null || true
}
trap leave EXIT
echo $$ >"$dir/cgroup.procs" || exit 1
export VANTREL_CAPTURE_CGROUP=self
"$@"
