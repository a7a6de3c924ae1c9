#include "cli/install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/file.h"
#include "base/platform.h"
#include "cli/root.h"

namespace vantrel::cli {
namespace {

constexpr const char* kDarwinPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "  <key>Label</key><string>com.tindral.vantrel</string>\n"
    "  <key>ProgramArguments</key>\n"
    "  <array>\n"
    "    <string>/usr/local/bin/vantrel</string>\n"
    "    <string>watch</string>\n"
    "    <string>--db</string>\n"
    "    <string>/var/db/vantrel/vantrel.db</string>\n"
    "  </array>\n"
    "  <key>RunAtLoad</key><true/>\n"
    "  <key>KeepAlive</key><true/>\n"
    "  <key>StandardErrorPath</key><string>/var/log/vantrel.log</string>\n"
    "  <key>StandardOutPath</key><string>/var/log/vantrel.log</string>\n"
    "</dict>\n"
    "</plist>\n";

constexpr const char* kDarwinInstructions =
    "# Install (root daemon, so capture works without a per-run sudo):\n"
    "sudo cp <this-file> /Library/LaunchDaemons/com.tindral.vantrel.plist\n"
    "sudo launchctl load -w /Library/LaunchDaemons/com.tindral.vantrel.plist\n"
    "# Uninstall:\n"
    "sudo launchctl unload -w /Library/LaunchDaemons/com.tindral.vantrel.plist && sudo rm "
    "/Library/LaunchDaemons/com.tindral.vantrel.plist";

constexpr const char* kLinuxUnit =
    "[Unit]\n"
    "Description=vantrel per-application network inventory collector\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "ExecStart=/usr/local/bin/vantrel watch --db /var/lib/vantrel/vantrel.db\n"
    "Restart=always\n"
    "User=root\n"
    "# eBPF/pcap capabilities for capture; harmless if running conn-table only.\n"
    "AmbientCapabilities=CAP_NET_RAW CAP_NET_ADMIN CAP_BPF CAP_PERFMON\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

constexpr const char* kLinuxInstructions =
    "# Install:\n"
    "sudo cp <this-file> /etc/systemd/system/vantrel.service\n"
    "sudo systemctl daemon-reload && sudo systemctl enable --now vantrel\n"
    "# Uninstall:\n"
    "sudo systemctl disable --now vantrel && sudo rm /etc/systemd/system/vantrel.service";

TEST(DaemonUnitTest, GoldenDefinitionsAndInstructions) {
  const std::string exe = "/usr/local/bin/vantrel";
  const struct {
    const char* os;
    std::string definition;
    std::string instructions;
  } cases[] = {
      {"darwin", kDarwinPlist, kDarwinInstructions},
      {"linux", kLinuxUnit, kLinuxInstructions},
      {"windows",
       "REM Run as a Windows service (Administrator):\n"
       "sc.exe create vantrel binPath= \"/usr/local/bin/vantrel watch --db C:\\ProgramData\\vantrel\\vantrel.db\" start= auto\n"
       "sc.exe start vantrel\n",
       "# Uninstall:\nsc.exe stop vantrel\nsc.exe delete vantrel"},
      {"plan9", "# no service template for plan9; run `vantrel watch` under your process manager.\n", ""},
  };
  for (const auto& c : cases) {
    const auto unit = DaemonUnit(exe, "", c.os);
    ASSERT_TRUE(unit.has_value()) << unit.error().Message();
    EXPECT_EQ(unit->definition, c.definition) << c.os;
    EXPECT_EQ(unit->instructions, c.instructions) << c.os;
  }
}

TEST(DaemonUnitTest, EveryDefinitionNamesTheDatabaseGiven) {
  const std::string exe = "/usr/local/bin/vantrel";
  const struct {
    const char* os;
    const char* want;
  } cases[] = {
      {"darwin", "    <string>--db</string>\n    <string>/srv/inv &amp; co.db</string>\n"},
      {"linux", "ExecStart=/usr/local/bin/vantrel watch --db \"/srv/inv & co.db\"\n"},
      {"windows", "watch --db \\\"/srv/inv & co.db\\\"\" start= auto\n"},
  };
  for (const auto& c : cases) {
    const auto unit = DaemonUnit(exe, "/srv/inv & co.db", c.os);
    ASSERT_TRUE(unit.has_value()) << unit.error().Message();
    EXPECT_NE(unit->definition.find(c.want), std::string::npos) << c.os << "\n" << unit->definition;
  }
}

TEST(DaemonUnitTest, WatchFlagsFollowTheDatabase) {
  const std::string exe = "/usr/local/bin/vantrel";
  const std::string args[] = {"--keep-days", "30"};
  const struct {
    const char* os;
    const char* want;
  } cases[] = {
      {"darwin",
       "    <string>/d.db</string>\n    <string>--keep-days</string>\n    <string>30</string>\n"
       "  </array>\n"},
      {"linux", "ExecStart=/usr/local/bin/vantrel watch --db /d.db --keep-days 30\n"},
      {"windows", "watch --db /d.db --keep-days 30\" start= auto\n"},
  };
  for (const auto& c : cases) {
    const auto unit = DaemonUnit(exe, "/d.db", c.os, args);
    ASSERT_TRUE(unit.has_value()) << unit.error().Message();
    EXPECT_NE(unit->definition.find(c.want), std::string::npos) << c.os << "\n" << unit->definition;
  }
}

TEST(DaemonUnitTest, PathsTheFormatCannotHoldAreRefused) {
  const struct {
    const char* os;
    std::string exe;
    std::string db;
    const char* want;
  } cases[] = {
      {"linux", "/opt/a\tb/vantrel", "",
       "cannot write \"/opt/a\\tb/vantrel\" into a systemd unit: systemd allows no quotes, "
       "backslashes or control characters in the program path"},
      {"linux", "/opt/a\nb/vantrel", "",
       "cannot write \"/opt/a\\nb/vantrel\" into a systemd unit: systemd allows no quotes, "
       "backslashes or control characters in the program path"},
      {"linux", "/opt/\x1b[2J/vantrel", "",
       "cannot write \"/opt/\\x1b[2J/vantrel\" into a systemd unit: systemd allows no quotes, "
       "backslashes or control characters in the program path"},
      {"linux", "/usr/bin/vantrel", "/srv/\xff.db",
       "cannot write \"/srv/\\xff.db\" into a systemd unit: it is not valid UTF-8"},
      {"darwin",
       "/opt/a\x01"
       "b/vantrel",
       "",
       "cannot write \"/opt/a\\x01b/vantrel\" into a property list: XML holds no control "
       "characters but tab, line feed and carriage return"},
      {"darwin", "/usr/bin/vantrel", "/srv/\xc0.db",
       "cannot write \"/srv/\\xc0.db\" into a property list: it is not valid UTF-8"},
      {"windows", "C:\\a\"b.exe", "",
       "cannot write \"C:\\\\a\\\"b.exe\" into a Windows service: no Windows path holds a double "
       "quote or a control character"},
  };
  for (const auto& c : cases) {
    const auto unit = DaemonUnit(c.exe, c.db, c.os);
    ASSERT_FALSE(unit.has_value()) << c.exe;
    EXPECT_EQ(unit.error().Message(), c.want);
  }
}

TEST(DaemonUnitTest, PathsAreEscapedWhereTheFormatNeedsIt) {
  const std::string exe = "/opt/My Tools & Co/vantrel";
  EXPECT_NE(DaemonUnit(exe, "", "darwin")
                ->definition.find("<string>/opt/My Tools &amp; Co/vantrel</string>"),
            std::string::npos);
  EXPECT_NE(
      DaemonUnit(exe, "", "linux")
          ->definition.find(
              "ExecStart=\"/opt/My Tools & Co/vantrel\" watch --db /var/lib/vantrel/vantrel.db\n"),
      std::string::npos);
  EXPECT_NE(DaemonUnit("C:\\Program Files\\vantrel.exe", "", "windows")
                ->definition.find("binPath= \"\\\"C:\\Program Files\\vantrel.exe\\\" watch --db"),
            std::string::npos);
}

TEST(DaemonUnitTest, PropertyListOfAnOddPathIsWellFormedXML) {
  const std::string exe = "/opt/My Tools & Co/<v>'\"/\t\r\nvantrel";
  char tmpl[] = "/tmp/vantrel-plist-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_TRUE(WriteFile(tmpl, DaemonUnit(exe, "", "darwin")->definition, 0644).has_value());
  // xmllint reads the file as XML and prints the path's text as a parser sees it.
  auto r = RunProgram({"xmllint", "--xpath", "string(/plist/dict/array/string[1])", tmpl},
                      std::chrono::seconds(10));
  ::unlink(tmpl);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->out, exe + "\n");
}

// The words of a systemd command line read back by the rules of systemd.syntax(7) and
// systemd.service(5): words split at unquoted white space, a whole word in double or single
// quotes, C escapes, "%%" for "%" in every word and "$$" for "$" in every word but the first.
// Returns nothing for text systemd would refuse or read differently (an unknown escape, an
// unpaired quote, a lone "%" or "$").
std::optional<std::vector<std::string>> ParseSystemdCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return words;
    const bool program = words.empty();
    std::string word;
    char quote = 0;
    if (line[i] == '"' || line[i] == '\'') quote = line[i++];
    for (;; ++i) {
      if (i == line.size()) {
        if (quote != 0) return std::nullopt;
        break;
      }
      const char c = line[i];
      if (quote != 0 && c == quote) {
        ++i;
        if (i < line.size() && line[i] != ' ') return std::nullopt;
        break;
      }
      if (quote == 0 && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        if (++i == line.size()) return std::nullopt;
        static const std::string_view kFrom = "abfnrtv\\\"'s", kTo = "\a\b\f\n\r\t\v\\\"' ";
        if (const auto at = kFrom.find(line[i]); at != std::string_view::npos) {
          word.push_back(kTo[at]);
        } else if (line[i] == 'x' && i + 2 < line.size()) {
          word.push_back(
              static_cast<char>(std::stoi(std::string(line.substr(i + 1, 2)), nullptr, 16)));
          i += 2;
        } else {
          return std::nullopt;
        }
        continue;
      }
      if (c == '%' || (c == '$' && !program)) {
        if (i + 1 == line.size() || line[i + 1] != c) return std::nullopt;
        ++i;
      }
      word.push_back(c);
    }
    if (quote == 0 && word == ";") return std::nullopt;  // a command separator
    words.push_back(std::move(word));
  }
}

TEST(SystemdCommandLineTest, WordsComeBackAsTheyWere) {
  const struct {
    std::vector<std::string> argv;
    const char* want;
  } cases[] = {
      {{"/usr/bin/vantrel", "watch"}, "/usr/bin/vantrel watch"},
      {{"vantrel"}, "vantrel"},
      {{"/opt/a b/vantrel"}, "\"/opt/a b/vantrel\""},
      {{"/opt/100%/v", "100%"}, "/opt/100%%/v 100%%"},
      // The program is not subject to variable expansion; its arguments are.
      {{"/opt/$HOME/v", "--db", "/srv/$HOME/x.db"}, "/opt/$HOME/v --db /srv/$$HOME/x.db"},
      {{"/opt/${X}/v", "${X}"}, "/opt/${X}/v $${X}"},
      {{"/v", "/opt/a\"b\\c/v"}, "/v \"/opt/a\\\"b\\\\c/v\""},
      {{"/opt/a;b/v", ";"}, "\"/opt/a;b/v\" \";\""},
      {{"/v", "it's"}, "/v \"it's\""},
      {{"/v", "a\tb\nc\rd", "\x1b[2J\x07\x7f"}, "/v \"a\\tb\\nc\\rd\" \"\\x1b[2J\\a\\x7f\""},
      {{"/v", ""}, "/v \"\""},
      {{"/opt/\u00e9t\u00e9/v", "\u202e"}, "/opt/\u00e9t\u00e9/v \u202e"},
  };
  for (const auto& c : cases) {
    const auto line = SystemdCommandLine(c.argv);
    ASSERT_TRUE(line.has_value()) << c.want << ": " << line.error().Message();
    EXPECT_EQ(*line, c.want);
    EXPECT_EQ(ParseSystemdCommandLine(*line), c.argv) << *line;
  }
}

TEST(SystemdCommandLineTest, RefusesWhatSystemdCannotRun) {
  const struct {
    std::vector<std::string> argv;
    const char* want;
  } cases[] = {
      {{""}, "cannot write \"\" into a systemd unit: not a program path"},
      {{"-/usr/bin/v"}, "cannot write \"-/usr/bin/v\" into a systemd unit: not a program path"},
      {{"@/usr/bin/v"}, "cannot write \"@/usr/bin/v\" into a systemd unit: not a program path"},
      {{"/usr/bin/v\x7f"},
       "cannot write \"/usr/bin/v\\x7f\" into a systemd unit: systemd allows no quotes, "
       "backslashes or control characters in the program path"},
      {{"/opt/a\"b/v"},
       "cannot write \"/opt/a\\\"b/v\" into a systemd unit: systemd allows no quotes, "
       "backslashes or control characters in the program path"},
      {{"/opt/a\\b/v"},
       "cannot write \"/opt/a\\\\b/v\" into a systemd unit: systemd allows no quotes, "
       "backslashes or control characters in the program path"},
      {{"/opt/it's/v"},
       "cannot write \"/opt/it's/v\" into a systemd unit: systemd allows no quotes, "
       "backslashes or control characters in the program path"},
      {{"/usr/bin/v", "\xe2\x80"},
       "cannot write \"\\xe2\\x80\" into a systemd unit: it is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto line = SystemdCommandLine(c.argv);
    ASSERT_FALSE(line.has_value()) << c.want;
    EXPECT_EQ(line.error().Message(), c.want);
  }
}

// To a file or a pipe, install (and install --print) prints the unit alone, so that
// `vantrel install > vantrel.service` makes a unit systemd takes; the instructions go to
// standard error. (A terminal gets both on standard output: tests/e2e/install.sh.)
TEST(InstallCommandTest, DefaultOutputOnLinux) {
  if (kBuildOS != "linux") GTEST_SKIP() << "the default output names the running system";
  for (const bool print : {false, true}) {
    const char* argv[] = {"vantrel", "install", "--print"};
    std::ostringstream out, err;
    ASSERT_EQ(Execute(print ? 3 : 2, argv, out, err), 0) << err.str();
    const std::string text = out.str();
    EXPECT_TRUE(text.starts_with("[Unit]\n")) << text;
    EXPECT_TRUE(text.ends_with("WantedBy=multi-user.target\n")) << text;
    EXPECT_EQ(err.str(), std::string(kLinuxInstructions) +
                             "\n\nOr run `vantrel install --now` (root) to install + start it "
                             "automatically.\n");
  }
  const char* both[] = {"vantrel", "install", "--print", "--now"};
  std::ostringstream out, err;
  EXPECT_EQ(Execute(4, both, out, err), 1);
  EXPECT_EQ(err.str(), "vantrel: --print excludes --now\n");
}

// install checks --keep-days, --keep-hours and --notify and the fleet flags as watch would, and
// passes them on only when given.
TEST(InstallCommandTest, WatchFlagsAreCheckedAndPassedOn) {
  if (kBuildOS != "linux") GTEST_SKIP() << "the output names the running system";
  const struct {
    std::vector<const char*> args;
    int code;
    std::string out_has, err;
  } cases[] = {
      {{"install", "--db", "/d.db"}, 0, "ExecStart=", ""},
      {{"install", "--db", "/d.db", "--keep-days", "30"},
       0,
       " watch --db /d.db --keep-days 30\n",
       ""},
      {{"install", "--db", "/d.db", "--keep-days", "0"},
       1,
       "",
       "vantrel: invalid argument \"0\" for \"--keep-days\" flag: must be greater than 0\n"},
      {{"install", "--db", "/d.db", "--keep-hours", "48", "--keep-days", "30"},
       0,
       " watch --db /d.db --keep-days 30 --keep-hours 48\n",
       ""},
      {{"install", "--db", "/d.db", "--keep-hours", "2d"},
       1,
       "",
       "vantrel: invalid argument \"2d\" for \"--keep-hours\" flag: not a whole number of hours\n"},
      // The fleet flags: the URL as given, the password file made absolute, never a password.
      {{"install", "--db", "/d.db", "--push", "https://ops@ch.example:8443/fleet", "--push-every",
        "10m", "--password-file", "/etc/fleet.pw"},
       0,
       " watch --db /d.db --push https://ops@ch.example:8443/fleet --push-every 10m "
       "--password-file /etc/fleet.pw\n",
       ""},
      {{"install", "--db", "/d.db", "--push", "http://ops:secret@ch.example/"}, 1, "",
       "vantrel: a password in the URL shows in every user's ps: put it in "
       "VANTREL_FLEET_PASSWORD, in --password-file, or the whole URL in VANTREL_FLEET_URL\n"},
      {{"install", "--db", "/d.db", "--push", "http://ch.example/", "--push-every", "soon"}, 1, "",
       "vantrel: invalid argument \"soon\" for \"--push-every\" flag: invalid duration \"soon\"\n"},
      {{"install", "--db", "/d.db", "--notify"}, 0, " watch --db /d.db --notify\n", ""},
      {{"install", "--db", "/d.db", "--notify=all", "--keep-days", "9"},
       0,
       " watch --db /d.db --keep-days 9 --notify=all\n",
       ""},
      {{"install", "--db", "/d.db", "--notify=some"},
       1,
       "",
       "vantrel: invalid argument \"some\" for \"--notify\" flag: want --notify or "
       "--notify=all\n"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = c.args;
    argv.insert(argv.begin(), "vantrel");
    std::ostringstream out, err;
    EXPECT_EQ(Execute(static_cast<int>(argv.size()), argv.data(), out, err), c.code);
    // A unit printed to a pipe has its instructions on standard error.
    if (c.code != 0) EXPECT_EQ(err.str(), c.err);
    EXPECT_NE(out.str().find(c.out_has), std::string::npos) << out.str();
    if (c.args.size() == 3) {
      EXPECT_EQ(out.str().find("--keep-days"), std::string::npos);
      EXPECT_EQ(out.str().find("--notify"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vantrel::cli
