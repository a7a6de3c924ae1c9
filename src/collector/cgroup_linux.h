// The cgroup v2 hierarchy on Linux: its root, for programs attached to every socket, and a
// cgroup of one's own for a command tree, whose processes (children that double-fork and
// outlive their parent included) the kernel keeps together and names by one id.
#ifndef VANTREL_COLLECTOR_CGROUP_LINUX_H_
#define VANTREL_COLLECTOR_CGROUP_LINUX_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace vantrel::collector {

// The root of the cgroup v2 hierarchy, opened. Where this mount namespace shows none (`ip netns
// exec` mounts a sysfs of its own over /sys), a private mount of it, detached once opened.
// Errors: the failed call with its errno (ENODEV, code kNotFound, where the kernel has no
// cgroup v2).
Result<UniqueFd> OpenCgroupRoot();

// The path of this process's cgroup v2 cgroup below the root, from the "0::" line of
// /proc/self/cgroup ("/" for the root); empty when there is none.
std::string OwnCgroupPath(std::string_view proc_self_cgroup);

// A child of this process's own cgroup, made for one command tree and removed when destroyed.
// Move-only. Not thread-safe.
class RunCgroup {
 public:
  // Makes the child `name` (a plain file name) of this process's cgroup. Errors: those of
  // OpenCgroupRoot; the failed mkdir or open with the path.
  static Result<RunCgroup> Create(const std::string& name);

  RunCgroup(RunCgroup&&) noexcept = default;
  RunCgroup& operator=(RunCgroup&&) = delete;
  ~RunCgroup() { Remove(); }

  // The kernel's id of the cgroup (its folder's inode number), as bpf_get_current_cgroup_id
  // gives it to the processes inside.
  std::uint64_t Id() const { return id_; }
  // Its cgroup.procs, open for writing: a process writing "0" there moves itself in (safe
  // between fork and exec).
  int ProcsFd() const { return procs_.Get(); }
  // The cgroup's folder, open (to attach programs to it).
  int DirFd() const { return dir_.Get(); }

  // Whether any process is still inside; true when that cannot be read.
  bool Populated() const;
  // Waits until the cgroup is empty (true), `wake_fd` polls readable or `limit` passes (false).
  bool WaitEmpty(int wake_fd, std::chrono::milliseconds limit) const;
  // The processes inside now.
  std::vector<pid_t> Pids() const;

  // Moves any process still inside to the parent cgroup and removes the folder. Called by the
  // destructor; once done, later calls do nothing.
  void Remove();

 private:
  RunCgroup() = default;

  UniqueFd parent_;
  UniqueFd dir_;
  UniqueFd procs_;
  UniqueFd events_;
  std::string name_;
  std::uint64_t id_ = 0;
};

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_CGROUP_LINUX_H_
