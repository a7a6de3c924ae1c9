// The cgroup v2 hierarchy on Linux: its root, for programs attached to every socket, and a
// cgroup of one's own for a command tree, whose processes (children that double-fork and
// outlive their parent included) the kernel keeps together and names by one id.
#ifndef VANTREL_COLLECTOR_CGROUP_LINUX_H_
#define VANTREL_COLLECTOR_CGROUP_LINUX_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace vantrel::collector {

// The root of the cgroup v2 hierarchy as this process's cgroup namespace sees it (the root
// that /proc/PID/cgroup paths start from), opened. Where this mount namespace shows no mount of
// that root (`ip netns exec` mounts a sysfs of its own over /sys), a private mount of it,
// detached once opened.
// Errors: the failed call with its errno (ENODEV, code kNotFound, where the kernel has no
// cgroup v2).
Result<UniqueFd> OpenCgroupRoot();

// The path of this process's cgroup v2 cgroup below the root, from the "0::" line of
// /proc/self/cgroup ("/" for the root); empty when there is none.
std::string OwnCgroupPath(std::string_view proc_self_cgroup);

// The folder directly below the root that holds the runs' cgroups. It is root's (owner root,
// writable by no one else), and so is the root: the kernel lets a process move to another
// cgroup only when its user may write the cgroup.procs of the common ancestor of both, which
// for a run's cgroup and any cgroup outside this folder is the root. So a process in a run,
// whatever cgroup its user owns elsewhere, cannot move itself out.
inline constexpr const char* kRunsFolder = "vantrel.runs";

// The cgroup of a process below the root as /proc/PID/cgroup gives it ("" when it cannot be
// read: the process is gone, or it is in no cgroup v2 cgroup).
std::string CgroupOfProcess(pid_t pid);

// The id of this process's cgroup v2 cgroup (the inode number of its folder, as
// bpf_get_current_cgroup_id gives it). Errors: no cgroup v2, or its folder cannot be read.
Result<std::uint64_t> OwnCgroupId();

// The start time of a process (field 22 of /proc/PID/stat, in clock ticks since boot), which
// tells a process from a later one that got its PID; 0 when it cannot be read.
std::uint64_t ProcessStartTime(pid_t pid);

// A cgroup made for one command tree, kRunsFolder/NAME, and removed when destroyed. It also
// keeps track of its processes, to find one that moves out of it (only root can, see
// kRunsFolder: a command that became root through a set-user-id program, say). Move-only. Not
// thread-safe.
class RunCgroup {
 public:
  // Makes kRunsFolder (when missing) and the child `name` (a plain file name) in it. Errors:
  // those of OpenCgroupRoot; the failed mkdir or open with the path; kPermission when the root
  // or kRunsFolder is not root's alone.
  static Result<RunCgroup> Create(const std::string& name);

  RunCgroup(RunCgroup&&) noexcept = default;
  RunCgroup& operator=(RunCgroup&&) = delete;
  ~RunCgroup() { Remove(); }

  // The kernel's id of the cgroup (its folder's inode number), as bpf_get_current_cgroup_id
  // gives it to the processes inside.
  std::uint64_t Id() const { return id_; }
  // Its path below the root, as /proc/PID/cgroup shows it: "/vantrel.runs/NAME".
  const std::string& Path() const { return path_; }
  // Its cgroup.procs, open for writing: a process writing "0" there moves itself in (safe
  // between fork and exec).
  int ProcsFd() const { return procs_.Get(); }
  // The cgroup's folder, open (to attach programs to it).
  int DirFd() const { return dir_.Get(); }

  // Whether any process is still inside; true when that cannot be read.
  bool Populated() const;
  // Waits until the cgroup is empty (true), `wake_fd` polls readable or `limit` passes (false),
  // looking at its processes (Look) as it goes.
  bool WaitEmpty(int wake_fd, std::chrono::milliseconds limit);
  // The processes inside now.
  std::vector<pid_t> Pids() const;

  // Counts `pid` as a process of the run from now on (the command, which joins before it
  // runs a single instruction of its own).
  void Track(pid_t pid);
  // Reads which processes are inside: those new to it are tracked, and each tracked one that
  // is no longer listed must have exited (a zombie not yet reaped counts as inside while it
  // shows this cgroup); one that lives on elsewhere is an escape. Cheap: one read of
  // cgroup.procs, and /proc reads for the processes that came or went since the last look.
  void Look();
  // The first process Look found alive outside the cgroup; 0 when none.
  pid_t Escaped() const { return escaped_; }

  // Moves any process still inside to this process's own cgroup and removes the folder (and
  // kRunsFolder, when no other run holds a cgroup in it). Called by the destructor; once done,
  // later calls do nothing.
  void Remove();

 private:
  RunCgroup() = default;

  UniqueFd root_;
  UniqueFd home_;    // this process's own cgroup, where leftover processes go
  UniqueFd parent_;  // kRunsFolder
  UniqueFd dir_;
  UniqueFd procs_;
  UniqueFd events_;
  std::string name_;
  std::string path_;
  std::uint64_t id_ = 0;
  std::unordered_map<pid_t, std::uint64_t> inside_;  // pid -> start time
  pid_t escaped_ = 0;
};

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_CGROUP_LINUX_H_
