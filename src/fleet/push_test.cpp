#include "fleet/push.h"

#include <gtest/gtest.h>

#include <set>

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

LocalDestination GoodRow() {
  return LocalDestination{.app_key = "exe:/usr/bin/curl",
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
                          .first_seen = "2026-01-02T03:04:05.006Z",
                          .last_seen = "2026-01-02T03:04:05Z",
                          .day = "2026-01-02"};
}

TEST(RowFaultTest, NamesWhatTheFleetTablesCannotHold) {
  EXPECT_EQ(RowFault(GoodRow()), "");
  LocalDestination usage = GoodRow();
  usage.day.reset();
  EXPECT_EQ(RowFault(usage), "");
  const struct {
    void (*spoil)(LocalDestination&);
    std::string_view fault;
  } cases[] = {
      {[](LocalDestination& r) { r.bytes_out = -5; }, "bytes_out -5 is negative"},
      {[](LocalDestination& r) { r.bytes_in = INT64_MIN; },
       "bytes_in -9223372036854775808 is negative"},
      {[](LocalDestination& r) { r.count = -1; }, "count -1 is negative"},
      {[](LocalDestination& r) { r.count.reset(); }, "count is not an integer"},
      {[](LocalDestination& r) { r.port = 70000; }, "port 70000 is out of range 0..65535"},
      {[](LocalDestination& r) { r.port = -1; }, "port -1 is out of range 0..65535"},
      {[](LocalDestination& r) { r.attribution_rank = 256; },
       "attribution_rank 256 is out of range 0..255"},
      {[](LocalDestination& r) { r.first_seen = "yesterday"; },
       "first_seen \"yesterday\" is not a time"},
      {[](LocalDestination& r) { r.last_seen = "\x1b[2J"; },
       "last_seen \"\\x1b[2J\" is not a time"},
      {[](LocalDestination& r) { r.day = "2026-13-45"; },
       "day \"2026-13-45\" is not a day from 1970 to 2105"},
      {[](LocalDestination& r) { r.day = "2106-01-01"; },
       "day \"2106-01-01\" is not a day from 1970 to 2105"},
      {[](LocalDestination& r) { r.day = "2026-01-02x"; },
       "day \"2026-01-02x\" is not a day from 1970 to 2105"},
      {[](LocalDestination& r) { r.day = ""; }, "day \"\" is not a day from 1970 to 2105"},
  };
  for (const auto& c : cases) {
    LocalDestination row = GoodRow();
    c.spoil(row);
    EXPECT_EQ(RowFault(row), c.fault);
  }
  // Texts are never a fault: any bytes go through the tables' text rule.
  LocalDestination names = GoodRow();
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

// A fake server that refuses any request holding one of the `bad` rows, and keeps the rows of
// every request it takes.
struct FakeServer {
  std::set<std::size_t> bad;
  ErrorCode refusal = ErrorCode::kInvalidArgument;
  std::vector<std::size_t> taken;
  int requests = 0;

  SendRows Sender() {
    return [this](std::size_t begin, std::size_t end) -> Status {
      ++requests;
      for (std::size_t row = begin; row < end; ++row) {
        if (bad.contains(row)) return Fail(Error("row " + std::to_string(row), refusal));
      }
      for (std::size_t row = begin; row < end; ++row) taken.push_back(row);
      return Ok();
    };
  }
};

TEST(SendIsolatingRefusalsTest, EveryGoodRowArrivesAndEachBadRowStandsAlone) {
  const struct {
    std::size_t rows;
    std::set<std::size_t> bad;
  } cases[] = {
      {1, {}}, {1, {0}}, {10, {}}, {10, {0}}, {10, {9}}, {10, {3, 4}}, {1000, {0, 499, 500, 999}},
      {50000, {17, 31337}},
  };
  for (const auto& c : cases) {
    FakeServer server{.bad = c.bad};
    std::size_t budget = 256;
    const auto refused = SendIsolatingRefusals(c.rows, server.Sender(), budget);
    ASSERT_TRUE(refused) << refused.error().Message();
    std::vector<std::size_t> want_taken;
    for (std::size_t row = 0; row < c.rows; ++row) {
      if (!c.bad.contains(row)) want_taken.push_back(row);
    }
    EXPECT_EQ(server.taken, want_taken) << c.rows;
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
  FakeServer server{.bad = {1, 6}};
  std::size_t budget = 2;  // one halving: [0, 4) and [4, 8), each still refused
  const auto refused = SendIsolatingRefusals(8, server.Sender(), budget);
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
    FakeServer server{.bad = {3}, .refusal = code};
    std::size_t budget = 256;
    const auto refused = SendIsolatingRefusals(10, server.Sender(), budget);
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
  EXPECT_EQ(PushMarkKey(a).find('x'), std::string::npos);
}

}  // namespace
}  // namespace vantrel::fleet
