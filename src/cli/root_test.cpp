/*
 * Runs whole command lines in process, through Execute with string streams for output and error,
 * and compares exit status and text. RunCli is the shared way in; since its streams are not
 * std::cout, the commands see no terminal. The database tests work in a temporary directory that
 * serves as both home and working directory, so a stray file shows up as a directory that is no
 * longer empty.
 */
#include "cli/root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include "base/base_testing.h"
#include "cli/command.h"

namespace vantrel::cli {
namespace {

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Takes the arguments by value to put the program name in front, as argv[0]. The pointers are not
// copied further, so the strings behind them must outlive the call.
Outcome RunCli(std::vector<const char*> args) {
  args.insert(args.begin(), "vantrel");
  std::ostringstream out, err;
  const int code = Execute(static_cast<int>(args.size()), args.data(), out, err);
  return {code, out.str(), err.str()};
}

TEST(ExecuteTest, FailuresPrintOneLineAndExitOne) {
  // The suggestions follow NearestCommand: "scna" and "reprot" are one swap of neighbours away
  // from a command, within the limit of two edits, while "serv" begins "serve" and so counts as
  // distance 0. "nosuch" is near nothing and gets no suggestion.
  const struct {
    std::vector<const char*> args;
    std::string err;
  } cases[] = {
      {{"nosuch"}, "vantrel: unknown command \"nosuch\" for \"vantrel\"\n"},
      {{"scna"}, "vantrel: unknown command \"scna\" for \"vantrel\" (did you mean \"scan\"?)\n"},
      {{"reprot", "--db", "x.db"},
       "vantrel: unknown command \"reprot\" for \"vantrel\" (did you mean \"report\"?)\n"},
      {{"serv"}, "vantrel: unknown command \"serv\" for \"vantrel\" (did you mean \"serve\"?)\n"},
      {{"version", "--nosuch"}, "vantrel: The following argument was not expected: --nosuch\n"},
      {{"--nosuch"}, "vantrel: The following argument was not expected: --nosuch\n"},
      {{"--db"}, "vantrel: --db needs a value\n"},
      {{"report", "--since"}, "vantrel: --since needs a value\n"},
      {{"version", "extra"}, "vantrel: unexpected argument \"extra\" for \"vantrel version\"\n"},
      {{"scan", "extra"}, "vantrel: unexpected argument \"extra\" for \"vantrel scan\"\n"},
      {{"fleet", "init", "x"}, "vantrel: unexpected argument \"x\" for \"vantrel fleet init\"\n"},
      {{"help", "nosuch"}, "vantrel: unknown help topic \"nosuch\"\n"},
      {{"completion", "tcsh"}, "vantrel: unsupported shell \"tcsh\": want bash, zsh or fish\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = RunCli(c.args);
    EXPECT_EQ(o.code, 1) << c.args[0];
    // Comparing the whole text also proves that the message is printed once, with nothing after
    // it.
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

TEST(ExecuteTest, NoCommandPrintsHelp) {
  // With no arguments, or with --db alone, no command is selected and Execute falls back to the
  // root's help; the other two ask for help outright.
  for (const auto& args : {std::vector<const char*>{}, {"--db", "x.db"}, {"--help"}, {"help"}}) {
    const Outcome o = RunCli(args);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_NE(o.out.find("Per-application network inventory"), std::string::npos);
    EXPECT_NE(o.out.find("Add sudo for full-host visibility and domain capture."), std::string::npos);
    EXPECT_NE(o.out.find("version"), std::string::npos);
  }
}

TEST(ExecuteTest, VersionPrintsFiveAlignedLines) {
  const Outcome o = RunCli({"version", "--db", "ignored.db"});
  // One run has --db and the other doesn't, so equality also requires that the flag leaves the
  // version text unchanged.
  EXPECT_EQ(RunCli({"--version"}).out, o.out);
  ASSERT_EQ(o.code, 0) << o.err;
  std::istringstream lines(o.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, std::string("vantrel ") + std::string(kVersion));
  // Each label is padded to 13 characters, which makes index 13 the first character of the value.
  // A label with one space too many would still pass the prefix check but fail the one on that
  // index.
  const char* labels[] = {"  c++:       ", "  platform:  ", "  build:     ", "  db:        "};
  for (const char* label : labels) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(line.starts_with(label)) << line;
    EXPECT_NE(line[13], ' ') << line;  // the value starts in column 14
  }
  EXPECT_NE(o.out.find("  platform:  linux/amd64\n"), std::string::npos);
  EXPECT_NE(o.out.find("  build:     capture-enabled (domains via DNS/SNI capture)\n"), std::string::npos);
  // Nothing may follow the title and the four labelled lines.
  EXPECT_FALSE(std::getline(lines, line));
}

TEST(ExecuteTest, CompletionListsCommandsAndFlags) {
  const Outcome o = RunCli({"completion", "bash"});
  ASSERT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("complete -o default -F _vantrel vantrel"), std::string::npos);
  // The version command has no flags of its own, so only help and the shared --db are offered.
  EXPECT_NE(o.out.find("version) flags='-h --help --db'"), std::string::npos) << o.out;
  EXPECT_EQ(RunCli({"completion", "zsh"}).code, 0);
  EXPECT_EQ(RunCli({"completion", "fish"}).code, 0);
}

using ::vantrel::testing::EnvGuard;

// A fresh directory for one test, removed with all its contents when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer rather than a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The commands that only present the inventory read the database and never create it.
TEST(ReadOnlyCommandsTest, MissingDatabasesCreateNothing) {
  TempDir tmp;
  // With HOME moved and XDG_CONFIG_HOME cleared below, the per-user default database is looked for
  // in the empty directory, not in the tester's real home.
  EnvGuard home("HOME"), xdg("XDG_CONFIG_HOME");
  ::setenv("HOME", tmp.Path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  // The refused values are relative names: were ":memory:" or "file:x.db?mode=memory" taken as a
  // path, the file would land in the working directory, where the emptiness check finds it.
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.Path());
  // The parent directory is missing too, so creating either it or the file would be noticed.
  const std::string missing = tmp / "typo/vantrel.db";
  for (const char* command : {"report", "export", "open", "serve"}) {
    SCOPED_TRACE(command);
    const Outcome o = RunCli({command, "--db", missing.c_str()});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "vantrel: no database at " + missing + "\n");
    EXPECT_EQ(o.out, "");
    // Values that would read or write something other than a file of that name.
    const struct {
      const char* db;
      std::string err;
    } refused[] = {
        {"", "vantrel: --db: empty path (leave --db out for the default database)\n"},
        {":memory:",
         "vantrel: --db: \":memory:\" would be a throwaway in-memory database (write ./:memory: "
         "for a file of "
         "that name)\n"},
        {"file:x.db?mode=memory",
         "vantrel: --db: \"file:x.db?mode=memory\" is a URI, not a path (write "
         "./file:x.db?mode=memory for a "
         "file of that name)\n"},
    };
    // These fail while the arguments are parsed, in CheckDBFlag, before a command runs; the "--db:
    // " in front comes from CLI11.
    for (const auto& r : refused) {
      const Outcome bad = RunCli({command, "--db", r.db});
      EXPECT_EQ(bad.code, 1) << r.db;
      EXPECT_EQ(bad.err, r.err);
    }
  }
  // Restored before TempDir removes the directory, so that later tests don't run in a deleted one.
  // The checks above are all EXPECTs, which don't leave the test early.
  std::filesystem::current_path(old_cwd);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
  // Root reads the installed service's database when there is one.
  if (!ResolveDbPath("").empty()) return;
  // No database at the default path yet: the empty inventory, as the first run shows it.
  const Outcome table = RunCli({"report"});
  EXPECT_EQ(table.code, 0) << table.err;
  EXPECT_TRUE(table.out.starts_with("No applications with outbound connections recorded yet.\n"))
      << table.out;
  // JSON stays parseable when there is nothing to show: an empty array instead of the table's
  // sentence.
  const Outcome json = RunCli({"export", "-f", "json"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, "[]\n");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
}

TEST(ResolveDBPathTest, FlagWinsThenSystemForRootOnly) {
  EXPECT_EQ(ResolveDbPath("/some/x.db"), "/some/x.db");
  const bool system_exists = std::filesystem::exists(std::string(SystemDBPath()));
  // The expected path depends on who runs the test and on what the machine has installed, so it is
  // worked out here by the same rule.
  const std::string want = (::geteuid() == 0 && system_exists) ? std::string(SystemDBPath()) : "";
  EXPECT_EQ(ResolveDbPath(""), want);
}

}  // namespace
}  // namespace vantrel::cli
