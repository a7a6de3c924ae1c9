// Shell-completion scripts, generated from the command tree so that every command and flag
// appears without further work.
#include <fmt/format.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/command.h"

namespace vantrel::cli {
namespace {

// One subcommand reduced to the plain strings the script writers need, so they never walk the
// parser tree themselves.
struct Node {
  std::string name;
  std::string description;
  std::vector<std::string> flags;  // "--name" and "-n" forms
};

// CLI11 keeps option names without their dashes, so these are put back: a short "h" becomes "-h"
// and a long "db" becomes "--db". A positional argument has neither kind of name and adds nothing.
std::vector<std::string> FlagsOf(const CLI::App& app) {
  std::vector<std::string> flags;
  for (const CLI::Option* opt : app.get_options()) {
    for (const std::string& s : opt->get_snames()) flags.push_back("-" + s);
    for (const std::string& l : opt->get_lnames()) flags.push_back("--" + l);
  }
  return flags;
}

// The empty filter makes CLI11 return all direct subcommands, where a call without a filter
// returns just those parsed on this command line. The walk is one level deep.
std::vector<Node> Nodes(const CLI::App& root) {
  std::vector<Node> nodes;
  for (const CLI::App* sub : root.get_subcommands({})) {
    const std::string& d = sub->get_description();
    // Only the first line of the description is kept, since the scripts hold one entry per line.
    // With no line feed, find gives npos and substr keeps the whole text.
    nodes.push_back({sub->get_name(), d.substr(0, d.find('\n')), FlagsOf(*sub)});
  }
  return nodes;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Single quotes for the shells: the text can hold anything but a single quote.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
  // quote added and the quoting reopened: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// In the script, the first word that is not a flag is taken as the command, and its case replaces
// the root's flags with its own. Until there is one, a word without a dash completes to a command
// name.
std::string Bash(const CLI::App& root) {
  const auto nodes = Nodes(root);
  std::vector<std::string> names;
  for (const Node& n : nodes) names.push_back(n.name);
  std::string cases;
  for (const Node& n : nodes) {
    // A node "push" with the flags "--to" and "--db" gives: push) flags='--to --db' ;;
    cases += fmt::format("    {}) flags={} ;;\n", n.name, ShellQuote(Join(n.flags)));
  }
  // Doubled braces come out of fmt as single ones. The inserted texts are not scanned again, so
  // braces in them need no doubling.
  return fmt::format(
      "# bash completion for vantrel\n"
      "_vantrel() {{\n"
      "  local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" cmd=\"\" flags={} i\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    case \"${{COMP_WORDS[i]}}\" in -*) ;; *) cmd=\"${{COMP_WORDS[i]}}\"; break ;; esac\n"
      "  done\n"
      "  case \"$cmd\" in\n"
      "{}"
      "  esac\n"
      "  if [[ -z \"$cmd\" && \"$cur\" != -* ]]; then\n"
      "    COMPREPLY=($(compgen -W {} -- \"$cur\"))\n"
      "  else\n"
      "    COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n"
      "  fi\n"
      "}}\n"
      "complete -o default -F _vantrel vantrel\n",
      ShellQuote(Join(FlagsOf(root))), cases, ShellQuote(Join(names)));
}

std::string Zsh(const CLI::App& root) {
  const auto nodes = Nodes(root);
  std::string commands, cases;
  for (const Node& n : nodes) {
    std::string desc = n.description;
    std::string escaped;
    // _describe splits name from description at a colon, so colons in the description are escaped:
    // "inventory: set up" becomes "inventory\: set up".
    for (char c : desc) escaped += c == ':' ? std::string("\\:") : std::string(1, c);
    commands += "    " + ShellQuote(n.name + ":" + escaped) + "\n";
    std::string flags;
    // _arguments takes one flag per word, so each is quoted alone instead of being joined as for
    // bash.
    for (const std::string& f : n.flags) flags += " " + ShellQuote(f);
    cases += fmt::format("      {}) _arguments{} ;;\n", n.name, flags);
  }
  return fmt::format(
      "#compdef vantrel\n"
      "_vantrel() {{\n"
      "  local -a commands\n"
      "  commands=(\n{}  )\n"
      "  if (( CURRENT == 2 )); then\n"
      "    _describe 'command' commands\n"
      "  else\n"
      "    case \"$words[2]\" in\n{}    esac\n"
      "  fi\n"
      "}}\n"
      "compdef _vantrel vantrel\n",
      commands, cases);
}

std::string Fish(const CLI::App& root) {
  std::string out = "# fish completion for vantrel\ncomplete -c vantrel -f\n";
  for (const Node& n : Nodes(root)) {
    out += fmt::format("complete -c vantrel -n __fish_use_subcommand -a {} -d {}\n", n.name,
                       ShellQuote(n.description));
    for (const std::string& f : n.flags) {
      // The long form is tested first because it also starts with a single dash. Fish wants the
      // bare name: "--db" becomes -l db and "-h" becomes -s h.
      if (f.starts_with("--")) {
        out += fmt::format("complete -c vantrel -n '__fish_seen_subcommand_from {}' -l {}\n", n.name,
                           f.substr(2));
      } else {
        out += fmt::format("complete -c vantrel -n '__fish_seen_subcommand_from {}' -s {}\n", n.name,
                           f.substr(1));
      }
    }
  }
  return out;
}

}  // namespace

// The script is built when the action runs, so subcommands added to the root after this one are in
// it too. The action holds references to `root` and `globals`, which must outlive it.
Command NewCompletionCmd(CLI::App& root, Globals& globals) {
  CLI::App* cmd = root.add_subcommand("completion", "Generate the autocompletion script for the specified shell");
  // The option writes through a reference to this string, and the action reads it later; sharing
  // the pointer keeps it alive for both.
  auto shell = std::make_shared<std::string>();
  cmd->add_option("shell", *shell, "bash, zsh or fish")->required();
  AddDbFlag(*cmd, globals);
  return {cmd, [&root, &globals, shell]() -> Status {
            if (*shell == "bash") {
              *globals.out << Bash(root);
            } else if (*shell == "zsh") {
              *globals.out << Zsh(root);
            } else if (*shell == "fish") {
              *globals.out << Fish(root);
            } else {
              return Fail(MakeError(ErrorCode::kInvalidArgument,
                                    "unsupported shell {}: want bash, zsh or fish", Quote(*shell)));
            }
            return Ok();
          }};
}

}  // namespace vantrel::cli
