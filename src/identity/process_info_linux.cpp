#include "identity/process_info_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>

#include "base/fd.h"
#include "base/strings.h"
#include "identity/process_info.h"

namespace vantrel::identity {
namespace {

// No /proc file read here is legitimately larger.
constexpr std::size_t kMaxFileSize = 64 * 1024;

std::string procPath(std::int32_t pid, std::string_view file) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(file);
}

// Reads a regular file of at most kMaxFileSize bytes; empty on any failure. The path may lie
// inside another process's root, so a link or a FIFO planted there is refused rather than
// followed or waited on.
std::string readSmallFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) return {};
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string text;
  std::array<char, 4096> buf;
  while (text.size() < kMaxFileSize) {
    const ssize_t got = ::read(fd.Get(), buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf.data(), static_cast<std::size_t>(got));
  }
  if (text.size() > kMaxFileSize) text.resize(kMaxFileSize);
  return text;
}

std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string executable(std::int32_t pid) {
  std::array<char, 4096> buf;
  const std::string link = procPath(pid, "exe");
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  std::string_view path(buf.data(), static_cast<std::size_t>(n));
  // The kernel marks an executable that was removed or replaced after the start.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return std::string(path);
}

class LinuxProcessInfo final : public ProcessInfo {
 public:
  bool Exists(std::int32_t pid) override {
    if (pid <= 0) return false;
    struct stat st {};
    return ::stat(procPath(pid, "").c_str(), &st) == 0;
  }

  std::string Name(std::int32_t pid) override {
    if (pid <= 0) return {};
    std::string comm = readSmallFile(procPath(pid, "comm"));
    if (comm.ends_with('\n')) comm.pop_back();
    if (comm.size() != kCommLength) return comm;
    const std::string cmdline = readSmallFile(procPath(pid, "cmdline"));
    const std::string_view argv0(cmdline.c_str());  // up to the first NUL
    return fullProcessName(comm, executable(pid), argv0);
  }

  std::string Executable(std::int32_t pid) override {
    if (pid <= 0) return {};
    return executable(pid);
  }

  std::string SandboxAppID(std::int32_t pid) override {
    if (pid <= 0) return {};
    if (std::string id = flatpakAppID(readSmallFile(procPath(pid, "root/.flatpak-info")));
        !id.empty()) {
      return id;
    }
    return snapName(readSmallFile(procPath(pid, "cgroup")));
  }
};

}  // namespace

ProcessInfo& SystemProcessInfo() {
  static LinuxProcessInfo info;
  return info;
}

std::string fullProcessName(std::string_view comm, std::string_view exe, std::string_view argv0) {
  if (comm.size() == kCommLength) {
    for (std::string_view candidate : {baseName(exe), baseName(argv0)}) {
      if (candidate.size() > comm.size() && candidate.starts_with(comm)) {
        return std::string(candidate);
      }
    }
  }
  return std::string(comm);
}

std::string flatpakAppID(std::string_view info) {
  bool in_application = false;
  while (!info.empty()) {
    const std::size_t end = info.find('\n');
    const std::string_view line = TrimSpace(info.substr(0, end));
    info = end == std::string_view::npos ? std::string_view() : info.substr(end + 1);
    if (line.starts_with('[')) {
      in_application = line == "[Application]";
      continue;
    }
    if (!in_application) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || TrimSpace(line.substr(0, eq)) != "name") continue;
    return std::string(TrimSpace(line.substr(eq + 1)));
  }
  return {};
}

std::string snapName(std::string_view cgroup) {
  constexpr std::string_view kPrefix = "snap.";
  auto validName = [](std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    return true;
  };
  while (!cgroup.empty()) {
    const std::size_t end = cgroup.find('\n');
    std::string_view line = cgroup.substr(0, end);
    cgroup = end == std::string_view::npos ? std::string_view() : cgroup.substr(end + 1);
    // hierarchy-ID:controllers:path, where only the path can hold a colon.
    for (int field = 0; field < 2; ++field) {
      const std::size_t colon = line.find(':');
      line = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    }
    while (!line.empty()) {
      const std::size_t slash = line.find('/');
      const std::string_view group = line.substr(0, slash);
      line = slash == std::string_view::npos ? std::string_view() : line.substr(slash + 1);
      if (!group.starts_with(kPrefix) ||
          !(group.ends_with(".scope") || group.ends_with(".service"))) {
        continue;
      }
      const std::string_view rest = group.substr(kPrefix.size());
      const std::string_view name = rest.substr(0, rest.find('.'));
      if (validName(name)) return std::string(name);
    }
  }
  return {};
}

}  // namespace vantrel::identity
