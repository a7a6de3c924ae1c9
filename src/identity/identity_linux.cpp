// Linux identity: an application is its executable, except that every process of one sandboxed
// application (a flatpak or a snap) belongs to that application when the system confirms the
// claim. An unconfirmed claim stays visible in the name ("<id> (unverified)") under a key of its
// own, so a process that forged it is never filed under the real application. Linux has no
// bundles and no signing tools, so nothing is run.
#include "identity/resolver.h"

namespace vantrel::identity {
namespace {

constexpr std::string_view kPlatform = "linux";
constexpr std::string_view kUnverified = " (unverified)";

class LinuxRules final : public IdentityRules {
 public:
  explicit LinuxRules(ProcessInfo& info) : info_(info) {}

  Resolved Resolve(std::int32_t pid, std::string name, std::string path) override {
    LookUpProcess(info_, pid, name, path);
    model::App app;
    app.name = name;
    app.exe_path = path;
    app.platform = std::string(kPlatform);
    // Sandboxed applications run many differently named helpers; the application id names
    // them all, as a bundle does on macOS.
    if (SandboxClaim claim = info_.Sandbox(pid); !claim.app_id.empty()) {
      if (claim.verified) {
        app.bundle_id = claim.app_id;
        app.name = std::move(claim.app_id);
      } else {
        app.name = claim.app_id + std::string(kUnverified);
        app.claimed_id = std::move(claim.app_id);
      }
    }
    return {std::move(app), std::move(name), std::move(path)};
  }

 private:
  ProcessInfo& info_;
};

}  // namespace

std::unique_ptr<IdentityRules> NewPlatformRules(ProcessInfo& info, CommandRunner&) {
  return std::make_unique<LinuxRules>(info);
}

}  // namespace vantrel::identity
