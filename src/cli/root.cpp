#include "cli/root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string_view>
#include <utility>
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

void NewRoot(Tree& tree, Globals& globals, bool& version) {
  CLI::App& root = tree.root;
  root.name("vantrel");
  root.description(std::string(kShort) + "\n\n" + kLong);
  root.footer("Use \"vantrel [command] --help\" for more information about a command.");
  root.require_subcommand(0, 1);
  root.fallthrough(false);
  AddDbFlag(root, globals);
  root.add_flag("--version", version, "print the version (as `vantrel version`)");

  // The commands, in the order the help lists them.
  tree.commands.push_back(NewVersionCmd(root, globals));
  tree.commands.push_back(NewScanCmd(root, globals));
  tree.commands.push_back(NewCaptureCmd(root, globals));
  tree.commands.push_back(NewRunCmd(root, globals));
  tree.commands.push_back(NewWatchCmd(root, globals));
  tree.commands.push_back(NewTopCmd(root, globals));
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

// The number of single-character edits (insertions, deletions, substitutions, swaps of two
// neighbours) that turn `a` into `b`.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The command `word` was most likely meant to be: the nearest by edits, at most two away (one
// for words of up to three letters), or one the word begins; empty when none is near.
std::string NearestCommand(const CLI::App& root, std::string_view word) {
  std::string best;
  std::size_t best_distance = word.size() <= 3 ? 2 : 3;
  for (const CLI::App* sub : root.get_subcommands([](const CLI::App*) { return true; })) {
    const std::string& name = sub->get_name();
    const std::size_t distance = name.starts_with(word) ? 0 : EditDistance(word, name);
    if (distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}

// The innermost command the arguments selected, or the root, and its path ("vantrel fleet
// report").
std::pair<const CLI::App*, std::string> Selected(const CLI::App& root) {
  std::string path = root.get_name();
  const CLI::App* at = &root;
  for (;;) {
    const auto chosen = at->get_subcommands();
    if (chosen.empty()) return {at, path};
    at = chosen.front();
    path += " " + at->get_name();
  }
}

// CLI11's words for a wrong command line, in this tool's: an unknown command (with the one
// meant, when one is near), an unexpected argument, a flag without its value.
std::string ParseErrorMessage(const CLI::App& root, const CLI::ParseError& e) {
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    const auto [command, path] = Selected(root);
    const auto extras = command->remaining();
    const bool positional = !extras.empty() && !extras.front().starts_with("-");
    if (positional && command == &root) {
      std::string message = "unknown command " + Quote(extras.front()) + " for \"vantrel\"";
      if (const std::string near = NearestCommand(root, extras.front()); !near.empty()) {
        message += " (did you mean " + Quote(near) + "?)";
      }
      return message;
    }
    if (positional) {
      return "unexpected argument " + Quote(extras.front()) + " for " + Quote(path);
    }
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    // CLI11 says "--since: 1 required DURATION missing" of a flag given without its value.
    const std::string what = e.what();
    const std::size_t colon = what.find(": ");
    const std::size_t required = what.find(" required ");
    if (what.starts_with("-") && colon != std::string::npos && required != std::string::npos &&
        what.ends_with(" missing")) {
      return what.substr(0, colon) + " needs a value";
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
  globals.out_is_terminal = &out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
  Tree tree;
  Status status;
  bool version = false;
  try {
    NewRoot(tree, globals, version);
    try {
      tree.root.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      out << tree.root.help();
      return 0;
    } catch (const CLI::ParseError& e) {
      status = Fail(MakeError(ErrorCode::kInvalidArgument, "{}", ParseErrorMessage(tree.root, e)));
    }
    if (status) {
      const Command* selected = nullptr;
      for (const Command& c : tree.commands) {
        if (c.app->parsed()) selected = &c;
      }
      // --version alone runs the version command, the first of the tree.
      if (selected == nullptr && version) selected = &tree.commands.front();
      if (selected == nullptr) {
        out << tree.root.help();
        return 0;
      }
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
  return globals.exit_status;
}

}  // namespace vantrel::cli
