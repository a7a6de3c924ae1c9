// What a Linux process's cgroup v2 path says about it: the systemd unit it runs in, the desktop
// application a user's service manager started it as, and the container it runs in. Pure: the
// path is text, read elsewhere (/proc/PID/cgroup, or the kernel's cgroup id turned into its
// folder's path).
//
// The forms read (systemd's documents for desktop environments and unit names, runc, kubelet):
//   system units    <slices>/nginx.service, <slices>/cron.service (first folder below the
//                   slices, which only the system's manager makes)
//   user units      <slices>/user@UID.service/<slices>/UNIT (the user's own manager's)
//   desktop apps    a user unit below app.slice named app[-<launcher>]-<ID>[@<RANDOM>].service
//                   or app[-<launcher>]-<ID>-<RANDOM>.scope, ID with \xNN escapes undone
//   containers      docker-<id>.scope, libpod-<id>.scope, cri-containerd-<id>.scope,
//                   crio-<id>.scope; /docker/<id>; /kubepods/[<qos>/]pod<uid>/<id>; and the
//                   pod slice kubepods[-<qos>]-pod<uid with _ for ->.slice
// Folders below a unit's own (a service's delegated sub-cgroups) are the unit's and never
// name another unit, so a delegated service cannot pose as one.
#ifndef VANTREL_IDENTITY_CGROUP_PATH_H_
#define VANTREL_IDENTITY_CGROUP_PATH_H_

#include <string>
#include <string_view>

#include "model/app.h"

namespace vantrel::identity {

struct CgroupFacts {
  std::string unit;          // the unit the process runs in; empty when none
  bool system_unit = false;  // `unit` is the system manager's (not a user's)
  // The desktop application id of a user unit below app.slice (not one of a flatpak or snap
  // launcher, whose ids are the sandbox's to confirm); empty when none.
  std::string desktop_app_id;
  // Runtime, id and pod uid; name and image are not in the path. When the container has a
  // scope of its own, that scope is not taken as `unit`.
  model::Container container;

  bool operator==(const CgroupFacts&) const = default;
};

// The facts of a cgroup v2 path below the hierarchy's root ("/system.slice/nginx.service").
CgroupFacts ParseCgroupPath(std::string_view path);

// The cgroup v2 path in /proc/PID/cgroup text (its "0::" line); empty when there is none.
std::string CgroupV2Path(std::string_view proc_cgroup);

// `name` with systemd's unit-name escapes (\xNN) undone; a malformed escape stays as it is.
std::string UnescapeUnitName(std::string_view name);

}  // namespace vantrel::identity

#endif  // VANTREL_IDENTITY_CGROUP_PATH_H_
