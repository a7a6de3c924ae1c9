// macOS process information from libproc.
#include <libproc.h>
#include <signal.h>
#include <sys/param.h>
#include <sys/proc_info.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include "identity/process_info.h"

namespace vantrel::identity {
namespace {

class DarwinProcessInfo final : public ProcessInfo {
 public:
  bool Exists(std::int32_t pid) override {
    if (pid <= 0) return false;
    // A process of another user exists too, even though it may not be signalled.
    return ::kill(pid, 0) == 0 || errno == EPERM;
  }

  std::string Name(std::int32_t pid) override {
    // proc_name gives the long name (up to 2 * MAXCOMLEN) where the kernel keeps one.
    std::array<char, 2 * MAXCOMLEN + 1> buf{};
    const int n = ::proc_name(pid, buf.data(), static_cast<std::uint32_t>(buf.size()));
    if (n <= 0) return {};
    return std::string(buf.data(), static_cast<std::size_t>(n));
  }

  std::string Executable(std::int32_t pid) override {
    std::array<char, PROC_PIDPATHINFO_MAXSIZE> buf{};
    const int n = ::proc_pidpath(pid, buf.data(), static_cast<std::uint32_t>(buf.size()));
    if (n <= 0) return {};
    return std::string(buf.data(), static_cast<std::size_t>(n));
  }

  // Bundles already gather an application's processes on macOS.
  SandboxClaim Sandbox(std::int32_t) override { return {}; }
};

}  // namespace

ProcessInfo& SystemProcessInfo() {
  static DarwinProcessInfo info;
  return info;
}

}  // namespace vantrel::identity
