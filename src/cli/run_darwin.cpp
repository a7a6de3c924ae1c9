// `vantrel run` tells a command's traffic from everything else's by the kernel's cgroup v2, which
// macOS does not have: the command is listed, and says so in one line without starting anything.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace vantrel::cli {

Command NewRunCmd(CLI::App& root, Globals& /*globals*/) {
  CLI::App* cmd = root.add_subcommand(
      "run", "Run a command and list every destination its process tree contacts (Linux only)");
  auto command = std::make_shared<std::vector<std::string>>();
  cmd->add_option("command", *command, "the command and its arguments, after --")
      ->option_text("-- COMMAND [ARGS...]");
  cmd->allow_extras();
  return {cmd, []() -> Status {
            return Fail(MakeError(ErrorCode::kPermission,
                                  "run needs Linux's cgroup v2 to follow a command's processes; "
                                  "this system has none (command not started)"));
          }};
}

}  // namespace vantrel::cli
