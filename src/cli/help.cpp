/*
 * Prints the root's help when no topic is given, or else the help of the direct subcommand whose
 * name equals the topic; any other topic is an error. The tree is read when the action runs, so
 * subcommands registered later are found too.
 */
#include <ostream>

#include "base/strings.h"
#include "cli/command.h"

namespace vantrel::cli {

Command NewHelpCmd(CLI::App& root, Globals& globals) {
  CLI::App* cmd = root.add_subcommand("help", "Help about any command");
  auto topic = std::make_shared<std::string>();
  cmd->add_option("command", *topic, "Command to describe");
  AddDbFlag(*cmd, globals);
  return {cmd, [&root, &globals, topic]() -> Status {
            if (topic->empty()) {
              // The root's own help: root.help() would describe the selected "help" command.
              *globals.out << root.get_formatter()->make_help(&root, "", CLI::AppFormatMode::Normal);
              return Ok();
            }
            // The empty filter lists all subcommands, not just the parsed one.
            for (const CLI::App* sub : root.get_subcommands({})) {
              if (sub->get_name() == *topic) {
                *globals.out << sub->help(root.get_name());
                return Ok();
              }
            }
            return Fail(MakeError(ErrorCode::kInvalidArgument, "unknown help topic {}", Quote(*topic)));
          }};
}

}  // namespace vantrel::cli
