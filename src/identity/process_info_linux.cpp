#include "identity/process_info_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/strings.h"
#include "identity/cgroup_path.h"
#include "identity/process_info.h"

namespace vantrel::identity {
namespace {

// No /proc file read here is legitimately larger.
constexpr std::size_t kMaxFileSize = 64 * 1024;

std::string ProcPath(std::int32_t pid, std::string_view file) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(file);
}

std::string ReadSmallFile(const std::string& path) { return ReadRegularFile(path, kMaxFileSize); }

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string ReadExecutable(std::int32_t pid) {
  std::array<char, 4096> buf;
  const std::string link = ProcPath(pid, "exe");
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  std::string_view path(buf.data(), static_cast<std::size_t>(n));
  // The kernel marks an executable that was removed or replaced after the start.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return std::string(path);
}

// No more deployments of one application are looked at: an installation keeps a few.
constexpr std::size_t kMaxFolderEntries = 64;

// Whether only root can change what `st` describes: root owns it and no one else may write it,
// or it is a sticky folder of root's (such as /tmp), where others cannot rename or remove
// root's entries.
bool RootOnly(const struct stat& st) {
  if (st.st_uid != 0) return false;
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return true;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens the folder `name` inside `dir` (the root folder when `dir` is -1 and `name` empty)
// without following a link, if it is root's alone; an invalid descriptor otherwise.
UniqueFd OpenRootFolder(int dir, std::string_view name, int flags = O_PATH) {
  if (name == "." || name == "..") return UniqueFd(-1);
  const std::string n(name.empty() ? "/" : name);
  UniqueFd fd(::openat(dir, n.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !RootOnly(st)) return UniqueFd(-1);
  return fd;
}

// Opens the absolute folder `path` one name at a time from /, every folder root's alone.
UniqueFd OpenRootPath(std::string_view path) {
  if (!path.starts_with('/')) return UniqueFd(-1);
  UniqueFd fd = OpenRootFolder(AT_FDCWD, "");
  while (fd.Valid() && !path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (!name.empty()) fd = OpenRootFolder(fd.Get(), name);
  }
  return fd;
}

// Whether `rel` (names joined by "/") inside `dir` is `exe`'s own file, reached through root's
// folders only and root's alone itself.
bool SameRootFile(int dir, std::string_view rel, const ExeFile& exe) {
  UniqueFd held;  // the folder reached so far, once past `dir`
  int at = dir;
  while (true) {
    const std::size_t slash = rel.find('/');
    const std::string_view name = rel.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) {
      const std::string n(name);
      struct stat st {};
      return ::fstatat(at, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
             RootOnly(st) && st.st_dev == exe.dev && st.st_ino == exe.ino;
    }
    rel = rel.substr(slash + 1);
    held = OpenRootFolder(at, name);
    if (!held.Valid()) return false;
    at = held.Get();
  }
}

// The names of the folders (not links) in `dir`, at most kMaxFolderEntries of them.
std::vector<std::string> Subfolders(int dir) {
  std::vector<std::string> names;
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return names;
  }
  while (names.size() < kMaxFolderEntries) {
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      names.emplace_back(name);
    }
  }
  ::closedir(d);
  return names;
}

// Flatpak application ids are dot-separated names of letters, digits, "_" and "-".
bool ValidFlatpakId(std::string_view id) {
  if (id.empty() || id.size() > 255 || id.front() == '.' || id.back() == '.') return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return id.find("..") == std::string_view::npos;
}

class LinuxProcessInfo final : public ProcessInfo {
 public:
  bool Exists(std::int32_t pid) override {
    if (pid <= 0) return false;
    struct stat st {};
    return ::stat(ProcPath(pid, "").c_str(), &st) == 0;
  }

  std::string Name(std::int32_t pid) override {
    if (pid <= 0) return {};
    std::string comm = ReadSmallFile(ProcPath(pid, "comm"));
    if (comm.ends_with('\n')) comm.pop_back();
    if (comm.size() != kCommLength) return comm;
    const std::string cmdline = ReadSmallFile(ProcPath(pid, "cmdline"));
    const std::string_view argv0(cmdline.c_str());  // up to the first NUL
    return FullProcessName(comm, ReadExecutable(pid), argv0);
  }

  std::string Executable(std::int32_t pid) override {
    if (pid <= 0) return {};
    return ReadExecutable(pid);
  }

  std::string Cgroup(std::int32_t pid) override {
    if (pid <= 0) return {};
    return CgroupV2Path(ReadSmallFile(ProcPath(pid, "cgroup")));
  }

  SandboxClaim Sandbox(std::int32_t pid) override {
    if (pid <= 0) return {};
    // The info file lies in the process's own root and the cgroup name is its user's choice:
    // both only claim. The executable is what the claim is checked against.
    if (std::string id = FlatpakAppId(ReadSmallFile(ProcPath(pid, "root/.flatpak-info")));
        !id.empty()) {
      const bool verified = ExeOfFlatpakApp(StatExe(pid), id);
      return {std::move(id), verified};
    }
    if (std::string name = SnapName(ReadSmallFile(ProcPath(pid, "cgroup"))); !name.empty()) {
      const bool verified = ExeOfSnap(StatExe(pid), name);
      return {std::move(name), verified};
    }
    return {};
  }

 private:
  static ExeFile StatExe(std::int32_t pid) {
    struct stat st {};
    if (::stat(ProcPath(pid, "exe").c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino, ReadExecutable(pid)};
  }
};

}  // namespace

std::string ReadRegularFile(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) return {};
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string text;
  std::array<char, 4096> buf;
  while (text.size() < limit) {
    const ssize_t got = ::read(fd.Get(), buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf.data(), static_cast<std::size_t>(got));
  }
  if (text.size() > limit) text.resize(limit);
  return text;
}

ProcessInfo& SystemProcessInfo() {
  static LinuxProcessInfo info;
  return info;
}

bool ExeOfFlatpakApp(const ExeFile& exe, std::string_view app_id, const std::string& installation) {
  constexpr std::string_view kAppMount = "/app/";
  if (!ValidFlatpakId(app_id) || !exe.path.starts_with(kAppMount)) return false;
  const std::string_view rel = std::string_view(exe.path).substr(kAppMount.size());
  const UniqueFd app = OpenRootPath(installation + "/app/" + std::string(app_id));
  if (!app.Valid()) return false;
  // <arch>/<branch>/<commit>: every deployment, since a running process may still use one that
  // an update has since replaced.
  for (const std::string& arch : Subfolders(app.Get())) {
    const UniqueFd a = OpenRootFolder(app.Get(), arch);
    if (!a.Valid()) continue;
    for (const std::string& branch : Subfolders(a.Get())) {
      const UniqueFd b = OpenRootFolder(a.Get(), branch);
      if (!b.Valid()) continue;
      for (const std::string& commit : Subfolders(b.Get())) {
        if (SameRootFile(b.Get(), commit + "/files/" + std::string(rel), exe)) return true;
      }
    }
  }
  return false;
}

bool ExeOfSnap(const ExeFile& exe, std::string_view name, const std::string& snaps) {
  const std::string prefix = "/snap/" + std::string(name) + "/";
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == ".." ||
      !exe.path.starts_with(prefix)) {
    return false;
  }
  const UniqueFd root = OpenRootPath(snaps);
  return root.Valid() &&
         SameRootFile(root.Get(),
                      std::string_view(exe.path).substr(std::string_view("/snap/").size()), exe);
}

std::string FullProcessName(std::string_view comm, std::string_view exe, std::string_view argv0) {
  if (comm.size() == kCommLength) {
    for (std::string_view candidate : {BaseName(exe), BaseName(argv0)}) {
      if (candidate.size() > comm.size() && candidate.starts_with(comm)) {
        return std::string(candidate);
      }
    }
  }
  return std::string(comm);
}

std::string FlatpakAppId(std::string_view info) {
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

std::string SnapName(std::string_view cgroup) {
  constexpr std::string_view kPrefix = "snap.";
  auto valid_name = [](std::string_view name) {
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
      if (valid_name(name)) return std::string(name);
    }
  }
  return {};
}

}  // namespace vantrel::identity
