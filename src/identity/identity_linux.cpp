// Linux identity, most trusted first (model::IdentityKey): every process of one sandboxed
// application (a flatpak or a snap) belongs to that application when the system confirms the
// claim; a desktop application started by a user's service manager is its application id; a
// shared interpreter run by a system unit is that unit; anything else is its executable. An
// unconfirmed sandbox claim stays visible in the name ("<id> (unverified)") under a key of its
// own, so a process that forged it is never filed under the real application.
//
// A unit name is taken from where only its manager can have made it (cgroup_path.h): a system
// unit's folder sits in root's slices; a desktop application's in the app.slice of a user's
// own manager, which no other user can write, so the id is that user's word about that user's
// own processes, as a macOS bundle's id is its maker's. Every process also carries its unit,
// its container (with the name and image its runtime's state gives) and its executable's
// Debian package. Linux has no bundles and no signing tools, so nothing is run.
#include "identity/identity_linux.h"

#include "identity/cgroup_path.h"

namespace vantrel::identity {
namespace {

constexpr std::string_view kPlatform = "linux";

class LinuxRules final : public IdentityRules {
 public:
  LinuxRules(ProcessInfo& info, DpkgPackages& packages, ContainerState containers)
      : info_(info), packages_(packages), containers_(std::move(containers)) {}

  Resolved Resolve(std::int32_t pid, std::string name, std::string path,
                   std::string cgroup) override {
    LookUpProcess(info_, pid, name, path);
    // The cgroup the kernel saw the socket made in is the caller's; a live process's is its
    // present one.
    if (cgroup.empty()) cgroup = info_.Cgroup(pid);
    CgroupFacts facts = ParseCgroupPath(cgroup);

    model::App app;
    app.exe_path = path;
    app.platform = std::string(kPlatform);
    app.unit = std::move(facts.unit);
    app.system_unit = facts.system_unit;
    app.container = std::move(facts.container);
    // Sandboxed applications run many differently named helpers; the application id names
    // them all, as a bundle does on macOS.
    if (SandboxClaim claim = info_.Sandbox(pid); !claim.app_id.empty()) {
      if (claim.verified) {
        app.bundle_id = std::move(claim.app_id);
      } else {
        app.claimed_id = std::move(claim.app_id);
      }
    } else if (!facts.desktop_app_id.empty()) {
      app.bundle_id = std::move(facts.desktop_app_id);
    }
    if (!app.container.empty()) {
      containers_.Describe(app.container);
    } else if (!path.empty()) {
      // A container's paths are its own image's, which the host's package lists do not cover.
      app.package = packages_.PackageOf(path);
    }
    app.name = model::DisplayName(app, name);
    return {std::move(app), std::move(name), std::move(path)};
  }

 private:
  ProcessInfo& info_;
  DpkgPackages& packages_;
  ContainerState containers_;
};

}  // namespace

std::unique_ptr<IdentityRules> NewPlatformRules(ProcessInfo& info, CommandRunner&) {
  return std::make_unique<LinuxRules>(info, SystemPackages(), ContainerState());
}

std::unique_ptr<IdentityRules> NewLinuxRules(ProcessInfo& info, DpkgPackages& packages,
                                             ContainerState containers) {
  return std::make_unique<LinuxRules>(info, packages, std::move(containers));
}

}  // namespace vantrel::identity
