// What every subcommand gets from the root and gives back to it.
#ifndef VANTREL_CLI_COMMAND_H_
#define VANTREL_CLI_COMMAND_H_

#include <CLI/CLI.hpp>

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::cli {

// The program's version text, fixed at build time.
inline constexpr std::string_view kVersion = VANTREL_VERSION;

// The database file that the installed service writes, per platform.
inline constexpr std::string_view kDarwinSystemDB = "/var/db/vantrel/vantrel.db";
inline constexpr std::string_view kLinuxSystemDB = "/var/lib/vantrel/vantrel.db";
// The system database of the platform the program runs on.
std::string_view SystemDBPath();

// State shared by the whole tree while one command line runs.
struct Globals {
  std::string db;  // the persistent --db flag
  std::vector<std::string> geoip;  // --geoip of the commands that record (cli/owners.h)
  std::ostream* out = nullptr;  // results
  std::ostream* err = nullptr;  // progress lines and notes
  bool out_is_terminal = false;  // results go to a terminal (a person reads them)
  // The exit status of a command that succeeds: 0 but for `run`, which passes on its command's.
  int exit_status = 0;
};

using Action = std::function<Status()>;

// A subcommand as registered on the root: its parser node and what it runs.
struct Command {
  CLI::App* app = nullptr;
  Action run;
};

// Adds the persistent --db flag to `cmd`, bound to the shared value.
void AddDbFlag(CLI::App& cmd, Globals& globals);

// Subcommand constructors, each adding its node to `root`.
Command NewVersionCmd(CLI::App& root, Globals& globals);
Command NewScanCmd(CLI::App& root, Globals& globals);
Command NewCaptureCmd(CLI::App& root, Globals& globals);
Command NewRunCmd(CLI::App& root, Globals& globals);
Command NewWatchCmd(CLI::App& root, Globals& globals);
Command NewTopCmd(CLI::App& root, Globals& globals);
Command NewReportCmd(CLI::App& root, Globals& globals);
Command NewExportCmd(CLI::App& root, Globals& globals);
Command NewOpenCmd(CLI::App& root, Globals& globals);
Command NewServeCmd(CLI::App& root, Globals& globals);
Command NewInstallCmd(CLI::App& root, Globals& globals);
Command NewPushCmd(CLI::App& root, Globals& globals);
Command NewFleetCmd(CLI::App& root, Globals& globals);

// The help and shell-completion subcommands, built from the finished tree.
Command NewHelpCmd(CLI::App& root, Globals& globals);
Command NewCompletionCmd(CLI::App& root, Globals& globals);

}  // namespace vantrel::cli

#endif  // VANTREL_CLI_COMMAND_H_
