/*
 * Turns cgroup ids into paths by searching two tables: ids seen in the folder tree, and ids the
 * last walk did not meet. An id in neither triggers a walk, which rebuilds the first table and
 * empties the second. A failed lookup after the walk goes into the second, so asking again is
 * cheap until a later walk.
 */
#include "collector/cgroup_paths_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

#include "collector/cgroup_linux.h"

namespace vantrel::collector {

std::string CgroupPaths::PathOf(std::uint64_t id, Clock::time_point now) {
  if (id == 0 || !root_.Valid()) return {};
  if (const auto it = known_.find(id); it != known_.end()) return it->second;
  if (missing_.contains(id)) return {};
  if (last_walk_ && now - *last_walk_ < kWalkInterval) return {};
  // Set before the walk, so a walk that fails early also starts the wait.
  last_walk_ = now;
  Walk();
  if (const auto it = known_.find(id); it != known_.end()) return it->second;
  if (missing_.size() >= kMaxMissing) missing_.clear();
  // Must follow Walk(), which empties missing_.
  missing_.insert(id);
  return {};
}

void CgroupPaths::Walk() {
  ++walks_;
  // What a walk finds replaces what is known, so cgroups removed since are forgotten.
  known_.clear();
  missing_.clear();
  struct stat st {};
  if (::fstat(root_.Get(), &st) != 0) return;
  known_.emplace(st.st_ino, "/");
  // Depth first; each level's folder open while its children are read.
  struct Level {
    DIR* dir;
    std::string path;  // "" for the root, else "/a/b"
  };
  std::vector<Level> stack;
  const auto open_level = [&](int at, const char* name, std::string path) {
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    stack.push_back({dir, std::move(path)});
  };
  open_level(root_.Get(), ".", "");
  std::size_t walked = 0;
  while (!stack.empty()) {
    Level& level = stack.back();
    const dirent* e = ::readdir(level.dir);
    if (e == nullptr) {
      ::closedir(level.dir);
      stack.pop_back();
      continue;
    }
    const std::string_view name = e->d_name;
    if (e->d_type != DT_DIR || name == "." || name == "..") continue;
    // Stopping early keeps the entries gathered so far.
    if (++walked > kMaxWalked || known_.size() >= kMaxKnown) {
      for (Level& l : stack) ::closedir(l.dir);
      return;
    }
    std::string path = level.path + "/" + std::string(name);
    known_.emplace(e->d_ino, path);
    // The root is level 1, so folders 32 deep are recorded but not opened.
    if (static_cast<int>(stack.size()) < kMaxDepth) {
      // The push may move the stack's storage, so `level` must not be used after this call.
      open_level(::dirfd(level.dir), e->d_name, std::move(path));
    }
  }
}

CgroupPaths SystemCgroupPaths() {
  auto root = OpenCgroupRoot();
  return CgroupPaths(root ? std::move(*root) : UniqueFd(-1));
}

}  // namespace vantrel::collector
