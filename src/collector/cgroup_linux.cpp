#include "collector/cgroup_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sstream>

#include "base/strings.h"

namespace vantrel::collector {
namespace {

// Reads errno at the call, so it must directly follow the system call that failed.
Error SystemError(std::string_view what) { return Error::FromErrno(errno, what); }

// The text of a small kernel file ("" when it cannot be read), read with a descriptor of its
// own (close-on-exec, unlike a stream's).
std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

std::string ReadFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.Valid() ? ReadAll(fd.Get()) : std::string();
}

// The mount point of the root of the cgroup v2 hierarchy as this cgroup namespace sees it,
// from /proc/self/mountinfo; empty when there is none. A mount of a cgroup below the root, or
// outside this namespace (its root field is then not "/"), does not count.
std::string CgroupMount() {
  std::istringstream in(ReadFile("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(in, line)) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, mount_point;
    if (fields >> id >> parent >> device >> root >> mount_point && root == "/") {
      return mount_point;
    }
  }
  return {};
}

// A file that cannot be opened gives an empty list, and a line that is not wholly a number is
// skipped.
std::vector<pid_t> PidsIn(int procs_dir, const char* file) {
  std::vector<pid_t> pids;
  const UniqueFd fd(::openat(procs_dir, file, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return pids;
  std::istringstream lines(ReadAll(fd.Get()));
  for (std::string line; std::getline(lines, line);) {
    pid_t pid = 0;
    const char* end = line.data() + line.size();
    if (auto [p, ec] = std::from_chars(line.data(), end, pid); ec == std::errc() && p == end) {
      pids.push_back(pid);
    }
  }
  return pids;
}

// Whether the file `name` in `dir` (a folder or its cgroup.procs) is root's alone: owned by
// root and writable by no one else.
bool RootsAlone(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

Result<UniqueFd> OpenCgroupRoot() {
  if (const std::string mounted = CgroupMount(); !mounted.empty()) {
    UniqueFd fd(::open(mounted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) return Fail(SystemError("open " + mounted));
    return fd;
  }
  char dir[] = "/tmp/vantrel-cgroup-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return Fail(SystemError("mount cgroup2"));
  UniqueFd fd;
  // The cleanup below may change errno, so the first failure is kept here. On success the open
  // descriptor keeps the hierarchy reachable after the mount is detached and its folder removed.
  int saved = 0;
  if (::mount("cgroup2", dir, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    saved = errno;
  } else {
    fd.Reset(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) saved = errno;
    ::umount2(dir, MNT_DETACH);
  }
  ::rmdir(dir);
  if (!fd.Valid()) return Fail(Error::FromErrno(saved, "mount cgroup2"));
  return fd;
}

// Takes the path from the "0::" line, which is the v2 one: "0::/a/b" gives "/a/b". Lines of v1
// hierarchies are passed over, and without a v2 line the result is empty.
std::string OwnCgroupPath(std::string_view proc_self_cgroup) {
  std::size_t at = 0;
  while (at < proc_self_cgroup.size()) {
    std::size_t end = proc_self_cgroup.find('\n', at);
    if (end == std::string_view::npos) end = proc_self_cgroup.size();
    const std::string_view line = proc_self_cgroup.substr(at, end - at);
    if (line.starts_with("0::") && line.size() > 3 && line[3] == '/')
      return std::string(line.substr(3));
    at = end + 1;
  }
  return {};
}

Result<RunCgroup> RunCgroup::Create(const std::string& name) {
  RunCgroup c;
  c.root_ = TRY(OpenCgroupRoot());
  const std::string own = OwnCgroupPath(ReadFile("/proc/self/cgroup"));
  if (own.empty()) {
    return Fail(MakeError(ErrorCode::kNotFound, "this process is in no cgroup v2 cgroup"));
  }
  c.home_.Reset(own == "/" ? ::fcntl(c.root_.Get(), F_DUPFD_CLOEXEC, 0)
                           : ::openat(c.root_.Get(), own.c_str() + 1,
                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!c.home_.Valid()) return Fail(SystemError("open cgroup " + Quote(own)));
  const std::string folder = std::string("/") + kRunsFolder;
  c.path_ = folder + "/" + name;
  // Another run that ends removes the folder when it holds no cgroup: made again then.
  for (int attempt = 0; attempt < 3 && !c.dir_.Valid(); ++attempt) {
    if (::mkdirat(c.root_.Get(), kRunsFolder, 0755) != 0 && errno != EEXIST) {
      return Fail(SystemError("make cgroup " + Quote(folder)));
    }
    c.parent_.Reset(
        ::openat(c.root_.Get(), kRunsFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!c.parent_.Valid()) {
      if (errno == ENOENT) continue;
      return Fail(SystemError("open cgroup " + Quote(folder)));
    }
    if (!RootsAlone(c.root_.Get(), "cgroup.procs") || !RootsAlone(c.root_.Get(), kRunsFolder) ||
        !RootsAlone(c.parent_.Get(), "cgroup.procs")) {
      return Fail(MakeError(ErrorCode::kPermission,
                            "cgroup {} or the root above it is not root's alone: the run's "
                            "processes could move out of it",
                            Quote(folder)));
    }
    if (::mkdirat(c.parent_.Get(), name.c_str(), 0755) != 0) {
      if (errno == ENOENT) continue;
      return Fail(SystemError("make cgroup " + Quote(c.path_)));
    }
    c.name_ = name;
    c.dir_.Reset(::openat(c.parent_.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!c.dir_.Valid()) return Fail(SystemError("open cgroup " + Quote(c.path_)));
  }
  if (!c.dir_.Valid()) return Fail(SystemError("make cgroup " + Quote(c.path_)));
  struct stat st {};
  if (::fstat(c.dir_.Get(), &st) != 0) return Fail(SystemError("stat cgroup " + Quote(c.path_)));
  c.id_ = st.st_ino;
  c.procs_.Reset(::openat(c.dir_.Get(), "cgroup.procs", O_WRONLY | O_CLOEXEC));
  if (!c.procs_.Valid()) return Fail(SystemError("open " + c.path_ + "/cgroup.procs"));
  c.events_.Reset(::openat(c.dir_.Get(), "cgroup.events", O_RDONLY | O_CLOEXEC));
  if (!c.events_.Valid()) return Fail(SystemError("open " + c.path_ + "/cgroup.events"));
  return c;
}

// An unreadable or empty events file counts as populated, so a failed read is not taken for an
// empty cgroup.
bool RunCgroup::Populated() const {
  const std::string text = ReadAll(events_.Get());
  return text.find("populated 0") == std::string::npos;
}

bool RunCgroup::WaitEmpty(int wake_fd, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  while (Populated()) {
    Look();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // The kernel wakes a poll of cgroup.events with POLLPRI when it changes; the short cap
    // covers a change between the read above and the poll, and paces the looks.
    pollfd fds[2] = {{events_.Get(), POLLPRI, 0}, {wake_fd, POLLIN, 0}};
    ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long>(left.count(), 200)));
    if ((fds[1].revents & POLLIN) != 0) return !Populated();
  }
  Look();
  return true;
}

std::vector<pid_t> RunCgroup::Pids() const { return PidsIn(dir_.Get(), "cgroup.procs"); }

void RunCgroup::Track(pid_t pid) {
  if (const std::uint64_t start = ProcessStartTime(pid); start != 0) inside_[pid] = start;
}

void RunCgroup::Look() {
  const std::vector<pid_t> now = Pids();
  std::unordered_map<pid_t, std::uint64_t> seen;
  for (const pid_t pid : now) {
    const auto known = inside_.find(pid);
    const std::uint64_t start = known != inside_.end() ? known->second : ProcessStartTime(pid);
    if (start != 0) seen.emplace(pid, start);
  }
  for (const auto& [pid, start] : inside_) {
    if (seen.contains(pid)) continue;
    // Gone from the list: exited, or elsewhere. The cgroup is read between two looks at the
    // start time, so that it is known to be this process's and not that of a later one with
    // its PID.
    if (ProcessStartTime(pid) != start) continue;
    const std::string where = CgroupOfProcess(pid);
    if (ProcessStartTime(pid) != start || where.empty()) continue;
    if (where == path_) {
      seen.emplace(pid, start);  // a zombie, or a process between two reads of the list
    } else if (escaped_ == 0) {
      escaped_ = pid;
    }
  }
  inside_ = std::move(seen);
}

void RunCgroup::Remove() {
  if (!dir_.Valid()) return;
  // Processes still inside (the run was given up on) go on in this process's cgroup; a cgroup
  // with processes cannot be removed.
  if (Populated()) {
    const UniqueFd up(::openat(home_.Get(), "cgroup.procs", O_WRONLY | O_CLOEXEC));
    for (int round = 0; up.Valid() && round < 3 && Populated(); ++round) {
      for (const pid_t pid : Pids()) {
        const std::string text = std::to_string(pid);
        (void)!::write(up.Get(), text.data(), text.size());
      }
    }
  }
  procs_.Reset();
  events_.Reset();
  dir_.Reset();
  ::unlinkat(parent_.Get(), name_.c_str(), AT_REMOVEDIR);
  parent_.Reset();
  // Fails (EBUSY) while another run's cgroup is in it.
  ::unlinkat(root_.Get(), kRunsFolder, AT_REMOVEDIR);
  root_.Reset();
  home_.Reset();
}

std::string CgroupOfProcess(pid_t pid) {
  return OwnCgroupPath(ReadFile(fmt::format("/proc/{}/cgroup", pid)));
}

Result<std::uint64_t> OwnCgroupId() {
  const UniqueFd root = TRY(OpenCgroupRoot());
  const std::string own = OwnCgroupPath(ReadFile("/proc/self/cgroup"));
  if (own.empty()) {
    return Fail(MakeError(ErrorCode::kNotFound, "this process is in no cgroup v2 cgroup"));
  }
  struct stat st {};
  const int rc = own == "/" ? ::fstat(root.Get(), &st)
                            : ::fstatat(root.Get(), own.c_str() + 1, &st, 0);
  if (rc != 0) return Fail(SystemError("stat cgroup " + Quote(own)));
  return static_cast<std::uint64_t>(st.st_ino);
}

std::uint64_t ProcessStartTime(pid_t pid) {
  const std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  // The name in parentheses may hold anything, ')' and spaces included: fields are counted
  // from the last ')', after which the state is field 3.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int n = 3; n < 22; ++n) fields >> field;
  std::uint64_t start = 0;
  return fields >> start ? start : 0;
}

}  // namespace vantrel::collector
