// Service definitions for `vantrel watch` and the install command.
#ifndef VANTREL_CLI_INSTALL_H_
#define VANTREL_CLI_INSTALL_H_

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::cli {

struct ServiceDefinition {
  std::string definition;    // the unit, property list or commands; ends with a line end
  std::string instructions;  // how to install and remove it by hand; no final line end
};

// The service definition that runs `exe watch --db <db> <watch_args...>` on `os` ("darwin",
// "linux", "windows", or any other name); an empty `db` means the system database of `os`.
// The paths and the arguments are written
// by the format's own rules, so its reader gets them back byte for byte; a path the format
// cannot hold (a quote, backslash or control character in systemd's program path, a control
// character in a property list, invalid UTF-8, a double quote on Windows) is an error that
// names it.
Result<ServiceDefinition> DaemonUnit(std::string_view exe, std::string_view db,
                                     std::string_view os,
                                     std::span<const std::string> watch_args = {});

// The words as one systemd command line (ExecStart=), the first being the program: each word
// quoted and escaped by the rules of systemd.service(5) and systemd.syntax(7), a word that
// needs nothing written as it is. "%" is doubled in every word and "$" in every word but the
// program, which systemd does not expand. Fails for a program path that systemd refuses (one
// with a quote, a backslash or a control character, or a leading prefix character @ - : + !)
// and for any word that is not valid UTF-8.
Result<std::string> SystemdCommandLine(std::span<const std::string> argv);

// Fails with "this needs root — re-run with sudo" unless the effective user is root.
Status RequirePrivilege();

}  // namespace vantrel::cli

#endif  // VANTREL_CLI_INSTALL_H_
