// The path of a cgroup v2 cgroup from its id (the inode number of its folder, which the
// kernel's socket records carry): a table of the ids met in walks of the hierarchy, walked
// again only for an id it does not know, so that a steady machine costs one walk in all.
//
// Not thread-safe: the capture thread uses it.
#ifndef VANTREL_COLLECTOR_CGROUP_PATHS_LINUX_H_
#define VANTREL_COLLECTOR_CGROUP_PATHS_LINUX_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/fd.h"

namespace vantrel::collector {

class CgroupPaths {
 public:
  // Ids remembered, found and not found: past either bound that table starts afresh.
  static constexpr std::size_t kMaxKnown = 32768;
  static constexpr std::size_t kMaxMissing = 4096;
  // Folders one walk looks at, and how deep; a walk takes about a microsecond a folder.
  static constexpr std::size_t kMaxWalked = 65536;
  static constexpr int kMaxDepth = 32;
  // Walks for unknown ids are this far apart at least: a burst of sockets of cgroups already
  // gone (a job that came and went) costs one walk, not one each.
  static constexpr std::chrono::milliseconds kWalkInterval{100};

  using Clock = std::chrono::steady_clock;

  // Over the hierarchy's root folder `root` (OpenCgroupRoot); an invalid `root` knows no
  // cgroup.
  explicit CgroupPaths(UniqueFd root) : root_(std::move(root)) {}

  // The path below the root of the cgroup `id` ("/system.slice/cron.service", "/" for the
  // root); empty when no such cgroup is found (it is gone, or the walk may not run yet).
  std::string PathOf(std::uint64_t id, Clock::time_point now = Clock::now());

  // Walks done so far (for tests).
  int Walks() const { return walks_; }

 private:
  void Walk();

  UniqueFd root_;
  std::unordered_map<std::uint64_t, std::string> known_;
  std::unordered_set<std::uint64_t> missing_;
  std::optional<Clock::time_point> last_walk_;
  int walks_ = 0;
};

// Over this process's view of the hierarchy (OpenCgroupRoot); knows nothing where there is
// none.
CgroupPaths SystemCgroupPaths();

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_CGROUP_PATHS_LINUX_H_
