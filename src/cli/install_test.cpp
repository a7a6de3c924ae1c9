#include "cli/install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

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
    const ServiceDefinition unit = daemonUnit(exe, c.os);
    EXPECT_EQ(unit.definition, c.definition) << c.os;
    EXPECT_EQ(unit.instructions, c.instructions) << c.os;
  }
}

TEST(DaemonUnitTest, PathsAreEscapedWhereTheFormatNeedsIt) {
  const std::string exe = "/opt/My Tools & Co/vantrel";
  EXPECT_NE(daemonUnit(exe, "darwin").definition.find("<string>/opt/My Tools &amp; Co/vantrel</string>"),
            std::string::npos);
  EXPECT_NE(daemonUnit(exe, "linux").definition.find(
                "ExecStart=\"/opt/My Tools & Co/vantrel\" watch --db /var/lib/vantrel/vantrel.db\n"),
            std::string::npos);
  EXPECT_NE(daemonUnit("C:\\Program Files\\vantrel.exe", "windows").definition.find(
                "binPath= \"\\\"C:\\Program Files\\vantrel.exe\\\" watch --db"),
            std::string::npos);
}

TEST(DaemonUnitTest, PropertyListOfAnOddPathIsWellFormedXML) {
  const std::string exe = "/opt/My Tools & Co/<v>'\"/vantrel";
  char tmpl[] = "/tmp/vantrel-plist-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_TRUE(WriteFile(tmpl, daemonUnit(exe, "darwin").definition, 0644).has_value());
  // xmllint reads the file as XML and prints the path's text as a parser sees it.
  auto r = RunProgram({"xmllint", "--xpath", "string(/plist/dict/array/string[1])", tmpl},
                      std::chrono::seconds(10));
  ::unlink(tmpl);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->out, exe + "\n");
}

TEST(SystemdQuoteTest, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/usr/bin/vantrel", "/usr/bin/vantrel"},
      {"vantrel", "vantrel"},
      {"/opt/a b/vantrel", "\"/opt/a b/vantrel\""},
      {"/opt/100%/v", "/opt/100%%/v"},
      {"/opt/$HOME/v", "/opt/$$HOME/v"},
      {"/opt/a\"b\\c/v", "\"/opt/a\\\"b\\\\c/v\""},
      {"/opt/a;b/v", "\"/opt/a;b/v\""},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemdQuote(c.in), c.want) << c.in;
}

TEST(InstallCommandTest, DefaultOutputOnLinux) {
  if (kBuildOS != "linux") GTEST_SKIP() << "the default output names the running system";
  const char* argv[] = {"vantrel", "install"};
  std::ostringstream out, err;
  ASSERT_EQ(Execute(2, argv, out, err), 0) << err.str();
  const std::string text = out.str();
  const std::string head = "# Service definition for `vantrel watch` (linux)\n\n[Unit]\n";
  EXPECT_TRUE(text.starts_with(head)) << text;
  const std::string tail =
      "WantedBy=multi-user.target\n\n" + std::string(kLinuxInstructions) +
      "\n\nRun `vantrel install --now` (root/admin) to install + start it automatically.\n";
  EXPECT_TRUE(text.ends_with(tail)) << text;
}

}  // namespace
}  // namespace vantrel::cli
