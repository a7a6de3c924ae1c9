// Service definitions for `vantrel watch` and the install command.
#ifndef VANTREL_CLI_INSTALL_H_
#define VANTREL_CLI_INSTALL_H_

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::cli {

struct ServiceDefinition {
  std::string definition;    // the unit, property list or commands; ends with a line end
  std::string instructions;  // how to install and remove it by hand; no final line end
};

// The service definition that runs `exe watch --db <system db>` on `os` ("darwin", "linux",
// "windows", or any other name). The path is escaped where the format needs it.
ServiceDefinition daemonUnit(std::string_view exe, std::string_view os);

// The path as one word of a systemd command line: unchanged when it holds nothing special.
std::string SystemdQuote(std::string_view path);

// Fails with "this needs root — re-run with sudo" unless the effective user is root.
Status requirePrivilege();

}  // namespace vantrel::cli

#endif  // VANTREL_CLI_INSTALL_H_
