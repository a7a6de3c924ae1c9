/*
 * Adds the `version` subcommand, whose action writes the program's version and build facts to the
 * shared output stream, then the default database path when one can be found.
 */
#include <fmt/format.h>

#include <ostream>

#include "base/platform.h"
#include "cli/command.h"
#include "store/store.h"

namespace vantrel::cli {

// The action keeps `globals` by reference and reads its `out` only when it runs, so `globals` must
// outlive the returned command.
Command NewVersionCmd(CLI::App& root, Globals& globals) {
  CLI::App* cmd = root.add_subcommand("version", "Print version and build info");
  AddDbFlag(*cmd, globals);
  return {cmd, [&globals]() -> Status {
            std::ostream& out = *globals.out;
            out << fmt::format("vantrel {}\n", kVersion);
            out << fmt::format("  {:<11}{}\n", "c++:", kCompiler);
            out << fmt::format("  {:<11}{}/{}\n", "platform:", kBuildOS, kBuildArch);
            out << fmt::format("  {:<11}{}\n", "build:", "capture-enabled (domains via DNS/SNI capture)");
            if (auto path = store::DefaultDBPath()) out << fmt::format("  {:<11}{}\n", "db:", *path);
            return Ok();
          }};
}

}  // namespace vantrel::cli
