/*
 * Finds the Debian package of a path from dpkg's lists held in memory. PackageOf takes the lock,
 * lets Refresh reload the lists when they are due and changed, then searches for the path and,
 * failing that, for its merged-/usr twin. Refresh packs all paths into one string and sorts small
 * index records over it, and Find relies on that order for its binary search. Refresh and Find
 * take no lock themselves, so the caller must hold mu_.
 */
#include "identity/dpkg_packages_linux.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "identity/process_info_linux.h"

namespace vantrel::identity {
namespace {

// dpkg's lists of this machine total a few megabytes; a larger one is not dpkg's.
constexpr std::size_t kMaxListSize = 64 * 1024 * 1024;
constexpr std::size_t kMaxLists = 100000;

std::int64_t MtimeNs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The other name of a path under merged /usr: /usr/bin/x for /bin/x and the other way, for
// the folders that Debian merged; empty for any other path.
std::string UsrMergeAlias(std::string_view path) {
  static constexpr std::array<std::string_view, 6> kMerged = {"bin/",   "sbin/",  "lib/",
                                                              "lib32/", "lib64/", "libx32/"};
  constexpr std::string_view kUsr = "/usr/";
  for (const std::string_view dir : kMerged) {
    if (path.starts_with(kUsr) && path.substr(kUsr.size()).starts_with(dir)) {
      // Keeps the slash that ends /usr/, so /usr/bin/x gives /bin/x. The folder names end in a
      // slash, so /bin alone has no alias.
      return std::string(path.substr(kUsr.size() - 1));
    }
    if (path.size() > 1 && path.substr(1).starts_with(dir)) return "/usr" + std::string(path);
  }
  return {};
}

}  // namespace

std::string DpkgPackages::PackageOf(std::string_view path) {
  if (path.empty() || path.front() != '/') return {};
  const std::lock_guard lock(mu_);
  Refresh();
  // The path as given goes first, so the alias matters only when no list holds that spelling.
  if (std::string found = Find(path); !found.empty()) return found;
  const std::string alias = UsrMergeAlias(path);
  return alias.empty() ? std::string() : Find(alias);
}

std::string DpkgPackages::Find(std::string_view path) const {
  const auto text = [this](const File& f) {
    return std::string_view(paths_).substr(f.offset, f.length);
  };
  const auto it = std::lower_bound(files_.begin(), files_.end(), path,
                                   [&](const File& f, std::string_view p) { return text(f) < p; });
  if (it == files_.end() || text(*it) != path) return {};
  return packages_[it->package];
}

void DpkgPackages::Refresh() {
  const auto now = std::chrono::steady_clock::now();
  if (loaded_ && now - checked_ < kRecheck) return;
  checked_ = now;
  const std::int64_t mtime = MtimeNs(info_dir_);
  // A folder that cannot be read has the time -1, and loaded_ tells that apart from never having
  // looked, so a missing folder is not opened again until its time changes.
  if (loaded_ && mtime == loaded_mtime_ns_) return;
  loaded_ = true;
  // The time was taken before the reading starts, so a change made meanwhile still differs from it
  // at a later recheck.
  loaded_mtime_ns_ = mtime;
  paths_.clear();
  files_.clear();
  packages_.clear();
  DIR* dir = ::opendir(info_dir_.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> lists;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.size() > 5 && name.ends_with(".list") && lists.size() < kMaxLists) {
      lists.emplace_back(name);
    }
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting the names settles which package wins a path that several
  // list.
  std::sort(lists.begin(), lists.end());
  for (const std::string& list : lists) {
    const std::string text = ReadRegularFile(info_dir_ + "/" + list, kMaxListSize);
    std::string_view package = std::string_view(list).substr(0, list.size() - 5);
    package = package.substr(0, package.find(':'));
    const auto index = static_cast<std::uint32_t>(packages_.size());
    packages_.emplace_back(package);
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.size() < 2 || line.front() != '/') continue;
      // Offsets are stored and not views, because paths_ may move in memory as it grows.
      files_.push_back({static_cast<std::uint32_t>(paths_.size()),
                        static_cast<std::uint32_t>(line.size()), index});
      paths_.append(line);
    }
  }
  const auto text = [this](const File& f) {
    return std::string_view(paths_).substr(f.offset, f.length);
  };
  // A path two packages list (a folder, mostly) keeps the first package in list order.
  std::stable_sort(files_.begin(), files_.end(),
                   [&](const File& a, const File& b) { return text(a) < text(b); });
  // unique keeps the first of equal neighbours, which the stable sort left in list order.
  files_.erase(std::unique(files_.begin(), files_.end(),
                           [&](const File& a, const File& b) { return text(a) == text(b); }),
               files_.end());
}

DpkgPackages& SystemPackages() {
  static DpkgPackages packages;
  return packages;
}

}  // namespace vantrel::identity
