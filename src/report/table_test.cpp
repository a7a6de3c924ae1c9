#include "report/table.h"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

#include "report/report_testing.h"

namespace vantrel::report {
namespace {

using store::AppRow;
using store::Destination;

Destination Dest(std::string domain, std::string ip, std::int64_t port, std::string proto,
                 std::string attr, std::int64_t count, std::string last_seen) {
  return testing::StoredDest(std::move(domain), std::move(ip), port, std::move(proto), attr,
                             "2000-01-01T00:00:00.000Z", std::move(last_seen), count, 99, 98);
}

std::string Table(const std::vector<AppRow>& apps) {
  std::ostringstream out;
  WriteTable(out, apps);
  return out.str();
}

const std::vector<AppRow>& Inventory() {
  static const std::vector<AppRow> kApps = {
      {.app_id = 1,
       .name = "Editor",
       .bundle_id = "org.example.editor",
       .platform = "macos",
       .processes = {"editor", "editor-helper"},
       .destinations = {Dest("api.example.org", "192.0.2.10", 443, "tcp", "direct_sni", 12,
                             "2024-05-01T09:30:00.125Z"),
                        Dest("", "192.0.2.77", 9999, "udp", "none", 1, "2024-05-01T09:31:00.000Z")},
       .executables = {"/opt/Editor/editor", "/opt/Editor/helper"},
       .host = {}},
      {.app_id = 2,
       .name = "Tool",
       .bundle_id = "",
       .platform = "linux",
       .processes = {},
       .destinations = {},
       .executables = {},
       .host = {}},
      {.app_id = 3,
       .name = "\xC3\x9C"
               "ber",
       .bundle_id = "",
       .platform = "macos",
       .processes = {"\xC3\xBC"
                     "ber"},
       .destinations = {Dest("caf\xC3\xA9.example", "2001:db8::1", 443, "udp", "direct_http_host",
                             3, "2024-05-02T10:00:00.000Z"),
                        Dest("a.example", "192.0.2.1", 8080, "tcp", "dns_correlated", 1234567890,
                             "2024-05-02T10:00:00.001Z")},
       .executables = {},
       .host = {}},
  };
  return kApps;
}

// Widths are per application: the second table is narrower in DOMAIN and wider in CONFIDENCE.
constexpr std::string_view kInventoryTable = R"(
Editor  (org.example.editor)  [macos]
  processes: editor, editor-helper
  executables: /opt/Editor/editor, /opt/Editor/helper
  DOMAIN           IP          PORT  PROTO  L7     CONFIDENCE  COUNT  LAST SEEN
  api.example.org  192.0.2.10  443   tcp    https  direct_sni  12     2024-05-01T09:30:00.125Z
  —                192.0.2.77  9999  udp    —      none        1      2024-05-01T09:31:00.000Z

Tool  [linux]
  (no destinations)

Über  [macos]
  processes: über
  DOMAIN        IP           PORT  PROTO  L7    CONFIDENCE        COUNT       LAST SEEN
  café.example  2001:db8::1  443   udp    quic  direct_http_host  3           2024-05-02T10:00:00.000Z
  a.example     192.0.2.1    8080  tcp    http  dns_correlated    1234567890  2024-05-02T10:00:00.001Z
)";

TEST(WriteTableTest, Golden) {
  EXPECT_EQ(Table(Inventory()), kInventoryTable);
  EXPECT_EQ(Table({}),
            "No applications with outbound connections recorded yet.\n"
            "Run `vantrel scan` (add sudo for full host + domain capture).\n");
  // An application with destinations but no process names or executables has neither line.
  AppRow bare = Inventory()[0];
  bare.processes.clear();
  bare.executables.clear();
  bare.destinations.resize(1);
  EXPECT_EQ(Table({bare}),
            "\nEditor  (org.example.editor)  [macos]\n"
            "  DOMAIN           IP          PORT  PROTO  L7     CONFIDENCE  COUNT  LAST SEEN\n"
            "  api.example.org  192.0.2.10  443   tcp    https  direct_sni  12     "
            "2024-05-01T09:30:00.125Z\n");
}

TEST(WriteTableTest, OutsideTextIsEscapedAndMeasuredEscaped) {
  const AppRow evil{.app_id = 1,
                    .name = "evil\x1b]0;title\x07",
                    .bundle_id = "b\nid",
                    .platform = "macos",
                    .processes = {"p\r", "\xff"},
                    .destinations = {Dest("x\ty.example\x1b[2J", "192.0.2.5", 53, "udp", "none", 1,
                                          "2024-05-03T00:00:00.000Z")},
                    .executables = {"/tmp/\xe2\x80\xae"
                                    "fdp.exe"},
                    .host = {}};
  EXPECT_EQ(Table({evil}), R"(
evil\x1b]0;title\a  (b\nid)  [macos]
  processes: p\r, \xff
  executables: /tmp/\u202efdp.exe
  DOMAIN               IP         PORT  PROTO  L7   CONFIDENCE  COUNT  LAST SEEN
  x\ty.example\x1b[2J  192.0.2.5  53    udp    dns  none        1      2024-05-03T00:00:00.000Z
)");
}

// A stream buffer that refuses every write and counts the attempts.
class FailingBuf : public std::streambuf {
 public:
  int attempts = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize) override {
    ++attempts;
    return 0;
  }
  int_type overflow(int_type) override {
    ++attempts;
    return traits_type::eof();
  }
};

TEST(WriteTableTest, FailingOutputDoesNotStopTheListing) {
  FailingBuf buf;
  std::ostream out(&buf);
  WriteTable(out, Inventory());
  // Every line of the golden output was attempted.
  EXPECT_EQ(buf.attempts, std::count(kInventoryTable.begin(), kInventoryTable.end(), '\n'));
  EXPECT_TRUE(out.bad());

  FailingBuf throwing_buf;
  std::ostream throwing(&throwing_buf);
  throwing.exceptions(std::ios::badbit);
  EXPECT_NO_THROW(WriteTable(throwing, Inventory()));
  EXPECT_EQ(throwing_buf.attempts, buf.attempts);
}

// A name found behind Encrypted Client Hello is marked beside its confidence.
TEST(WriteTableTest, EchMark) {
  AppRow app = Inventory()[0];
  app.processes.clear();
  app.executables.clear();
  app.destinations.resize(1);
  app.destinations[0].attribution = model::Attribution::kDnsCorrelated;
  app.destinations[0].ech = true;
  EXPECT_EQ(
      Table({app}),
      "\nEditor  (org.example.editor)  [macos]\n"
      "  DOMAIN           IP          PORT  PROTO  L7     CONFIDENCE          COUNT  LAST SEEN\n"
      "  api.example.org  192.0.2.10  443   tcp    https  dns_correlated+ECH  12     "
      "2024-05-01T09:30:00.125Z\n");
}

// The heading's names and the names under it are cut as the destination cells are, so a 64 KiB
// application name is a line of 60 characters, not of 64 KiB.
TEST(WriteTableTest, LongNamesInTheHeadingAreCutAsCellsAre) {
  const std::string huge(64 * 1024, 'n');
  const std::string cut = std::string(59, 'n') + "\u2026";
  const std::string wide_cut = std::string(58, 'x') + "\xC3\xA9\u2026";  // cut by code points
  AppRow app = Inventory()[0];
  app.name = huge;
  app.bundle_id = std::string(58, 'x') + "\xC3\xA9" + huge;
  app.platform = huge;
  app.processes = {huge, "short"};
  app.executables = {"/" + huge};
  app.destinations.resize(1);
  EXPECT_EQ(Table({app}),
            "\n" + cut + "  (" + wide_cut + ")  [" + cut + "]\n" + "  processes: " + cut +
                ", short\n" + "  executables: /" + std::string(58, 'n') + "\u2026\n" +
                "  DOMAIN           IP          PORT  PROTO  L7     CONFIDENCE  COUNT  LAST SEEN\n"
                "  api.example.org  192.0.2.10  443   tcp    https  direct_sni  12     "
                "2024-05-01T09:30:00.125Z\n");
  // A name of exactly 60 characters is whole; escapes count as they are shown.
  app.name = std::string(60, 'a');
  app.bundle_id = std::string(57, 'b') + "\x1b";  // shown as \x1b: 61 characters
  EXPECT_TRUE(Table({app}).starts_with("\n" + std::string(60, 'a') + "  (" + std::string(57, 'b') +
                                       "\\x\u2026)"))
      << Table({app});
}

// A fleet's report lists an application once per host; the heading names the host.
TEST(WriteTableTest, HostInTheHeading) {
  AppRow app = Inventory()[1];
  app.host = "web-1";
  AppRow other = app;
  other.host = "db\x1b[2J";
  EXPECT_EQ(Table({app, other}),
            "\nTool  [linux]  host: web-1\n  (no destinations)\n"
            "\nTool  [linux]  host: db\\x1b[2J\n  (no destinations)\n");
}

}  // namespace
}  // namespace vantrel::report
