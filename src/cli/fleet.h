// The fleet commands' shared flags: where the ClickHouse server is and who logs in.
#ifndef VANTREL_CLI_FLEET_H_
#define VANTREL_CLI_FLEET_H_

#include <CLI/CLI.hpp>

#include <string>

#include "base/error.h"
#include "fleet/clickhouse.h"
#include "fleet/host.h"

namespace vantrel::cli {

struct FleetTargetFlags {
  std::string url;
  std::string password_file;
  std::string ca_file;
};

// Adds the URL option under `name` (--to or --from) and the login flags.
void AddFleetTargetFlags(CLI::App& cmd, FleetTargetFlags& flags, const std::string& name);

// The target the flags name. The URL's password is refused on the command line.
Result<fleet::Target> FleetTarget(const FleetTargetFlags& flags);

// This host, with the --host-id/--host-name overrides applied.
Result<fleet::Host> FleetHost(const std::string& id, const std::string& name);

}  // namespace vantrel::cli

#endif  // VANTREL_CLI_FLEET_H_
