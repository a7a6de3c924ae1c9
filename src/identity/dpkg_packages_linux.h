// Which Debian package installed a file: dpkg's file lists (<info>/<package>[:<arch>].list,
// one path a line), read on the first question and again when dpkg has changed them.
#ifndef VANTREL_IDENTITY_DPKG_PACKAGES_LINUX_H_
#define VANTREL_IDENTITY_DPKG_PACKAGES_LINUX_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::identity {

// Thread-safe. A lookup costs a binary search over the sorted paths; the first one, and the first
// after dpkg has changed its folder (looked at no more than every kRecheck), reads every list
// (about 30 ms for 900 packages).
class DpkgPackages {
 public:
  static constexpr std::chrono::seconds kRecheck{5};

  explicit DpkgPackages(std::string info_dir = "/var/lib/dpkg/info")
      : info_dir_(std::move(info_dir)) {}

  // The package whose file list holds `path` (without its architecture: "libc6"), trying the
  // other half of a merged-/usr alias too (/bin/bash for /usr/bin/bash and the other way);
  // empty when none does or the lists cannot be read.
  std::string PackageOf(std::string_view path);

 private:
  void Refresh();
  std::string Find(std::string_view path) const;

  const std::string info_dir_;
  std::mutex mu_;
  bool loaded_ = false;                              // guarded by mu_
  std::int64_t loaded_mtime_ns_ = -1;                // guarded by mu_
  std::chrono::steady_clock::time_point checked_{};  // guarded by mu_
  // Every listed path, one after another in `paths_`; `files_` indexes them in byte order.
  struct File {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t package;  // index into packages_
  };
  std::string paths_;                  // guarded by mu_
  std::vector<File> files_;            // guarded by mu_
  std::vector<std::string> packages_;  // guarded by mu_
};

// The system's lists, shared by every resolver of the program.
DpkgPackages& SystemPackages();

}  // namespace vantrel::identity

#endif  // VANTREL_IDENTITY_DPKG_PACKAGES_LINUX_H_
