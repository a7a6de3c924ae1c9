#include "fleet/push.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "fleet/fleet_testing.h"
#include "fleet/tables.h"
#include "store/store_testing.h"

namespace vantrel::fleet {
namespace {

TEST(TimestampMillisTest, ReadsStoredTimes) {
  const struct {
    std::string_view text;
    std::optional<std::int64_t> millis;
  } cases[] = {
      {"1970-01-01T00:00:00.000Z", 0},
      {"2026-12-15T15:12:49.123Z", 1797347569123},
      {"2026-12-15T15:12:49Z", 1797347569000},
      {"2026-12-15T15:12:49.5Z", 1797347569500},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTimestampMillis(c.text), c.millis) << c.text;
}

// What the fleet's UInt64 millisecond columns cannot hold is no time at all.
TEST(TimestampMillisTest, RefusesWhatIsNotAStoredTime) {
  for (const std::string_view text :
       {"2026-12-15 15:12:49.123Z", "2026-12-15T15:12:49.123", "2026-12-15T15:12:49.Z",
        "2026-13-15T15:12:49Z", "2026-02-30T15:12:49Z", "2026-12-15T24:00:00Z",
        "2026-12-15T15:60:00Z", "1969-12-31T23:59:59.999Z", "2026-12-15T15:12:49.123Zjunk",
        "-026-12-15T15:12:49Z", "2026-12-15T15:12:4"}) {
    EXPECT_EQ(ParseTimestampMillis(text), std::nullopt) << text;
  }
  EXPECT_EQ(ParseTimestampMillis("2024-02-29T00:00:00Z"), 1709164800000);
}

using store::ChangedDestination;
using store::StoredTime;
using testing::FakeServer;

ChangedDestination GoodRow() {
  return ChangedDestination{.app_key = "exe:/usr/bin/curl",
                          .app = "curl",
                          .domain = "api.example",
                          .registrable_domain = "api.example",
                          .ip = "198.51.100.1",
                          .protocol = "tcp",
                          .port = 443,
                          .attribution_rank = 3,
                          .count = 2,
                          .bytes_out = 10,
                          .bytes_in = 20,
                          .first_seen = StoredTime::Read("2026-01-02T03:04:05.006Z"),
                          .last_seen = StoredTime::Read("2026-01-02T03:04:05Z"),
                          .day = "2026-01-02"};
}

TEST(RowFaultTest, NamesWhatTheFleetTablesCannotHold) {
  EXPECT_EQ(RowFault(GoodRow()), "");
  ChangedDestination usage = GoodRow();
  usage.day.reset();
  EXPECT_EQ(RowFault(usage), "");
  const struct {
    void (*spoil)(ChangedDestination&);
    std::string_view fault;
  } cases[] = {
      {[](ChangedDestination& r) { r.bytes_out = -5; }, "bytes_out -5 is negative"},
      {[](ChangedDestination& r) { r.bytes_in = INT64_MIN; },
       "bytes_in -9223372036854775808 is negative"},
      {[](ChangedDestination& r) { r.count = -1; }, "count -1 is negative"},
      {[](ChangedDestination& r) { r.count.reset(); }, "count is not an integer"},
      {[](ChangedDestination& r) { r.port = 70000; }, "port 70000 is out of range 0..65535"},
      {[](ChangedDestination& r) { r.port = -1; }, "port -1 is out of range 0..65535"},
      {[](ChangedDestination& r) { r.attribution_rank = 256; },
       "attribution_rank 256 is out of range 0..255"},
      {[](ChangedDestination& r) { r.first_seen = StoredTime::Read("yesterday"); },
       "first_seen \"yesterday\" is not a time"},
      {[](ChangedDestination& r) { r.last_seen = StoredTime::Read("\x1b[2J"); },
       "last_seen \"\\x1b[2J\" is not a time"},
      {[](ChangedDestination& r) { r.last_seen = StoredTime::Read("1969-12-31T23:59:59.999Z"); },
       "last_seen \"1969-12-31T23:59:59.999Z\" is not a time"},
      {[](ChangedDestination& r) { r.day = "2026-13-45"; },
       "day \"2026-13-45\" is not a day from 1970 to 2105"},
      {[](ChangedDestination& r) { r.day = "2106-01-01"; },
       "day \"2106-01-01\" is not a day from 1970 to 2105"},
      {[](ChangedDestination& r) { r.day = "2026-01-02x"; },
       "day \"2026-01-02x\" is not a day from 1970 to 2105"},
      {[](ChangedDestination& r) { r.day = ""; }, "day \"\" is not a day from 1970 to 2105"},
  };
  for (const auto& c : cases) {
    ChangedDestination row = GoodRow();
    c.spoil(row);
    EXPECT_EQ(RowFault(row), c.fault);
  }
  // Texts are never a fault: any bytes go through the tables' text rule.
  ChangedDestination names = GoodRow();
  names.app = "cu\xFFrl\x01";
  names.domain = "\xC3(.example";
  EXPECT_EQ(RowFault(names), "");
}

TEST(DestinationKeyTest, NamesTheRowWithItsTextsEscaped) {
  EXPECT_EQ(DestinationKey("curl", "api.example", "198.51.100.1", "443", "tcp", ""),
            "(app \"curl\", domain \"api.example\", ip 198.51.100.1, port 443/tcp)");
  EXPECT_EQ(DestinationKey("cu\xFFrl\n", "", "198.51.100.1", "53", "udp", "2026-01-02"),
            "(app \"cu\\xffrl\\n\", ip 198.51.100.1, port 53/udp, day 2026-01-02)");
}

// Sends rows [begin, end) of a numbered table to `server`, one line each; the server refuses
// a request holding one of the `bad` rows, answering "row N" with code `refusal`.
SendRows NumberedRows(FakeServer& server, std::set<std::size_t> bad,
                      ErrorCode refusal = ErrorCode::kInvalidArgument) {
  server.refusal = refusal;
  server.refuse = [bad](const FakeServer::Row& row) -> std::string {
    const std::size_t n = std::stoul(row.at("n"));
    return bad.contains(n) ? "row " + std::to_string(n) : "";
  };
  return [&server](std::size_t begin, std::size_t end) -> Status {
    std::string body;
    for (std::size_t row = begin; row < end; ++row) body += std::to_string(row) + "\n";
    TRY(server.Run("INSERT INTO numbered (n) FORMAT TabSeparated", body));
    return Ok();
  };
}

// The numbers of the rows the server took, in the order it took them.
std::vector<std::size_t> Taken(const FakeServer& server) {
  std::vector<std::size_t> out;
  for (const auto& [table, row] : server.taken) out.push_back(std::stoul(row.at("n")));
  return out;
}

TEST(SendIsolatingRefusalsTest, EveryGoodRowArrivesAndEachBadRowStandsAlone) {
  const struct {
    std::size_t rows;
    std::set<std::size_t> bad;
  } cases[] = {
      {1, {}}, {1, {0}}, {10, {}}, {10, {0}}, {10, {9}}, {10, {3, 4}}, {1000, {0, 499, 500, 999}},
      {50000, {17, 31337}},
  };
  for (const auto& c : cases) {
    FakeServer server;
    std::size_t budget = 256;
    const auto refused = SendIsolatingRefusals(c.rows, NumberedRows(server, c.bad), budget);
    ASSERT_TRUE(refused) << refused.error().Message();
    std::vector<std::size_t> want_taken;
    for (std::size_t row = 0; row < c.rows; ++row) {
      if (!c.bad.contains(row)) want_taken.push_back(row);
    }
    EXPECT_EQ(Taken(server), want_taken) << c.rows;
    std::vector<std::size_t> got_bad;
    for (const RefusedRange& r : *refused) {
      EXPECT_EQ(r.end, r.begin + 1);
      EXPECT_EQ(r.why, "row " + std::to_string(r.begin));
      got_bad.push_back(r.begin);
    }
    EXPECT_EQ(got_bad, std::vector<std::size_t>(c.bad.begin(), c.bad.end())) << c.rows;
    // Each bad row costs at most two requests per halving on its way down.
    std::size_t depth = 0;
    while ((std::size_t{1} << depth) < c.rows) ++depth;
    EXPECT_LE(static_cast<std::size_t>(server.requests), 1 + 2 * depth * c.bad.size()) << c.rows;
    EXPECT_EQ(256 - budget, static_cast<std::size_t>(server.requests - 1)) << c.rows;
  }
}

TEST(SendIsolatingRefusalsTest, ASpentBudgetRefusesTheRestWhole) {
  FakeServer server;
  std::size_t budget = 2;  // one halving: [0, 4) and [4, 8), each still refused
  const auto refused = SendIsolatingRefusals(8, NumberedRows(server, {1, 6}), budget);
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->size(), 2u);
  EXPECT_EQ((*refused)[0].begin, 0u);
  EXPECT_EQ((*refused)[0].end, 4u);
  EXPECT_EQ((*refused)[1].begin, 4u);
  EXPECT_EQ((*refused)[1].end, 8u);
  EXPECT_EQ(server.requests, 3);
  EXPECT_EQ(budget, 0u);
}

// A server that is down, or refuses for another reason than the rows, ends the push at once:
// nothing is halved and nothing is counted as refused, so the mark stays.
TEST(SendIsolatingRefusalsTest, OtherErrorsEndItAtOnce) {
  for (const ErrorCode code : {ErrorCode::kIO, ErrorCode::kPermission, ErrorCode::kNotFound,
                               ErrorCode::kUnknown}) {
    FakeServer server;
    std::size_t budget = 256;
    const auto refused = SendIsolatingRefusals(10, NumberedRows(server, {3}, code), budget);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Code(), code);
    EXPECT_EQ(refused.error().Message(), "row 3");
    EXPECT_EQ(server.requests, 1);
    EXPECT_EQ(budget, 256u);
  }
}

TEST(RowNotesTest, KeepsTheFirstLinesAndCountsTheRest) {
  RowNotes notes;
  EXPECT_TRUE(notes.Lines().empty());
  for (std::size_t i = 0; i < RowNotes::kShown + 3; ++i) notes.Add("line " + std::to_string(i));
  notes.Add("a group", 10);
  const std::vector<std::string> lines = notes.Lines();
  ASSERT_EQ(lines.size(), RowNotes::kShown + 1);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines[RowNotes::kShown - 1], "line " + std::to_string(RowNotes::kShown - 1));
  EXPECT_EQ(lines.back(), "... and 4 more such line(s)");
  EXPECT_EQ(notes.Rows(), static_cast<std::int64_t>(RowNotes::kShown + 3 + 10));
}

TEST(PushMarkKeyTest, OnePerServerAndDatabaseWhoeverLogsIn) {
  const auto target = [](std::string database, std::string user, std::string password) {
    Target t;
    t.base = "http://h:8123/";
    t.database = std::move(database);
    t.user = std::move(user);
    t.password = std::move(password);
    return t;
  };
  const Target a = target("fleet", "a", "x");
  const Target b = target("fleet", "b", "y");
  const Target c = target("other", "a", "x");
  EXPECT_EQ(PushMarkKey(a), PushMarkKey(b));
  EXPECT_NE(PushMarkKey(a), PushMarkKey(c));
  // The prefix, base and database name contain no x, so finding one would mean that the password
  // had got into the key.
  EXPECT_EQ(PushMarkKey(a).find('x'), std::string::npos);
}


// A local file with one application and `rows` destinations (usage and day rows), the i-th
// changed at mark i, and a fake fleet server to push them to.
class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::Open(dir_ / "vantrel.db");
    ASSERT_TRUE(opened) << opened.error().Message();
    store_ = std::move(*opened);
    store::testing::MustExec(*store_,
        "INSERT INTO application (app_id, identity_key, name, platform, first_seen, last_seen) "
        "VALUES (1, 'exe:/usr/bin/curl', 'curl', 'linux', '2026-01-02T00:00:00.000Z', "
        "'2026-01-02T00:00:00.000Z');"
        "INSERT INTO domain (domain_id, fqdn, registrable_domain, first_seen, last_seen) "
        "VALUES (1, 'api.example', 'api.example', '2026-01-02T00:00:00.000Z', "
        "'2026-01-02T00:00:00.000Z')");
  }

  // Adds (or changes) destination `i` at change mark `seq`, and makes `seq` the newest mark.
  void Change(int i, int seq, std::string_view first_seen = "2026-01-02T03:04:05.006Z",
              std::int64_t bytes_out = 10) {
    const std::string sql = fmt::format(
        "INSERT OR IGNORE INTO endpoint (endpoint_id, ip_address, ip_version, first_seen, "
        "last_seen) VALUES ({0}, '198.51.100.{0}', 4, '{1}', '{1}');"
        "INSERT OR REPLACE INTO app_endpoint_usage (usage_id, app_id, domain_id, endpoint_id, "
        "remote_port, l4_protocol, best_attr_rank, first_seen, last_seen, observation_count, "
        "total_bytes_out, total_bytes_in, last_aggregated_at, change_seq) VALUES ({0}, 1, 1, {0}, "
        "443, 'tcp', 3, '{2}', '{1}', 2, {3}, 20, '{1}', {4});"
        "INSERT OR REPLACE INTO app_endpoint_daily (daily_id, app_id, domain_id, endpoint_id, "
        "remote_port, l4_protocol, day, best_attr_rank, first_seen, last_seen, "
        "observation_count, bytes_out, bytes_in, change_seq) VALUES ({0}, 1, 1, {0}, 443, "
        "'tcp', '2026-01-02', 3, '2026-01-02T03:04:05.006Z', '{1}', 2, {3}, 20, {4});"
        "INSERT OR REPLACE INTO meta (key, value) VALUES ('rollup_flow_id', '{4}')",
        i, "2026-01-02T04:00:00.000Z", first_seen, bytes_out, seq);
    store::testing::MustExec(*store_, sql.c_str());
  }

  Result<PushResult> PushTo(FakeServer& server, std::int64_t version,
                            std::size_t batch_rows = 2) {
    return Push(*store_, server,
                PushOptions{.host = {.id = "id-1", .name = "host1"},
                            .batch_rows = batch_rows,
                            .version = version});
  }

  // The mark kept for the fake server; "none" before the first complete push.
  std::string Mark() {
    const auto rows = store::testing::Rows(
        *store_, "SELECT value FROM meta WHERE key = '" + PushMarkKey(FakeServer().GetTarget()) +
                     "'");
    return rows.empty() ? "none" : rows.front();
  }

  // A table's rows as a clean push of the same file leaves them, but for the version.
  static std::vector<FakeServer::Row> WithoutVersion(std::vector<FakeServer::Row> rows) {
    for (FakeServer::Row& row : rows) row.erase("version");
    return rows;
  }
  void ExpectSameAsOneCleanPush(const FakeServer& server) {
    FakeServer clean("clean");
    ASSERT_TRUE(PushTo(clean, 1, 1000));
    store::testing::MustExec(
        *store_, ("DELETE FROM meta WHERE key = '" + PushMarkKey(clean.GetTarget()) + "'").c_str());
    for (const std::string_view table : {kAppsTable, kUsageTable, kDailyTable}) {
      EXPECT_EQ(WithoutVersion(server.Rows(table)), WithoutVersion(clean.Rows(table))) << table;
      EXPECT_FALSE(clean.Rows(table).empty()) << table;
    }
  }

  store::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
};

// The connection drops in the middle of a batch: the rows the server took before it stay
// there, the mark stays, and the next push sends every row again, each copy replacing the one
// before.
TEST_F(PushTest, ACutConnectionLeavesTheMarkAndTheNextPushSendsAgain) {
  for (int i = 1; i <= 5; ++i) Change(i, i);
  FakeServer server;
  // The applications' batch, then the first usage batch, then the second is cut after a row.
  server.plan = {{}, {}, {.fault = FakeServer::Fault::kCut, .rows = 1}};
  const auto cut = PushTo(server, 100);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Code(), ErrorCode::kIO);
  EXPECT_EQ(cut.error().Message(), "fake server: connection reset");
  EXPECT_EQ(server.Rows(kUsageTable).size(), 3u);
  EXPECT_EQ(server.Rows(kDailyTable).size(), 0u);
  EXPECT_EQ(Mark(), "none");

  const auto again = PushTo(server, 200);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->usage_rows, 5);
  EXPECT_EQ(again->daily_rows, 5);
  EXPECT_EQ(Mark(), "5");
  ExpectSameAsOneCleanPush(server);
  for (const auto& row : server.Rows(kUsageTable)) EXPECT_EQ(row.at("version"), "200");
}

// An insert the server takes twice (a proxy sending the request again) or takes and then
// loses the answer of (so the push is redone, maybe within the same millisecond and version):
// the fleet's tables hold what one acknowledgement leaves, the push counts each row once, and
// the mark moves only when the push saw every batch acknowledged.
TEST_F(PushTest, ADuplicateAcknowledgementChangesNothing) {
  for (int i = 1; i <= 5; ++i) Change(i, i);
  {
    FakeServer server;
    for (int request = 0; request < 8; ++request) server.plan.push_back({FakeServer::Fault::kTwice});
    const auto pushed = PushTo(server, 100);
    ASSERT_TRUE(pushed) << pushed.error().Message();
    EXPECT_EQ(pushed->apps, 1);
    EXPECT_EQ(pushed->usage_rows, 5);
    EXPECT_EQ(pushed->daily_rows, 5);
    EXPECT_EQ(pushed->batches, 7);
    EXPECT_EQ(server.taken.size(), 2u * 11);
    EXPECT_EQ(Mark(), "5");
    ExpectSameAsOneCleanPush(server);
  }
  int seq = 5;
  for (const std::int64_t redo_version : {std::int64_t{100}, std::int64_t{101}}) {
    store::testing::MustExec(*store_, "DELETE FROM meta WHERE key LIKE 'fleet_push_mark %'");
    FakeServer server;
    ASSERT_TRUE(PushTo(server, 50));  // the fleet holds every row
    Change(2, ++seq, "2026-01-02T03:04:05.006Z", 77);
    server.plan = {{}, {FakeServer::Fault::kLostAck}};
    const auto lost = PushTo(server, 100);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().Code(), ErrorCode::kIO);
    EXPECT_EQ(Mark(), std::to_string(seq - 1));  // still the mark of the push before
    const auto redone = PushTo(server, redo_version);
    ASSERT_TRUE(redone) << redone.error().Message();
    EXPECT_EQ(redone->usage_rows, 1);  // only what changed since the mark
    EXPECT_EQ(Mark(), std::to_string(seq));
    ExpectSameAsOneCleanPush(server);
    EXPECT_EQ(server.Rows(kUsageTable)[1].at("bytes_out"), "77");
    EXPECT_EQ(server.Rows(kUsageTable)[1].at("version"), std::to_string(redo_version));
  }
}

// A row whose time is no time is left out and named in one line; the rest go, the mark moves
// past it, and the next push does not try it again.
TEST_F(PushTest, ABadTimestampIsNamedAndTheRestPushed) {
  Change(1, 1);
  Change(2, 2, "yesterday");
  Change(3, 3);
  FakeServer server;
  const auto pushed = PushTo(server, 100);
  ASSERT_TRUE(pushed) << pushed.error().Message();
  EXPECT_EQ(pushed->skipped.Lines(),
            std::vector<std::string>{
                "skipped a row of vantrel_usage (app \"curl\", domain \"api.example\", ip "
                "198.51.100.2, port 443/tcp): first_seen \"yesterday\" is not a time"});
  EXPECT_EQ(pushed->usage_rows, 2);
  EXPECT_EQ(pushed->daily_rows, 3);
  std::vector<std::string> ips;
  for (const auto& row : server.Rows(kUsageTable)) ips.push_back(row.at("ip"));
  EXPECT_EQ(ips, (std::vector<std::string>{"198.51.100.1", "198.51.100.3"}));
  EXPECT_EQ(server.Rows(kUsageTable)[0].at("first_seen_ms"), "1767323045006");
  EXPECT_EQ(Mark(), "3");
  const auto next = PushTo(server, 200);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->usage_rows, 0);
  EXPECT_TRUE(next->skipped.Lines().empty());
}

// A failed insert ends the push with the server's error, and the mark stays where the last
// complete push left it, whichever batch failed.
TEST_F(PushTest, AFailedInsertLeavesTheMark) {
  for (int i = 1; i <= 3; ++i) Change(i, i);
  FakeServer server;
  ASSERT_TRUE(PushTo(server, 100));
  ASSERT_EQ(Mark(), "3");
  Change(4, 4);
  Change(5, 5);
  for (std::size_t failing = 0; failing < 3; ++failing) {  // applications, usage, day rows
    FakeServer down;
    for (std::size_t i = 0; i < failing; ++i) down.plan.push_back({});
    down.plan.push_back({FakeServer::Fault::kDown});
    const auto failed = PushTo(down, 200, 1000);
    ASSERT_FALSE(failed) << failing;
    EXPECT_EQ(failed.error().Code(), ErrorCode::kIO);
    EXPECT_EQ(failed.error().Message(), "fake server is down");
    EXPECT_EQ(Mark(), "3") << failing;
  }
  // A missing table is the server's error with the way out.
  FakeServer bare;
  bare.refusal = ErrorCode::kNotFound;
  bare.refuse = [](const FakeServer::Row&) { return std::string("Table fleet.vantrel_apps doesn't exist."); };
  const auto missing = PushTo(bare, 200);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), ErrorCode::kNotFound);
  EXPECT_EQ(missing.error().Message(),
            "Table fleet.vantrel_apps doesn't exist. (run \"vantrel fleet init\" first)");
  EXPECT_EQ(Mark(), "3");
  const auto pushed = PushTo(server, 300);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->usage_rows, 2);
  EXPECT_EQ(Mark(), "5");
}

// An application goes with its units, package and container to a table that has their
// columns, and without them (the push saying so) to one made before them, which would refuse
// every row that carries them.
TEST_F(PushTest, ApplicationsCarryTheirLinuxFactsWhereTheTableHasTheColumns) {
  Change(1, 1);
  store::testing::MustExec(
      *store_,
      "INSERT INTO process (app_id, process_name, executable_path, unit, first_seen, last_seen) "
      "VALUES (1, 'curl', '/usr/bin/curl', 'cron.service', 't', 't');"
      "UPDATE application SET package = '', container_runtime = 'docker', container_id = 'c1', "
      "container_name = 'web', container_image = 'img:1', pod_uid = 'p1'");
  FakeServer upgraded;
  for (const char* column : {"host_id", "app_key", "app", "processes", "executables", "version",
                             "units", "package", "package_checked", "container_runtime",
                             "container_id", "container_name", "container_image", "pod_uid"}) {
    upgraded.table_columns[std::string(kAppsTable)].push_back(column);
  }
  const auto pushed = PushTo(upgraded, 1);
  ASSERT_TRUE(pushed) << pushed.error().Message();
  EXPECT_FALSE(pushed->old_tables);
  ASSERT_EQ(upgraded.Rows(kAppsTable).size(), 1u);
  FakeServer::Row row = upgraded.Rows(kAppsTable).front();
  EXPECT_EQ(row["units"], R"(["cron.service"])");
  EXPECT_EQ(row["package"], "");
  EXPECT_EQ(row["package_checked"], "1");
  EXPECT_EQ(row["container_runtime"], "docker");
  EXPECT_EQ(row["container_id"], "c1");
  EXPECT_EQ(row["container_name"], "web");
  EXPECT_EQ(row["container_image"], "img:1");
  EXPECT_EQ(row["pod_uid"], "p1");

  FakeServer old("old");
  old.table_columns[std::string(kAppsTable)] = {"host_id",   "app_key",     "app",
                                                "processes", "executables", "version"};
  const auto left = PushTo(old, 1);
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_TRUE(left->old_tables);
  ASSERT_EQ(old.Rows(kAppsTable).size(), 1u);
  EXPECT_EQ(old.Rows(kAppsTable).front().count("units"), 0u);
  EXPECT_EQ(old.Rows(kAppsTable).front().at("executables"), R"(["/usr/bin/curl"])");
}

// A new table is made with every column added since the first release already (`fleet init`
// adds them to an older one: SetUpTablesTest), the apps table with the Linux facts.
TEST(AddedColumnsTest, NewTablesHaveThemAll) {
  std::vector<std::string> apps;
  for (const AddedColumn& c : AddedColumns()) {
    if (c.table == kAppsTable) apps.emplace_back(c.name);
  }
  EXPECT_EQ(apps, (std::vector<std::string>{"units", "package", "package_checked",
                                            "container_runtime", "container_id", "container_name",
                                            "container_image", "pod_uid"}));
  const std::string create = CreateStatements().front();
  for (const std::string& name : apps)
    EXPECT_NE(create.find(", " + name + " "), std::string::npos) << name;
}

}  // namespace
}  // namespace vantrel::fleet
