#include "cli/root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "cli/command.h"

namespace vantrel::cli {
namespace {

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome RunCli(std::vector<const char*> args) {
  args.insert(args.begin(), "vantrel");
  std::ostringstream out, err;
  const int code = Execute(static_cast<int>(args.size()), args.data(), out, err);
  return {code, out.str(), err.str()};
}

TEST(ExecuteTest, FailuresPrintOneLineAndExitOne) {
  const struct {
    std::vector<const char*> args;
    std::string err;
  } cases[] = {
      {{"nosuch"}, "vantrel: unknown command \"nosuch\" for \"vantrel\"\n"},
      {{"version", "--nosuch"}, "vantrel: The following argument was not expected: --nosuch\n"},
      {{"--nosuch"}, "vantrel: The following argument was not expected: --nosuch\n"},
      {{"--db"}, "vantrel: --db: 1 required TEXT missing\n"},
      {{"help", "nosuch"}, "vantrel: unknown help topic \"nosuch\"\n"},
      {{"completion", "tcsh"}, "vantrel: unsupported shell \"tcsh\": want bash, zsh or fish\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = RunCli(c.args);
    EXPECT_EQ(o.code, 1) << c.args[0];
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

TEST(ExecuteTest, NoCommandPrintsHelp) {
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
  const Outcome o = RunCli({"version", "extra", "args", "--db", "ignored.db"});
  ASSERT_EQ(o.code, 0) << o.err;
  std::istringstream lines(o.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, std::string("vantrel ") + std::string(kVersion));
  const char* labels[] = {"  c++:       ", "  platform:  ", "  build:     ", "  db:        "};
  for (const char* label : labels) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(line.starts_with(label)) << line;
    EXPECT_NE(line[13], ' ') << line;  // the value starts in column 14
  }
  EXPECT_NE(o.out.find("  platform:  linux/amd64\n"), std::string::npos);
  EXPECT_NE(o.out.find("  build:     capture-enabled (domains via DNS/SNI capture)\n"), std::string::npos);
  EXPECT_FALSE(std::getline(lines, line));
}

TEST(ExecuteTest, CompletionListsCommandsAndFlags) {
  const Outcome o = RunCli({"completion", "bash"});
  ASSERT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("complete -o default -F _vantrel vantrel"), std::string::npos);
  EXPECT_NE(o.out.find("version) flags='-h --help --db'"), std::string::npos) << o.out;
  EXPECT_EQ(RunCli({"completion", "zsh"}).code, 0);
  EXPECT_EQ(RunCli({"completion", "fish"}).code, 0);
}

TEST(ResolveDBPathTest, FlagWinsThenSystemForRootOnly) {
  EXPECT_EQ(resolveDBPath("/some/x.db"), "/some/x.db");
  const bool system_exists = std::filesystem::exists(std::string(SystemDBPath()));
  const std::string want = (::geteuid() == 0 && system_exists) ? std::string(SystemDBPath()) : "";
  EXPECT_EQ(resolveDBPath(""), want);
}

}  // namespace
}  // namespace vantrel::cli
