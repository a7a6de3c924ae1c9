#include "report/table.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <sstream>
#include <streambuf>

#include "base/utf8.h"
#include "base/when.h"

#include "report/report_testing.h"

namespace vantrel::report {
namespace {

using store::AppRow;
using store::Destination;

// The year 2000 timestamp, 99 and 98 are a cell in none of the expected tables, so a column filled
// from the wrong field would show.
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

// The table as laid out by `options`; by default without the overview line (so every heading
// names its platform), with exact times and no width.
std::string Table(const std::vector<AppRow>& apps, const TableOptions& options) {
  std::ostringstream out;
  WriteTable(out, apps, options);
  return out.str();
}
std::string Plain(const std::vector<AppRow>& apps) { return Table(apps, TableOptions{}); }

const std::vector<AppRow>& Inventory() {
  static const std::vector<AppRow> kApps = [] {
    std::vector<AppRow> apps = {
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
    // 1.2M out, 34K in; nothing either way.
    apps[0].destinations[0].bytes_out = 1258291;
    apps[0].destinations[0].bytes_in = 34816;
    apps[0].destinations[1].bytes_out = 0;
    apps[0].destinations[1].bytes_in = 0;
    return apps;
  }();
  return kApps;
}

// Widths are per application: the second table is narrower in DOMAIN and wider in CONFIDENCE.
// Exact UTC times to the second; the platforms are mixed, so every heading names its own.
constexpr std::string_view kInventoryTable =
    R"(3 applications, 4 destinations (0 new in 24 h), 1.2M out / 34K in

Editor  (org.example.editor)  [macos]
  processes: editor, editor-helper
  executables: /opt/Editor/editor, /opt/Editor/helper
  DOMAIN           IP          PORT  PROTO  L7     CONFIDENCE  COUNT  BYTES     LAST SEEN
  api.example.org  192.0.2.10  443   tcp    https  direct_sni  12     1.2M/34K  2024-05-01T09:30:00Z
  —                192.0.2.77  9999  udp    —      none        1      —         2024-05-01T09:31:00Z

Tool  [linux]
  (no destinations)

Über  [macos]
  processes: über
  DOMAIN        IP           PORT  PROTO  L7    CONFIDENCE        COUNT       BYTES  LAST SEEN
  café.example  2001:db8::1  443   udp    quic  direct_http_host  3           99/98  2024-05-02T10:00:00Z
  a.example     192.0.2.1    8080  tcp    http  dns_correlated    1234567890  99/98  2024-05-02T10:00:00Z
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
  // One platform: the heading does not name it.
  EXPECT_EQ(Table({bare}),
            "1 application, 1 destination (0 new in 24 h), 1.2M out / 34K in\n"
            "\nEditor  (org.example.editor)\n"
            "  DOMAIN           IP          PORT  PROTO  L7     CONFIDENCE  COUNT  BYTES     "
            "LAST SEEN\n"
            "  api.example.org  192.0.2.10  443   tcp    https  direct_sni  12     1.2M/34K  "
            "2024-05-01T09:30:00Z\n");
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
  EXPECT_EQ(Plain({evil}), R"(
evil\x1b]0;title\a  (b\nid)  [macos]
  processes: p\r, \xff
  executables: /tmp/\u202efdp.exe
  DOMAIN               IP         PORT  PROTO  L7   CONFIDENCE  COUNT  BYTES  LAST SEEN
  x\ty.example\x1b[2J  192.0.2.5  53    udp    dns  none        1      99/98  2024-05-03T00:00:00Z
)");
}

// A stream buffer that refuses every write and counts the attempts.
class FailingBuf : public std::streambuf {
 public:
  int attempts = 0;

 protected:
  // ostream::write hands its text over here; a count below the requested size makes it set badbit.
  std::streamsize xsputn(const char*, std::streamsize) override {
    ++attempts;
    return 0;
  }
  // Single characters that find no room in the buffer arrive here; eof reports the failure.
  int_type overflow(int_type) override {
    ++attempts;
    return traits_type::eof();
  }
};

// WriteTable makes one write per line, blank lines included, so the 16 newlines of the golden text
// stand for 16 attempts. If the stream were not cleared between writes, the count would stop at 1.
TEST(WriteTableTest, FailingOutputDoesNotStopTheListing) {
  FailingBuf buf;
  std::ostream out(&buf);
  WriteTable(out, Inventory());
  // Every line of the golden output was attempted.
  EXPECT_EQ(buf.attempts, std::count(kInventoryTable.begin(), kInventoryTable.end(), '\n'));
  // The error state cleared between writes is set again when the listing ends, so the caller can
  // still see the failure.
  EXPECT_TRUE(out.bad());

  FailingBuf throwing_buf;
  std::ostream throwing(&throwing_buf);
  // Now the stream throws from write and again when the state is restored in Output's destructor,
  // where an escaping exception would end the program.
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
  EXPECT_EQ(Plain({app}),
            "\nEditor  (org.example.editor)  [macos]\n"
            "  DOMAIN           IP          PORT  PROTO  L7     CONFIDENCE          COUNT  BYTES     "
            "LAST SEEN\n"
            "  api.example.org  192.0.2.10  443   tcp    https  dns_correlated+ECH  12     1.2M/34K  "
            "2024-05-01T09:30:00Z\n");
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
  EXPECT_EQ(Plain({app}),
            "\n" + cut + "  (" + wide_cut + ")  [" + cut + "]\n" + "  processes: " + cut +
                ", short\n" + "  executables: /" + std::string(58, 'n') + "\u2026\n" +
                "  DOMAIN           IP          PORT  PROTO  L7     CONFIDENCE  COUNT  BYTES     "
                "LAST SEEN\n"
                "  api.example.org  192.0.2.10  443   tcp    https  direct_sni  12     1.2M/34K  "
                "2024-05-01T09:30:00Z\n");
  // A name of exactly 60 characters is whole; escapes count as they are shown.
  app.name = std::string(60, 'a');
  app.bundle_id = std::string(57, 'b') + "\x1b";  // shown as \x1b: 61 characters
  EXPECT_TRUE(Plain({app}).starts_with("\n" + std::string(60, 'a') + "  (" + std::string(57, 'b') +
                                       "\\x\u2026)"))
      << Plain({app});
}

// A fleet's report lists an application once per host; the heading names the host.
TEST(WriteTableTest, HostInTheHeading) {
  AppRow app = Inventory()[1];
  app.host = "web-1";
  AppRow other = app;
  other.host = "db\x1b[2J";
  EXPECT_EQ(Table({app, other}),
            "2 applications, 0 destinations (0 new in 24 h), 0 out / 0 in\n"
            "\nTool  host: web-1\n  (no destinations)\n"
            "\nTool  host: db\\x1b[2J\n  (no destinations)\n");
}

// The process's time zone set for one test (a POSIX TZ text, so no zone files are needed).
class ZoneForTest {
 public:
  explicit ZoneForTest(const char* zone) {
    if (const char* old = std::getenv("TZ"); old != nullptr) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneForTest() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::chrono::system_clock::time_point At(std::string_view timestamp) {
  return ParseTimestamp(timestamp).value();
}

TEST(TimeCellTest, RelativeAgainstTheClock) {
  const TableOptions utc{.relative_times = false, .now = At("2027-01-03T10:00:00.000Z")};
  TableOptions relative = utc;
  relative.relative_times = true;
  struct Case {
    const char* zone;
    const char* stored;
    const char* shown;
  };
  const Case cases[] = {
      {"UTC0", "2027-01-03T10:00:00.000Z", "just now"},
      {"UTC0", "2027-01-03T09:59:59.900Z", "just now"},
      {"UTC0", "2027-01-03T09:59:18.000Z", "42s ago"},
      {"UTC0", "2027-01-03T09:57:00.000Z", "3m ago"},
      {"UTC0", "2027-01-03T09:00:00.500Z", "59m ago"},
      {"UTC0", "2027-01-03T05:00:00.000Z", "5h ago"},
      {"UTC0", "2027-01-03T00:00:00.000Z", "10h ago"},
      {"UTC0", "2027-01-02T23:59:59.000Z", "yesterday 23:59"},
      {"UTC0", "2027-01-02T14:02:07.000Z", "yesterday 14:02"},
      {"UTC0", "2027-01-01T23:00:00.000Z", "2027-01-01"},
      {"UTC0", "2024-05-01T09:30:00.125Z", "2024-05-01"},
      // A clock a little behind another's is rounding; more is named exactly.
      {"UTC0", "2027-01-03T10:00:30.000Z", "just now"},
      {"UTC0", "2027-01-03T10:05:00.000Z", "2027-01-03 10:05"},
      {"UTC0", "2027-01-04T09:15:00.000Z", "2027-01-04 09:15"},
      // Days are the reader's own: at 10:00 UTC it is 19:00 in UTC+9, whose today began at
      // 15:00 UTC the day before.
      {"JST-9", "2027-01-02T16:00:00.000Z", "18h ago"},
      {"JST-9", "2027-01-02T14:30:00.000Z", "yesterday 23:30"},
      {"JST-9", "2027-01-03T10:05:00.000Z", "2027-01-03 19:05"},
      // Text that is no timestamp is shown as it is.
      {"UTC0", "yesterday\x1b", "yesterday\\x1b"},
  };
  for (const Case& c : cases) {
    const ZoneForTest zone(c.zone);
    EXPECT_EQ(TimeCell(c.stored, relative), c.shown) << c.zone << " " << c.stored;
  }
  // Exact times are UTC to the second, whatever the zone.
  const ZoneForTest zone("JST-9");
  EXPECT_EQ(TimeCell("2027-01-02T14:02:07.999Z", utc), "2027-01-02T14:02:07Z");
}

TEST(TableCellsTest, BytesAndOwners) {
  const std::pair<std::int64_t, const char*> bytes[] = {
      {0, "0"},           {1023, "1023"},           {1024, "1.0K"},
      {10188, "9.9K"},    {10240, "10K"},           {1023 * 1024, "1.0M"},
      {1258291, "1.2M"},  {34816, "34K"},           {999 * 1024 * 1024LL, "999M"},
      {1LL << 40, "1.0T"}, {INT64_MAX, "8.0E"},
  };
  for (const auto& [n, shown] : bytes) EXPECT_EQ(HumanBytes(n), shown) << n;
  EXPECT_EQ(BytesCell(0, 0), "\u2014");
  EXPECT_EQ(BytesCell(0, 4096), "0/4.0K");

  EXPECT_EQ(OwnerText(64500, "Example Net", "DE"), "AS64500 Example Net, DE");
  EXPECT_EQ(OwnerText(64500, "", ""), "AS64500");
  EXPECT_EQ(OwnerText(0, "", "DE"), "DE");
  EXPECT_EQ(OwnerText(0, "Net\x1b[2J", "D\nE"), "Net\\x1b[2J, D\\nE");
  EXPECT_EQ(OwnerText(0, "", ""), "");

  // In the table an owner is cut as every cell is.
  AppRow app = Inventory()[0];
  app.destinations.resize(1);
  app.destinations[0].as_org = std::string(100, 'o');
  EXPECT_NE(Plain({app}).find("  " + std::string(59, 'o') + "\u2026  2024-05-01T09:30:00Z\n"),
            std::string::npos)
      << Plain({app});
}

// One application's table laid out for a terminal, at the widths of a wide one and of the
// usual 80 columns; times relative to a fake clock.
class TableWidthTest : public ::testing::Test {
 protected:
  static std::vector<AppRow> Apps() {
    std::vector<Destination> dests = {
        testing::StoredDest("telemetry.very-long-subdomain.example.net", "198.51.100.2", 443, "tcp",
                            "direct_sni", "2026-12-01T00:00:00.000Z", "2027-01-03T09:57:00.000Z",
                            12, 1258291, 34816),
        testing::StoredDest("", "203.0.113.77", 8443, "udp", "none", "2027-01-02T14:02:00.000Z",
                            "2027-01-02T14:02:00.000Z", 1, 0, 4096),
        testing::StoredDest("a.example", "192.0.2.1", 80, "tcp", "dns_correlated",
                            "2026-11-30T08:00:00.000Z", "2026-11-30T08:00:00.000Z", 3, 60, 0),
    };
    dests[0].asn = 64500;
    dests[0].as_org = "Example Net";
    dests[0].country_code = "DE";
    dests[1].asn = 64501;
    dests[1].as_org = "Documentation Networks Incorporated Limited";
    dests[1].country_code = "US";
    return {testing::Row("curl", "", "linux", {"curl"}, std::move(dests))};
  }

  std::string At(std::size_t width) const {
    const std::vector<AppRow> apps = Apps();
    TableOptions options{.relative_times = true, .now = now_, .width = width};
    options.overview = OverviewOf(apps, now_);
    return Table(apps, options);
  }

  ZoneForTest zone_{"UTC0"};
  std::chrono::system_clock::time_point now_ = report::At("2027-01-03T10:00:00.000Z");
};

TEST_F(TableWidthTest, WideTerminalShowsEveryColumn) {
  EXPECT_EQ(At(200), R"(1 application, 3 destinations (1 new in 24 h), 1.2M out / 38K in

curl
  processes: curl
  DOMAIN                                     IP            PORT  PROTO  L7     CONFIDENCE      COUNT  BYTES     OWNER                                                    LAST SEEN
  telemetry.very-long-subdomain.example.net  198.51.100.2  443   tcp    https  direct_sni      12     1.2M/34K  AS64500 Example Net, DE                                  3m ago
  —                                          203.0.113.77  8443  udp    —      none            1      0/4.0K    AS64501 Documentation Networks Incorporated Limited, US  yesterday 14:02
  a.example                                  192.0.2.1     80    tcp    http   dns_correlated  3      60/0      —                                                        2026-11-30
)");
}

TEST_F(TableWidthTest, EightyColumnsKeepWhereHowMuchAndWhen) {
  const std::string table = At(80);
  EXPECT_EQ(table, R"(1 application, 3 destinations (1 new in 24 h), 1.2M out / 38K in

curl
  processes: curl
  DOMAIN                          IP            PORT  BYTES     LAST SEEN
  telemetry.very-long-subdomain…  198.51.100.2  443   1.2M/34K  3m ago
  —                               203.0.113.77  8443  0/4.0K    yesterday 14:02
  a.example                       192.0.2.1     80    60/0      2026-11-30
)");
  // A little wider, the owner comes back narrowed; wider still, the confidence too, and the
  // owner only as narrow as it must be.
  EXPECT_EQ(At(100).find("CONFIDENCE"), std::string::npos) << At(100);
  EXPECT_NE(At(100).find("  AS64501 Documen\u2026  "), std::string::npos) << At(100);
  EXPECT_NE(At(130).find("  dns_correlated  "), std::string::npos) << At(130);
  EXPECT_NE(At(130).find("  AS64501 Documentation \u2026  "), std::string::npos) << At(130);
  for (const std::size_t width : {80, 100, 130}) {
    std::istringstream lines(At(width));
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(RuneCount(line), width) << line;
    }
  }
}

// Without a width (a file or a pipe) nothing is cut but what the 60-character cap cuts.
TEST_F(TableWidthTest, NoWidthNoCut) { EXPECT_EQ(At(0), At(1000)); }

}  // namespace
}  // namespace vantrel::report
