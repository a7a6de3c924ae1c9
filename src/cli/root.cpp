/*
 * Assembles the command tree, parses the arguments against it and runs the one command they
 * select. The New...Cmd functions add their options to the root and return a Command pairing the
 * subcommand with a closure; Execute parses first, then looks for the parsed subcommand and calls
 * its closure. One Globals object, bound by reference, carries the streams, the --db text and the
 * exit status between them. Failures of either stage end up in a single Status, printed once at
 * the end.
 */
#include "cli/root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <vector>

#include "base/platform.h"
#include "base/strings.h"
#include "cli/command.h"
#include "report/export.h"

namespace vantrel::cli {
namespace {

constexpr const char* kShort = "Per-application network inventory: apps \u2192 processes \u2192 domains \u2192 port/protocol";
constexpr const char* kLong =
    "vantrel scans the local machine and reports, per application, the process\n"
    "names it runs as, the domains it contacts, and the port + protocol used.\n"
    "Add sudo for full-host visibility and domain capture.";

// Filled in place, because the commands refer to subcommands that `root` owns. Members are
// destroyed in reverse order, so the commands go before the root they refer to.
struct Tree {
  CLI::App root;
  std::vector<Command> commands;
};

void NewRoot(Tree& tree, Globals& globals) {
  CLI::App& root = tree.root;
  root.name("vantrel");
  root.description(std::string(kShort) + "\n\n" + kLong);
  root.footer("Use \"vantrel [command] --help\" for more information about a command.");
  // Zero is allowed so that a bare `vantrel` parses and Execute can answer with the help.
  root.require_subcommand(0, 1);
  // An option that a subcommand does not know is not handed up to the root, so a command accepts
  // --db after its name only if it calls AddDbFlag itself.
  root.fallthrough(false);
  AddDbFlag(root, globals);

  // The commands, in the order the help lists them.
  tree.commands.push_back(NewVersionCmd(root, globals));
  tree.commands.push_back(NewScanCmd(root, globals));
  tree.commands.push_back(NewCaptureCmd(root, globals));
  tree.commands.push_back(NewRunCmd(root, globals));
  tree.commands.push_back(NewWatchCmd(root, globals));
  tree.commands.push_back(NewReportCmd(root, globals));
  tree.commands.push_back(NewExportCmd(root, globals));
  tree.commands.push_back(NewOpenCmd(root, globals));
  tree.commands.push_back(NewServeCmd(root, globals));
  tree.commands.push_back(NewInstallCmd(root, globals));
  tree.commands.push_back(NewPushCmd(root, globals));
  tree.commands.push_back(NewFleetCmd(root, globals));

  // Help and completion describe the tree, so they come last.
  tree.commands.push_back(NewHelpCmd(root, globals));
  tree.commands.push_back(NewCompletionCmd(root, globals));
}

// CLI11 reports an unknown subcommand as an unexpected argument of the root.
std::string ParseErrorMessage(const CLI::App& root, const CLI::ParseError& e) {
  // The better message needs a leftover word and no selected command: `vantrel nosuch` gets it,
  // while `vantrel --nosuch` and `vantrel version --nosuch` keep CLI11's text.
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr && root.get_subcommands().empty()) {
    const auto extras = root.remaining();
    if (!extras.empty() && !extras.front().starts_with("-")) {
      return "unknown command " + Quote(extras.front()) + " for \"vantrel\"";
    }
  }
  return e.what();
}

}  // namespace

std::string_view SystemDBPath() { return kBuildOS == "darwin" ? kDarwinSystemDB : kLinuxSystemDB; }

// Follows CLI11's validator convention: an empty result accepts the value, any other text is the
// error. Only the exact text :memory: and the prefix file: are refused, so the ./ spellings
// suggested in the messages pass.
std::string CheckDBFlag(const std::string& value) {
  if (value.empty()) return "empty path (leave --db out for the default database)";
  if (value == ":memory:") {
    return "\":memory:\" would be a throwaway in-memory database (write ./:memory: for a file of "
           "that name)";
  }
  if (value.starts_with("file:")) {
    return Quote(value) + " is a URI, not a path (write ./" + value + " for a file of that name)";
  }
  return {};
}

void AddDbFlag(CLI::App& cmd, Globals& globals) {
  cmd.add_option("--db", globals.db, "SQLite database path (default: per-user config dir)")
      ->option_text("TEXT")
      ->check(CLI::Validator(CheckDBFlag, "", "database path"));
}

void IgnoreExtraArgs(CLI::App& cmd) {
  // A hidden positional takes the words; unknown flags still fail.
  auto words = std::make_shared<std::vector<std::string>>();
  // The empty group keeps the positional out of the help.
  cmd.add_option("args", *words)->group("");
  cmd.callback([words] {});  // keeps the storage alive as long as the command
}

// A flag is taken as it is, without looking at the disk. Only the system path is tested, and any
// failure of stat, not just a missing file, falls back to the default.
std::string ResolveDbPath(const std::string& db_flag) {
  if (!db_flag.empty()) return db_flag;
  if (::geteuid() != 0) return {};
  const std::string system(SystemDBPath());
  struct stat st {};
  if (::stat(system.c_str(), &st) == 0) return system;
  return {};
}

Result<std::unique_ptr<store::Store>> OpenStore(const std::string& db_flag) {
  return store::Store::Open(ResolveDbPath(db_flag));
}

Result<std::unique_ptr<store::Store>> OpenStoreForReading(const std::string& db_flag) {
  return store::Store::OpenReadOnly(ResolveDbPath(db_flag));
}

int Execute(int argc, const char* const* argv) { return Execute(argc, argv, std::cout, std::cerr); }

int Execute(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  Globals globals;
  globals.out = &out;
  globals.err = &err;
  Tree tree;
  Status status;
  try {
    NewRoot(tree, globals);
    try {
      tree.root.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      // CallForHelp derives from ParseError, so this handler has to stand first. After `vantrel
      // report --help` CLI11 hands the call on to the selected subcommand, which gives that
      // command's help.
      out << tree.root.help();
      return 0;
    } catch (const CLI::ParseError& e) {
      status = Fail(MakeError(ErrorCode::kInvalidArgument, "{}", ParseErrorMessage(tree.root, e)));
    }
    // A Status nobody has assigned counts as success, so this is reached with success exactly when
    // the parse went through.
    if (status) {
      const Command* selected = nullptr;
      for (const Command& c : tree.commands) {
        if (c.app->parsed()) selected = &c;
      }
      if (selected == nullptr) {
        out << tree.root.help();
        return 0;
      }
      // Runs inside the outer try, so an exception from a command also becomes a one-line error
      // and status 1.
      status = selected->run();
    }
  } catch (const std::exception& e) {
    status = Fail(MakeError("{}", e.what()));
  }
  out.flush();
  // Results that never reached their reader (a full disk, a closed pipe) are a failure too.
  if (status && !out) status = Fail(report::WriteError());
  if (!status) {
    err << "vantrel: " << status.error().Message() << "\n";
    err.flush();
    return 1;
  }
  // After a success the status is whatever exit_status holds, not a fixed 0.
  return globals.exit_status;
}

}  // namespace vantrel::cli
