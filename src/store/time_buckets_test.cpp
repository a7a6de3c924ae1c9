/*
 * Fills a fresh database with fixed hour and day rows and compares what ReadTimeBuckets returns
 * with expected lines of text. Each case goes through a query, the read and a formatter, so order,
 * grouping and sums are checked in one comparison. A second test takes the SQL from TimeBucketSql
 * and looks at SQLite's plan for it, to make sure the start of the window narrows the search and
 * does not merely filter a full scan.
 */
#include "store/time_buckets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/sqlite.h"
#include "store/store_testing.h"

namespace vantrel::store {
namespace {

using testing::MustExec;
using testing::TempDir;
using Strings = std::vector<std::string>;

// Mail (two destinations under example.org and one address) and zoom, with hour rows over two
// days, their sums, and day rows of their own; Idle has rows of neither kind.
constexpr const char* kRows =
    "INSERT INTO application (app_id, identity_key, name, platform, first_seen, last_seen) "
    "VALUES (1, 'k1', 'zoom', 'linux', 't', 't'), (2, 'k2', 'Mail', 'linux', 't', 't'), "
    "(3, 'k3', 'Idle', 'linux', 't', 't');"
    "INSERT INTO endpoint (endpoint_id, ip_address, ip_version, first_seen, last_seen) VALUES "
    "(1, '192.0.2.1', 4, 't', 't'), (2, '198.51.100.7', 4, 't', 't'), "
    "(3, '2001:db8::1', 6, 't', 't');"
    "INSERT INTO domain (domain_id, fqdn, registrable_domain, first_seen, last_seen) VALUES "
    "(1, 'imap.example.org', 'example.org', 't', 't'), "
    "(2, 'smtp.example.org', 'example.org', 't', 't'), (3, 'zoom.example', 'zoom.example', 't', 't');"
    "INSERT INTO app_endpoint_hourly VALUES "
    "('2024-04-30T23', 2, 1, 1, 993, 'tcp', 1, 10, 100), "
    "('2024-05-01T08', 2, 1, 1, 993, 'tcp', 2, 20, 200), "
    "('2024-05-01T08', 2, 2, 2, 587, 'tcp', 1, 5, 1), "
    "('2024-05-01T09', 2, 3, 0, 443, 'udp', 4, 40, 400), "
    "('2024-05-01T09', 2, 1, 1, 993, 'tcp', 0, 7, 70), "
    "('2024-05-01T09', 1, 1, 3, 443, 'tcp', 3, 30, 300);"
    "INSERT INTO app_hour_activity VALUES "
    "('2024-04-30T23', 2, 1, 10, 100), ('2024-05-01T08', 2, 3, 25, 201), "
    "('2024-05-01T09', 2, 4, 47, 470), ('2024-05-01T09', 1, 3, 30, 300);"
    "INSERT INTO app_endpoint_daily (app_id, domain_id, endpoint_id, remote_port, l4_protocol, "
    "day, best_attr_rank, first_seen, last_seen, observation_count, bytes_out, bytes_in) VALUES "
    "(2, 1, 1, 993, 'tcp', '2024-04-30', 1, 't', 't', 1, 10, 100), "
    "(2, 1, 1, 993, 'tcp', '2024-05-01', 1, 't', 't', 2, 27, 270), "
    "(2, NULL, 3, 443, 'udp', '2024-05-01', 1, 't', 't', 4, 40, 400), "
    "(1, 3, 1, 443, 'tcp', '2024-05-01', 1, 't', 't', 3, 30, 300);";

// The answer as "app: bucket connections/out/in, ..." lines, each destination's under its
// application as "  domain ip port/protocol: ...".
Strings Lines(const std::vector<AppBuckets>& apps) {
  // Keeps the order it is given, so buckets returned out of order make the comparison fail.
  const auto buckets = [](const std::vector<Bucket>& list) {
    std::string text;
    for (const Bucket& b : list) {
      text += (text.empty() ? "" : ", ") + b.start + " " + std::to_string(b.connections) + "/" +
              std::to_string(b.bytes_out) + "/" + std::to_string(b.bytes_in);
    }
    return text;
  };
  Strings lines;
  for (const AppBuckets& app : apps) {
    lines.push_back(app.name + ": " + buckets(app.buckets));
    for (const DestinationBuckets& d : app.destinations) {
      // A dash stands for the empty domain, so that an unnamed destination is plain to see in an
      // expected line.
      lines.push_back("  " + (d.domain.empty() ? "-" : d.domain) + " " + d.ip + " " +
                      std::to_string(d.port) + "/" + d.protocol + ": " + buckets(d.buckets));
    }
  }
  return lines;
}

// The test framework builds a new fixture for each test, so no rows carry over. Members are
// destroyed in reverse order, so tmp_ must stay declared before store_: the database is closed
// before its folder is deleted.
class TimeBucketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = Store::Open(tmp_ / "b.db").value();
    // The rows inserted include no sums per day. MustExec has them made from the day rows: for
    // Mail on 1 May, 2 and 4 connections give 6, 27 and 40 bytes out give 67, and 270 and 400
    // bytes in give 670.
    MustExec(*store_, kRows);
  }

  Strings Read(const BucketQuery& query) {
    const auto apps = ReadTimeBuckets(*store_, query);
    EXPECT_TRUE(apps.has_value()) << apps.error().Message();
    // An empty list is a correct answer in some cases, so a failed read returns a line that none
    // of them expects.
    return apps ? Lines(*apps) : Strings{"error"};
  }

  TempDir tmp_;
  std::unique_ptr<Store> store_;
};

// The filters of the cases: applications by name, destinations by a match.
Filter Apps(std::vector<std::string> names) {
  // An empty list of names keeps every application, which Dests relies on when it is called
  // without names.
  Filter f;
  f.app_names = std::move(names);
  return f;
}
Filter Dests(DestinationMatch::Kind kind, std::string text, std::vector<std::string> apps = {}) {
  Filter f = Apps(std::move(apps));
  // With kContains an empty text matches unnamed destinations as well as named ones, as the last
  // case of the table shows.
  f.destination = DestinationMatch{.kind = kind, .text = std::move(text)};
  return f;
}

TEST_F(TimeBucketsTest, ApplicationsByNameWithTheirBucketsFromTheFirstOn) {
  using K = DestinationMatch::Kind;
  // The hour and day rows differ on purpose: Mail's hours of 1 May add up to 7/72/671 but its day
  // row sum is 6/67/670, so reading the wrong table is noticed. Starts are compared as text:
  // "2024-05-01" sorts before "2024-05-01T08", so a day takes in all its hours. For day buckets an
  // hour is cut to its day first, since "2024-05-01T09" would sort after "2024-05-01" and lose
  // that day.
  const struct {
    const char* name;
    BucketQuery query;
    Strings want;
  } cases[] = {
      {"every hour",
       {.size = BucketSize::kHour},
       {"Mail: 2024-04-30T23 1/10/100, 2024-05-01T08 3/25/201, 2024-05-01T09 4/47/470",
        "zoom: 2024-05-01T09 3/30/300"}},
      {"hours from one on",
       {.size = BucketSize::kHour, .from = "2024-05-01T09"},
       {"Mail: 2024-05-01T09 4/47/470", "zoom: 2024-05-01T09 3/30/300"}},
      {"a day's first hour",
       {.size = BucketSize::kHour, .from = "2024-05-01"},
       {"Mail: 2024-05-01T08 3/25/201, 2024-05-01T09 4/47/470", "zoom: 2024-05-01T09 3/30/300"}},
      {"every day", {.size = BucketSize::kDay},
       {"Mail: 2024-04-30 1/10/100, 2024-05-01 6/67/670", "zoom: 2024-05-01 3/30/300"}},
      {"the day of an hour counts whole",
       {.size = BucketSize::kDay, .from = "2024-05-01T09"},
       {"Mail: 2024-05-01 6/67/670", "zoom: 2024-05-01 3/30/300"}},
      {"nothing from then on", {.size = BucketSize::kHour, .from = "2024-05-02"}, {}},
      {"one application, by name in any case",
       {.size = BucketSize::kHour, .filter = Apps({"MAIL"})},
       {"Mail: 2024-04-30T23 1/10/100, 2024-05-01T08 3/25/201, 2024-05-01T09 4/47/470"}},
      {"an application without rows", {.size = BucketSize::kHour, .from = "", .filter = Apps({"Idle"})}, {}},
      {"the destinations of a registrable domain, each with its hours",
       {.size = BucketSize::kHour, .from = "2024-05-01", .filter = Dests(K::kTarget, "example.org")},
       {"Mail: 2024-05-01T08 3/25/201, 2024-05-01T09 0/7/70",
        "  imap.example.org 192.0.2.1 993/tcp: 2024-05-01T08 2/20/200, 2024-05-01T09 0/7/70",
        "  smtp.example.org 198.51.100.7 587/tcp: 2024-05-01T08 1/5/1"}},
      {"an address, named or not",
       {.size = BucketSize::kHour, .filter = Dests(K::kTarget, "192.0.2.1")},
       {"Mail: 2024-04-30T23 1/10/100, 2024-05-01T08 2/20/200, 2024-05-01T09 0/7/70",
        "  imap.example.org 192.0.2.1 993/tcp: 2024-04-30T23 1/10/100, 2024-05-01T08 2/20/200, "
        "2024-05-01T09 0/7/70",
        "zoom: 2024-05-01T09 3/30/300", "  zoom.example 192.0.2.1 443/tcp: 2024-05-01T09 3/30/300"}},
      {"a network, by day: the unnamed destination too",
       {.size = BucketSize::kDay,
        .filter = Dests(K::kNetwork, "2001:db8::/32")},
       {"Mail: 2024-05-01 4/40/400", "  - 2001:db8::1 443/udp: 2024-05-01 4/40/400"}},
      {"the named destinations of a day, named first",
       {.size = BucketSize::kDay,
        .from = "2024-05-01",
        .filter = Dests(K::kContains, "", {"Mail"})},
       {"Mail: 2024-05-01 6/67/670", "  imap.example.org 192.0.2.1 993/tcp: 2024-05-01 2/27/270",
        "  - 2001:db8::1 443/udp: 2024-05-01 4/40/400"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Order counts: Mail comes before zoom by name although its id is higher. The entry 0/7/70 is
    // an hour with bytes but no new connection, which must be kept. When destinations are matched,
    // the application's line is their sum: at 08, 2/20/200 and 1/5/1 make 3/25/201.
    EXPECT_EQ(Read(c.query), c.want);
  }
}

// A span of hours or days is one range of the key of the table read, whatever the history.
TEST_F(TimeBucketsTest, TheWindowIsARangeOfTheBucketKey) {
  const Conn conn = store_->Acquire();
  // The expected texts are SQLite's own plan wording, which prints ">" for the ">=" of the query.
  // In the last one, "u" is the alias DestinationSql gives to the table of rows per destination.
  const struct {
    BucketQuery query;
    std::string want;
  } cases[] = {
      {{.size = BucketSize::kHour, .from = "2024-05-01"},
       "SEARCH app_hour_activity USING PRIMARY KEY (hour>?)"},
      {{.size = BucketSize::kDay, .from = "2024-05-01"},
       "SEARCH app_day_activity USING PRIMARY KEY (day>?)"},
      {{.size = BucketSize::kHour,
        .from = "2024-05-01",
        .filter = Dests(DestinationMatch::Kind::kUnder, "example.org")},
       "SEARCH u USING PRIMARY KEY (hour>?)"},
  };
  for (const auto& c : cases) {
    // The last statement is the one that reads buckets; the one before it lists the applications
    // and has no time window.
    const std::string sql = TimeBucketSql(c.query).back();
    SCOPED_TRACE(sql);
    // EXPLAIN QUERY PLAN describes the statement without running it, so the start parameter can
    // stay unbound.
    Statement plan = Statement::Prepare(conn.Db(), "EXPLAIN QUERY PLAN " + sql).value();
    std::string steps;
    while (plan.Step().value_or(false)) steps += plan.ColumnText(3) + "\n";
    // Looks for the step anywhere in the plan, because joins and sorting add steps of their own. A
    // full read of the table would say SCAN instead of SEARCH and fail here.
    EXPECT_NE(steps.find(c.want), std::string::npos) << steps;
  }
}

}  // namespace
}  // namespace vantrel::store
