// The systemd service of `install --now` and `install --uninstall`.
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <ostream>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "base/platform.h"
#include "cli/install.h"
#include "cli/install_daemon.h"

namespace vantrel::cli {
namespace {

bool SystemdRunning() {
  // The test systemd's own tools use: this folder exists only while systemd is PID 1.
  struct stat st {};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// `done` says what could not be done: "installed" or "removed".
Status RequireSystemd(std::string_view done) {
  if (SystemdRunning()) return Ok();
  return Fail(MakeError("systemd is not running on this machine, so the service cannot be {} "
                        "here; start `vantrel watch` under your process manager instead",
                        done));
}

}  // namespace

std::string_view PushPasswordPath() { return kLinuxPushPassword; }

Status ActivateDaemon(const std::string& exe, const std::string& db,
                      std::span<const std::string> watch_args, std::string_view push_password,
                      std::ostream& out) {
  TRY(RequireSystemd("installed"));
  const ServiceDefinition unit = TRY(DaemonUnit(exe, db, kBuildOS, watch_args));
  TRY(WritePushPassword(push_password));
  TRY(WriteFileAtomic(std::string(kLinuxUnit), unit.definition, 0644));
  TRY(RunService("systemctl", {"daemon-reload"}));
  TRY(RunService("systemctl", {"enable", "--now", std::string(kLinuxService)}));
  out << fmt::format("installed and started {} (logs: journalctl -u {})\n", kLinuxService,
                     kLinuxService);
  return Ok();
}

Status DeactivateDaemon(std::ostream& out, std::ostream& err) {
  TRY(RequireSystemd("removed"));
  const std::array<Status, 4> steps = {
      UninstallStep(RunService("systemctl", {"disable", "--now", std::string(kLinuxService)}),
                    fmt::format("stop {}", kLinuxService)),
      RemoveFile(kLinuxUnit),
      RemoveFile(kLinuxPushPassword),
      UninstallStep(RunService("systemctl", {"daemon-reload"}), "reload systemd"),
  };
  return FinishUninstall(steps, out, err);
}

}  // namespace vantrel::cli
