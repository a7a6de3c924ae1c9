// Linux identity: an application is its executable, except that every process of one sandboxed
// application (a flatpak or a snap) belongs to that application. Linux has no bundles and no
// signing tools, so nothing is run.
#include "identity/resolver.h"

namespace vantrel::identity {
namespace {

constexpr std::string_view kPlatform = "linux";

class LinuxRules final : public IdentityRules {
 public:
  explicit LinuxRules(ProcessInfo& info) : info_(info) {}

  Resolved resolve(std::int32_t pid, std::string name, std::string path) override {
    lookUpProcess(info_, pid, name, path);
    model::App app;
    app.Name = name;
    app.ExePath = path;
    app.Platform = std::string(kPlatform);
    // Sandboxed applications run many differently named helpers; the application id names
    // them all, as a bundle does on macOS.
    if (std::string id = info_.SandboxAppID(pid); !id.empty()) {
      app.BundleID = id;
      app.Name = std::move(id);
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
