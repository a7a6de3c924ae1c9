// The service of this OS as `install --now` writes and starts it and `install --uninstall`
// stops and removes it: one definition per platform (install_linux.cpp, install_darwin.cpp),
// on the parts they share (install.cpp).
#ifndef VANTREL_CLI_INSTALL_DAEMON_H_
#define VANTREL_CLI_INSTALL_DAEMON_H_

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::cli {

inline constexpr std::string_view kDarwinLabel = "com.tindral.vantrel";
inline constexpr std::string_view kDarwinPlist =
    "/Library/LaunchDaemons/com.tindral.vantrel.plist";
inline constexpr std::string_view kDarwinLog = "/var/log/vantrel.log";
inline constexpr std::string_view kLinuxService = "vantrel";
inline constexpr std::string_view kLinuxUnit = "/etc/systemd/system/vantrel.service";
// Where --now keeps a push password that was only in the installing shell's environment.
inline constexpr std::string_view kDarwinPushPassword =
    "/Library/Application Support/vantrel/push-password";
inline constexpr std::string_view kLinuxPushPassword = "/etc/vantrel/push-password";

// This OS's place for the kept push password (one of the two above).
std::string_view PushPasswordPath();

// Writes this OS's service definition for `exe watch --db <db> <watch_args...>` and starts it,
// saying so on `out`; `push_password`, when not empty, is kept for it first
// (WritePushPassword), the unit's arguments already naming its file.
Status ActivateDaemon(const std::string& exe, const std::string& db,
                      std::span<const std::string> watch_args, std::string_view push_password,
                      std::ostream& out);

// Stops the service and removes its definition and kept password, saying so on `out`. Every
// step is tried, and each one that fails is one line: all but the last on `err` ("vantrel:
// <what failed>"), the last as the error ("stop vantrel: systemctl exited with status 1",
// "remove <path>: <reason>").
Status DeactivateDaemon(std::ostream& out, std::ostream& err);

// ---- shared by the platforms' definitions (install.cpp) ----

// The program with its arguments, started with this process's output; an error when it cannot
// start or exits non-zero.
Status RunService(const std::string& name, std::vector<std::string> args);

// Keeps `password` in PushPasswordPath(), root's alone (its folder 0700 when made here, the file
// 0600), for the service's --password-file. Nothing when `password` is empty.
Status WritePushPassword(std::string_view password);

// `step` as one step of an uninstall: its failure, if any, as "<what>: <cause>".
Status UninstallStep(Status step, std::string_view what);

// Removes the file at `path`; one that is not there is no failure. Errors:
// "remove <path>: <reason>".
Status RemoveFile(std::string_view path);

// The end of an uninstall whose steps gave `steps`: the success line on `out` when none
// failed, else the failures as DeactivateDaemon says.
Status FinishUninstall(std::span<const Status> steps, std::ostream& out, std::ostream& err);

}  // namespace vantrel::cli

#endif  // VANTREL_CLI_INSTALL_DAEMON_H_
