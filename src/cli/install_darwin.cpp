// The launchd daemon of `install --now` and `install --uninstall`.
#include <fmt/format.h>

#include <array>
#include <ostream>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "base/platform.h"
#include "cli/install.h"
#include "cli/install_daemon.h"

namespace vantrel::cli {

std::string_view PushPasswordPath() { return kDarwinPushPassword; }

Status ActivateDaemon(const std::string& exe, const std::string& db,
                      std::span<const std::string> watch_args, std::string_view push_password,
                      std::ostream& out) {
  // Built before anything is changed, so a value the property list cannot hold leaves the
  // installed daemon as it was.
  const ServiceDefinition unit = TRY(DaemonUnit(exe, db, kBuildOS, watch_args));
  // Has to precede the load: RunAtLoad starts the service at once, and its arguments may already
  // name this file.
  TRY(WritePushPassword(push_password));
  TRY(WriteFileAtomic(std::string(kDarwinPlist), unit.definition, 0644));
  // A daemon loaded before is unloaded first; none loaded is no failure.
  (void)RunService("launchctl", {"unload", "-w", std::string(kDarwinPlist)});
  TRY(RunService("launchctl", {"load", "-w", std::string(kDarwinPlist)}));
  out << fmt::format("installed and started {} (logs: {})\n", kDarwinLabel, kDarwinLog);
  return Ok();
}

Status DeactivateDaemon(std::ostream& out, std::ostream& err) {
  // A braced list is evaluated from left to right, so the job is unloaded while its property list
  // still exists. A failed step is stored and does not keep the later ones from running.
  const std::array<Status, 3> steps = {
      UninstallStep(RunService("launchctl", {"unload", "-w", std::string(kDarwinPlist)}),
                    fmt::format("stop {}", kDarwinLabel)),
      RemoveFile(kDarwinPlist),
      RemoveFile(kDarwinPushPassword),
  };
  return FinishUninstall(steps, out, err);
}

}  // namespace vantrel::cli
