/*
 * Makes a cgroup v2 cgroup for one run below the calling process's own, and tells which processes
 * are in it and when it has emptied. Create goes by directory descriptors, from the hierarchy's
 * root to the parent, to the new cgroup, to its process and event files, and the object keeps all
 * but the root open. Populated and WaitEmpty depend on the event file, Pids on the directory.
 * Remove comes last, since it closes them all.
 */
#include "collector/cgroup_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "base/strings.h"

namespace vantrel::collector {
namespace {

// Reads errno at the call, so it must directly follow the system call that failed.
Error SystemError(std::string_view what) { return Error::FromErrno(errno, what); }

// The mount point of the cgroup v2 hierarchy, from /proc/self/mountinfo; empty when there is
// none.
std::string CgroupMount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // The number of optional fields before " - " varies, so the file system type is found from the
    // separator, while the mount point is always the fifth field.
    const auto dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, mount_point;
    if (fields >> id >> parent >> device >> root >> mount_point) return mount_point;
  }
  return {};
}

// Reading with pread from offset 0 leaves the descriptor's position alone, so an open file can be
// read afresh each time. A read error ends the text just as the end of the file does.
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
  const UniqueFd root = TRY(OpenCgroupRoot());
  std::string own;
  {
    std::ifstream in("/proc/self/cgroup");
    std::stringstream text;
    text << in.rdbuf();
    own = OwnCgroupPath(text.str());
  }
  if (own.empty()) {
    return Fail(MakeError(ErrorCode::kNotFound, "this process is in no cgroup v2 cgroup"));
  }
  RunCgroup c;
  // openat ignores its directory when given an absolute path, so the leading slash is dropped
  // below. For "/" that would leave an empty path, which openat refuses, hence the dup.
  if (own == "/") {
    c.parent_.Reset(::dup(root.Get()));
  } else {
    c.parent_.Reset(::openat(root.Get(), own.c_str() + 1, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!c.parent_.Valid()) return Fail(SystemError("open cgroup " + Quote(own)));
  const std::string path = (own == "/" ? "" : own) + "/" + name;
  // Fails when the name is already taken, so an existing cgroup is not adopted.
  if (::mkdirat(c.parent_.Get(), name.c_str(), 0755) != 0) {
    return Fail(SystemError("make cgroup " + Quote(path)));
  }
  c.name_ = name;
  c.dir_.Reset(::openat(c.parent_.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!c.dir_.Valid()) return Fail(SystemError("open cgroup " + Quote(path)));
  struct stat st {};
  if (::fstat(c.dir_.Get(), &st) != 0) return Fail(SystemError("stat cgroup " + Quote(path)));
  c.id_ = st.st_ino;
  c.procs_.Reset(::openat(c.dir_.Get(), "cgroup.procs", O_WRONLY | O_CLOEXEC));
  if (!c.procs_.Valid()) return Fail(SystemError("open " + path + "/cgroup.procs"));
  c.events_.Reset(::openat(c.dir_.Get(), "cgroup.events", O_RDONLY | O_CLOEXEC));
  if (!c.events_.Valid()) return Fail(SystemError("open " + path + "/cgroup.events"));
  return c;
}

// An unreadable or empty events file counts as populated, so a failed read is not taken for an
// empty cgroup.
bool RunCgroup::Populated() const {
  const std::string text = ReadAll(events_.Get());
  return text.find("populated 0") == std::string::npos;
}

// Returns true once the cgroup is empty, and false when the limit passes or `wake_fd` becomes
// readable with processes still inside. With 500 ms left and no event, the polls last 200, 200 and
// about 100 ms.
bool RunCgroup::WaitEmpty(int wake_fd, std::chrono::milliseconds limit) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  while (Populated()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // The kernel wakes a poll of cgroup.events with POLLPRI when it changes; the short cap
    // covers a change between the read above and the poll.
    pollfd fds[2] = {{events_.Get(), POLLPRI, 0}, {wake_fd, POLLIN, 0}};
    ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long>(left.count(), 200)));
    // With a negative `wake_fd` poll gets only the first entry, and this one keeps its initial 0.
    if ((fds[1].revents & POLLIN) != 0) return !Populated();
  }
  return true;
}

std::vector<pid_t> RunCgroup::Pids() const { return PidsIn(dir_.Get(), "cgroup.procs"); }

// A second call does nothing, because the first closes dir_.
void RunCgroup::Remove() {
  if (!dir_.Valid()) return;
  // Processes still inside (the run was given up on) go on in the parent; a cgroup with
  // processes cannot be removed.
  if (Populated()) {
    const UniqueFd up(::openat(parent_.Get(), "cgroup.procs", O_WRONLY | O_CLOEXEC));
    // Processes may fork while the list is walked, so it is read again, at most three times.
    for (int round = 0; up.Valid() && round < 3 && Populated(); ++round) {
      for (const pid_t pid : Pids()) {
        // The kernel takes one pid for each write to cgroup.procs.
        const std::string text = std::to_string(pid);
        (void)!::write(up.Get(), text.data(), text.size());
      }
    }
  }
  procs_.Reset();
  events_.Reset();
  dir_.Reset();
  ::unlinkat(parent_.Get(), name_.c_str(), AT_REMOVEDIR);
  // Closed last, because unlinkat resolves the name against it.
  parent_.Reset();
}

}  // namespace vantrel::collector
