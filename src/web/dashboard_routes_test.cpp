// The screen-sized JSON routes against a real server on loopback: their answers, paging and
// sorting, refusals of bad parameters, conditional answers and gzip.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "store/dashboard.h"
#include "store/query.h"
#include "store/sqlite.h"
#include "store/store_testing.h"
#include "web/handler.h"
#include "web/host_guard.h"
#include "web/web_testing.h"

namespace vantrel::web {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using store::testing::MustExec;
using store::testing::TempDir;
using testing::Answer;
using testing::Get;

std::string ToUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Gunzip(const std::string& data) {
  z_stream z{};
  // 15 is zlib's largest window and the added 16 makes it accept the gzip wrapper only, so a bare
  // deflate stream fails here.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // zlib's input pointer is not const in its default form, but inflate only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // Runs until the stream ends or inflate reports an error. Input that breaks off early leaves
  // inflate unable to progress, which gives a code other than Z_OK, so the loop ends and the check
  // for Z_STREAM_END fails.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is what it produced: with 16000
    // bytes left of 16384, 384 are appended.
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// Some expectations spell out what follows from 25, such as the offset 25, the last host h24, and
// the split into 13 even and 12 odd hosts. They have to change together with this number.
constexpr int kDests = 25;  // destinations of the application "Big"

// The clock stands at 2024-05-02T10:00:00Z. "Editor" (id 1) has two destinations, one first
// seen within the last 24 hours, and day rows inside and outside the last 30 days; "Idle"
// (id 2) has none; "Big" (id 3) has kDests destinations whose bytes, counts and last-seen
// times each order them differently, with ties.
class DashboardRoutesTest : public ::testing::Test {
 protected:
  // The store, its clock and its rows are set up before the server starts, so no request can meet
  // a half-filled database.
  void SetUp() override {
    auto st = store::Store::Open(dir_ / "v.db");
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    store_ = std::move(*st);
    // The clock reads an atomic because a test moves it from its own thread while the server may
    // be answering on another.
    store_->SetClock([this] {
      return std::chrono::sys_days{std::chrono::year{2024} / 5 / 2} + std::chrono::hours(10) +
             std::chrono::minutes(minutes_later_.load());
    });
    // Rows go straight into the tables, without ingest or rollup, so each value is known exactly.
    // Columns that must be filled but are not compared hold 'x'. The day row of 2024-04-02, with
    // its count of 7, lies one day before the 30-day window and would show up in the sums if the
    // limit were off by one.
    MustExec(*store_, R"sql(
      INSERT INTO application(app_id, identity_key, name, platform, first_seen, last_seen) VALUES
        (1, 'name:editor', 'Editor', 'linux', '2024-01-01T00:00:00.000Z', '2024-05-02T09:00:00.000Z'),
        (2, 'name:idle', 'Idle', 'linux', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z'),
        (3, 'name:big', 'big', 'linux', '2024-01-01T00:00:00.000Z', '2024-05-02T09:00:00.000Z');
      INSERT INTO endpoint(endpoint_id, ip_address, ip_version, first_seen, last_seen) VALUES
        (1, '192.0.2.10', 4, 'x', 'x'), (2, '2001:db8::1', 6, 'x', 'x');
      INSERT INTO domain(domain_id, fqdn, registrable_domain, first_seen, last_seen) VALUES
        (1, 'api.example.org', 'example.org', 'x', 'x'), (2, 'x<b>y.example.net', 'example.net', 'x', 'x');
      INSERT INTO app_endpoint_usage(app_id, domain_id, endpoint_id, remote_port, l4_protocol, best_attr_rank,
          first_seen, last_seen, observation_count, total_bytes_out, total_bytes_in, last_aggregated_at) VALUES
        (1, 1, 1, 443, 'tcp', 5, '2024-04-01T09:00:00.000Z', '2024-05-02T09:00:00.000Z', 3, 100, 2000, 'x'),
        (1, NULL, 2, 53, 'udp', 1, '2024-05-01T10:00:00.000Z', '2024-05-01T11:00:00.000Z', 2, 10, 20, 'x');
      INSERT INTO app_endpoint_daily(app_id, domain_id, endpoint_id, remote_port, l4_protocol, day,
          first_seen, last_seen, observation_count, bytes_out, bytes_in) VALUES
        (1, 1, 1, 443, 'tcp', '2024-04-02', 'x', 'x', 7, 1, 1),
        (1, 1, 1, 443, 'tcp', '2024-04-03', 'x', 'x', 1, 60, 1000),
        (1, 1, 1, 443, 'tcp', '2024-05-02', 'x', 'x', 2, 40, 1000),
        (1, NULL, 2, 53, 'udp', '2024-05-02', 'x', 'x', 2, 10, 20);
      INSERT INTO process(app_id, process_name, executable_path, first_seen, last_seen) VALUES
        (1, 'editor-helper', '/usr/lib/editor/helper', 'x', 'x'), (1, 'editor', '/usr/lib/editor/editor', 'x', 'x'),
        (1, 'editor', NULL, 'x', 'x'), (3, 'big', NULL, 'x', 'x');
    )sql");
    std::string sql =
        "INSERT INTO endpoint(endpoint_id, ip_address, ip_version, first_seen, last_seen) VALUES ";
    // Ids start at 10 to stay clear of the endpoints and domains 1 and 2 above, while the last
    // part of the address is i itself. The comma goes before every row but the first.
    for (int i = 0; i < kDests; ++i)
      sql += fmt::format("{}({}, '198.51.100.{}', 4, 'x', 'x')", i ? "," : "", 10 + i, i);
    sql +=
        "; INSERT INTO domain(domain_id, fqdn, registrable_domain, first_seen, last_seen) VALUES ";
    // Odd hosts get a domain containing "_" and "%", the wildcards of SQL LIKE, for the filter
    // test. The number is padded to two digits so that text order equals number order.
    for (int i = 0; i < kDests; ++i) {
      sql +=
          fmt::format("{}({}, 'h{:02}.{}', '{}', 'x', 'x')", i ? "," : "", 10 + i, i,
                      i % 2 ? "odd_100%.test" : "even.test", i % 2 ? "odd_100%.test" : "even.test");
    }
    sql +=
        "; INSERT INTO app_endpoint_usage(app_id, domain_id, endpoint_id, remote_port, "
        "l4_protocol, "
        "first_seen, last_seen, observation_count, total_bytes_out, total_bytes_in, "
        "last_aggregated_at) VALUES ";
    for (int i = 0; i < kDests; ++i) {
      // The remainders shuffle each column differently and repeat: hosts 0 and 24 share hour 00,
      // hosts 0, 10 and 20 share count 0, and hosts 0 and 13 both send 0 bytes. Host 1 gets hour
      // 07, count 3 and 1100 bytes out. PagingAndSortKeys repeats these formulas, so both places
      // must agree.
      sql += fmt::format(
          "{}(3, {}, {}, 443, 'tcp', '2024-01-01T00:00:00.000Z', '2024-05-01T{:02}:00:00.000Z', "
          "{}, {}, 1, 'x')",
          i ? "," : "", 10 + i, 10 + i, (i * 7) % 24, (i * 3) % 10, (i * 11) % 13 * 100);
    }
    MustExec(*store_, sql.c_str());

    // Port 0 lets the system pick a free port, which Fetch then asks the server for, so test runs
    // do not compete for a fixed one.
    auto server = HTTPServer::Listen("127.0.0.1:0",
                                     Harden(RequireLoopbackHost("127.0.0.1:0", Handler(*store_))));
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
    // Serve occupies its thread until shutdown, so it runs beside the test; its result is kept for
    // TearDown.
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override {
    // Shutdown has to come before get(), which waits for Serve to return and would otherwise
    // block.
    server_->Shutdown(0ms);
    ASSERT_TRUE(serving_.get().has_value());
  }
  // `extra` holds whole header lines, each ended by the caller with "\r\n".
  Answer Fetch(const std::string& target, const std::string& extra = "") {
    return Get(server_->Port(), target, extra);
  }
  // The domains of one page of "Big".
  std::vector<std::string> Page(const std::string& params, std::int64_t* total = nullptr) {
    const Answer a = Fetch("/api/app?id=3&" + params);
    EXPECT_EQ(a.status, 200) << params << ": " << a.body;
    std::vector<std::string> out;
    // A refused request has already failed the expectation above. Returning here avoids parsing
    // its plain-text body as JSON.
    if (a.status != 200) return out;
    const json j = a.Json();
    if (total != nullptr) *total = j["total"].get<std::int64_t>();
    // Reads "domain" without a fallback, which works because every destination given to "Big" has
    // one; destinations known only by address lack the key.
    for (const auto& d : j["destinations"]) out.push_back(d["domain"].get<std::string>());
    return out;
  }

  // Members are destroyed in reverse order, so the folder declared first is removed last, after
  // the server and the store are gone.
  TempDir dir_;
  std::atomic<int> minutes_later_{0};  // the clock's advance past 10:00
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<HTTPServer> server_;
  std::future<Status> serving_;
};

TEST_F(DashboardRoutesTest, ApplicationListWithTotalsAndDays) {
  const Answer a = Fetch("/api/apps");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.H("Content-Type"), "application/json");
  const json j = a.Json();
  EXPECT_EQ(j["new_since"], "2024-05-01T10:00:00.000Z");
  EXPECT_EQ(j["first_day"], "2024-04-03");
  ASSERT_EQ(j["apps"].size(), 3u);
  // By name regardless of case.
  EXPECT_EQ(j["apps"][0]["name"], "big");
  EXPECT_EQ(j["apps"][1]["name"], "Editor");
  EXPECT_EQ(j["apps"][2]["name"], "Idle");
  EXPECT_EQ(j["apps"][0]["destinations"], kDests);
  EXPECT_EQ(j["apps"][0]["new"], 0);
  const json& editor = j["apps"][1];
  // A closed card shows the executables, so the list carries them.
  EXPECT_EQ(editor, json::parse(R"({"id":1,"name":"Editor","platform":"linux",
      "executables":["/usr/lib/editor/editor","/usr/lib/editor/helper"],"destinations":2,
      "count":5,"bytes_out":110,"bytes_in":2020,"last_seen":"2024-05-02T09:00:00.000Z","new":1,
      "days":[{"day":"2024-04-03","destinations":1,"count":1,"bytes_out":60,"bytes_in":1000},
              {"day":"2024-05-02","destinations":2,"count":4,"bytes_out":50,"bytes_in":1020}]})"));
  EXPECT_EQ(j["apps"][2], json::parse(R"({"id":2,"name":"Idle","platform":"linux","destinations":0,
      "count":0,"bytes_out":0,"bytes_in":0,"last_seen":"","new":0,"days":[]})"));
}

// The list carries each application's units, package and container as the export writes
// them, so that a closed card can show them; one whose executable no package owns has
// "package": null, one never looked up no "package" at all.
TEST_F(DashboardRoutesTest, ApplicationListCarriesUnitsPackageAndContainer) {
  MustExec(*store_,
           "UPDATE process SET unit = 'backup.service' WHERE app_id = 1 AND "
           "executable_path LIKE '%/editor';"
           "UPDATE process SET unit = 'cron.service' WHERE app_id = 1 AND "
           "executable_path LIKE '%/helper';"
           "UPDATE application SET package = 'editor', container_runtime = 'docker', "
           "container_id = 'ab12', container_name = 'web', container_image = 'img:1' "
           "WHERE app_id = 1;"
           "UPDATE application SET package = '' WHERE app_id = 2");
  const json j = Fetch("/api/apps").Json();
  ASSERT_EQ(j["apps"].size(), 3u);
  const json& editor = j["apps"][1];
  EXPECT_EQ(editor["units"], json::parse(R"(["backup.service","cron.service"])"));
  EXPECT_EQ(editor["package"], "editor");
  EXPECT_EQ(editor["container"],
            json::parse(R"({"runtime":"docker","id":"ab12","name":"web","image":"img:1"})"));
  EXPECT_TRUE(j["apps"][2]["package"].is_null());
  EXPECT_FALSE(j["apps"][0].contains("package"));
  EXPECT_FALSE(j["apps"][0].contains("container"));
}

// Spans of capture with losses within the days shown make the list say, in one line, that its
// counts are incomplete; spans before those days, or that the days have left behind, do not.
TEST_F(DashboardRoutesTest, LossesWithinTheDaysShownAreSaid) {
  const auto incomplete = [this](const std::string& extra = "") -> std::optional<std::string> {
    const Answer a = Fetch("/api/apps", extra);
    EXPECT_EQ(a.status, 200) << a.body;
    const json j = a.Json();
    if (!j.contains("incomplete")) return std::nullopt;
    return j["incomplete"].get<std::string>();
  };
  EXPECT_EQ(incomplete(), std::nullopt);
  // The first day shown is 2024-04-03: a span that ended the day before is not in them.
  MustExec(*store_,
           "INSERT INTO capture_loss (started_at, ended_at, ring, pcap) VALUES "
           "('2024-04-02T23:00:00.000Z', '2024-04-02T23:59:59.999Z', 1, 1)");
  EXPECT_EQ(incomplete(), std::nullopt);
  const std::string tag = Fetch("/api/apps").H("ETag");
  MustExec(*store_,
           "INSERT INTO capture_loss (started_at, ended_at, pcap, collector_host) VALUES "
           "('2024-05-02T09:00:00.000Z', '2024-05-02T09:05:00.000Z', 3, 'h'),"
           "('2024-04-02T23:55:00.000Z', '2024-04-03T00:00:00.000Z', 0, NULL)");
  EXPECT_EQ(incomplete("If-None-Match: " + tag + "\r\n"),
            "capture lost 3 packet(s) dropped by libpcap between 2024-04-02T23:55:00.000Z and "
            "2024-05-02T09:05:00.000Z: counts are incomplete");
  // Thirty days on, the days shown begin after every span.
  minutes_later_ = 31 * 24 * 60;
  EXPECT_EQ(incomplete(), std::nullopt);
}

// Pages of every size walk the whole list in the order asked, without overlap or gap, and
// each order is the one its key gives (ties among the most-first orders: the newest row first).
TEST_F(DashboardRoutesTest, PagingAndSortKeys) {
  struct Row {
    std::string registrable;
    std::string domain;
    std::int64_t bytes, count;
    std::string last_seen;
    int id;
  };
  std::vector<Row> rows;
  for (int i = 0; i < kDests; ++i) {
    rows.push_back({i % 2 ? "odd_100%.test" : "even.test",
                    fmt::format("h{:02}.{}", i, i % 2 ? "odd_100%.test" : "even.test"),
                    (i * 11) % 13 * 100 + 1, (i * 3) % 10,
                    fmt::format("2024-05-01T{:02}:00:00.000Z", (i * 7) % 24), i});
  }
  const std::map<std::string, std::function<bool(const Row&, const Row&)>> keys = {
      {"name", [](const Row& a, const Row& b) { return a.domain < b.domain; }},
      {"domain",
       [](const Row& a, const Row& b) {
         return std::tie(a.registrable, a.domain) < std::tie(b.registrable, b.domain);
       }},
      {"bytes", [](const Row& a,
                   const Row& b) { return std::tie(b.bytes, b.id) < std::tie(a.bytes, a.id); }},
      {"count", [](const Row& a,
                   const Row& b) { return std::tie(b.count, b.id) < std::tie(a.count, a.id); }},
      {"last_seen",
       [](const Row& a, const Row& b) {
         return std::tie(b.last_seen, b.id) < std::tie(a.last_seen, a.id);
       }},
  };
  for (const auto& [sort, less] : keys) {
    std::sort(rows.begin(), rows.end(), less);
    std::vector<std::string> want;
    for (const Row& r : rows) want.push_back(r.domain);
    for (const int limit : {1, 7, 24, 25, 1000}) {
      std::vector<std::string> got;
      for (int offset = 0; offset < kDests; offset += limit) {
        std::int64_t total = -1;
        const auto page =
            Page(fmt::format("sort={}&limit={}&offset={}", sort, limit, offset), &total);
        EXPECT_EQ(total, kDests);
        EXPECT_EQ(page.size(), static_cast<std::size_t>(std::min(limit, kDests - offset)))
            << sort << " " << limit;
        got.insert(got.end(), page.begin(), page.end());
      }
      EXPECT_EQ(got, want) << sort << " limit " << limit;
    }
    std::int64_t total = -1;
    EXPECT_TRUE(Page("sort=" + sort + "&offset=25", &total).empty());
    EXPECT_EQ(total, kDests);
    EXPECT_TRUE(Page("sort=" + sort + "&offset=999999").empty());
  }
  // The default is the name order, 100 at most.
  EXPECT_EQ(Page("").size(), static_cast<std::size_t>(kDests));
  EXPECT_EQ(Page("")[0], "h00.even.test");
}

// One row of a listing: its address, port and protocol, which tell every row of "Big" apart.
std::string RowID(const json& d) {
  return fmt::format("{} {}/{}", d["ip"].get<std::string>(), d["port"].get<int>(),
                     d["protocol"].get<std::string>());
}

// Walking by cursor, forwards from the first page and backwards from the last, meets every row
// that was there when the walk began exactly once, in the order asked, while rows arrive
// between the pages: copies of the rows already there on another address, so that they tie
// with them on every sort column (a name and port shared too) but the row id. No row, old or
// new, is met twice.
TEST_F(DashboardRoutesTest, CursorWalksMeetEveryRowOnceWhileRowsArrive) {
  // A second row of h03 on the same port and protocol: equal name keys from the start.
  MustExec(*store_,
           "INSERT INTO endpoint VALUES (99, '203.0.113.99', 4, NULL, NULL, NULL, 'x', 'x');"
           "INSERT INTO app_endpoint_usage(app_id, domain_id, endpoint_id, remote_port, "
           "l4_protocol, first_seen, last_seen, observation_count, total_bytes_out, "
           "total_bytes_in, last_aggregated_at) SELECT app_id, domain_id, 99, remote_port, "
           "l4_protocol, first_seen, last_seen, observation_count, total_bytes_out, "
           "total_bytes_in, 'x' FROM app_endpoint_usage WHERE app_id = 3 AND domain_id = 13");
  int arrivals = 0;
  // A copy of the k-th row of "Big" (by id) on a new address.
  const auto arrive = [&](int k) {
    const int endpoint = 1000 + arrivals++;
    MustExec(
        *store_,
        fmt::format("INSERT INTO endpoint VALUES ({0}, '198.18.{1}.{2}', 4, NULL, NULL, NULL, "
                    "'x', 'x'); INSERT INTO app_endpoint_usage(app_id, domain_id, endpoint_id, "
                    "remote_port, l4_protocol, first_seen, last_seen, observation_count, "
                    "total_bytes_out, total_bytes_in, last_aggregated_at) SELECT app_id, "
                    "domain_id, {0}, remote_port, l4_protocol, first_seen, last_seen, "
                    "observation_count, total_bytes_out, total_bytes_in, 'x' FROM "
                    "app_endpoint_usage WHERE app_id = 3 AND endpoint_id < 1000 "
                    "ORDER BY usage_id LIMIT 1 OFFSET {3}",
                    endpoint, arrivals / 256, arrivals % 256, k % kDests)
            .c_str());
  };
  for (const char* sort : {"name", "domain", "bytes", "count", "last_seen"}) {
    for (const int limit : {1, 4, 26}) {
      SCOPED_TRACE(fmt::format("{} limit {}", sort, limit));
      MustExec(*store_, "DELETE FROM app_endpoint_usage WHERE endpoint_id >= 1000");
      const Answer all = Fetch(fmt::format("/api/app?id=3&sort={}&limit=1000", sort));
      ASSERT_EQ(all.status, 200) << all.body.substr(0, 300);
      const json whole = all.Json();
      std::vector<std::string> want;
      for (const auto& d : whole["destinations"]) want.push_back(RowID(d));
      ASSERT_EQ(want.size(), static_cast<std::size_t>(kDests + 1));
      const std::set<std::string> before(want.begin(), want.end());

      for (const bool forwards : {true, false}) {
        std::vector<std::vector<std::string>> pages;
        std::string cursor = forwards ? "" : whole["last"].get<std::string>();
        for (int step = 0; step < 200; ++step) {
          const Answer a = Fetch(fmt::format("/api/app?id=3&sort={}&limit={}{}", sort, limit,
                                             cursor.empty() ? "" : "&cursor=" + cursor));
          ASSERT_EQ(a.status, 200) << a.body;
          const json j = a.Json();
          std::vector<std::string> page;
          for (const auto& d : j["destinations"]) page.push_back(RowID(d));
          pages.push_back(page);
          if (step < 12) arrive(step * 7);
          const char* link = forwards ? "next" : "prev";
          if (!j.contains(link)) break;
          cursor = j[link].get<std::string>();
        }
        if (!forwards) std::reverse(pages.begin(), pages.end());
        std::vector<std::string> met, old;
        for (const auto& page : pages) met.insert(met.end(), page.begin(), page.end());
        for (const auto& id : met) {
          if (before.contains(id)) old.push_back(id);
        }
        EXPECT_EQ(old, want) << (forwards ? "forwards" : "backwards");
        EXPECT_EQ(std::set<std::string>(met.begin(), met.end()).size(), met.size())
            << (forwards ? "forwards" : "backwards");
      }
    }
  }
}

// A cursor is taken only from the list and order that made it, whole; anything else is refused
// with 400, and a well-formed cursor holding SQL is a key like any other (bound, never run).
TEST_F(DashboardRoutesTest, ForeignOrBrokenCursorsAre400) {
  const std::string by_name = Fetch("/api/app?id=3&limit=5").Json()["next"].get<std::string>();
  const std::string by_new =
      Fetch("/api/new?since=2024-01-01&limit=5").Json()["next"].get<std::string>();
  ASSERT_EQ(Fetch("/api/app?id=3&limit=5&cursor=" + by_name).status, 200);
  ASSERT_EQ(Fetch("/api/new?since=2024-01-01&limit=5&cursor=" + by_new).status, 200);
  constexpr const char* kRefused =
      "400 bad request: cursor is not one of this list's (in this order): ask for the first page "
      "again\n";
  const std::string long_text =
      store::EncodeCursor('n', {store::PageCursor::Side::kAfter, {std::string(5000, 'a'), 443, 1}});
  const struct {
    const char* name;
    std::string target;
  } cases[] = {
      {"empty", "/api/app?id=3&cursor="},
      {"not hex", "/api/app?id=3&cursor=zz"},
      {"odd length", "/api/app?id=3&cursor=" + by_name.substr(1)},
      {"upper case", "/api/app?id=3&cursor=" + ToUpper(by_name)},
      {"cut short", "/api/app?id=3&cursor=" + by_name.substr(0, by_name.size() - 2)},
      {"running on", "/api/app?id=3&cursor=" + by_name + "00"},
      {"another order", "/api/app?id=3&sort=bytes&cursor=" + by_name},
      {"another list", "/api/app?id=3&cursor=" + by_new},
      {"the app list's in the new list", "/api/new?cursor=" + by_name},
      {"a text too long", "/api/app?id=3&cursor=" + long_text},
      {"a number for a text",
       "/api/app?id=3&cursor=" +
           store::EncodeCursor('n', {store::PageCursor::Side::kAfter, {std::int64_t{1}, 443, 1}})},
      {"a side unknown", "/api/app?id=3&cursor=01" + std::string("6e") + "7a"},
  };
  for (const auto& c : cases) {
    const Answer a = Fetch(c.target);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.body, kRefused) << c.name;
  }
  const Answer both = Fetch("/api/app?id=3&offset=5&cursor=" + by_name);
  EXPECT_EQ(both.status, 400);
  EXPECT_EQ(both.body, "400 bad request: give cursor or offset, not both\n");

  const std::string sql = store::EncodeCursor(
      'n', {store::PageCursor::Side::kAfter,
            {"0h05'); DROP TABLE app_endpoint_usage; --", std::int64_t{0}, std::int64_t{0}}});
  const Answer forged = Fetch("/api/app?id=3&cursor=" + sql);
  EXPECT_EQ(forged.status, 200) << forged.body;
  EXPECT_EQ(forged.Json()["destinations"][0]["domain"], "h05.odd_100%.test");
  EXPECT_EQ(store::testing::Scalar(*store_, "SELECT count(*) FROM app_endpoint_usage"), "27");
}

// Every page of every order, first, after a row, before a row or before the end, reads through
// the index of its order, in its order: no scan, no sort, however many rows the application has
// and whatever the planner would guess without statistics.
TEST_F(DashboardRoutesTest, EveryPageSeeksTheIndexOfItsOrder) {
  using store::PageCursor;
  const auto plan = [&](const std::string& sql) {
    const store::Conn conn = store_->Acquire();
    auto stmt = store::Statement::Prepare(conn.Db(), "EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(stmt.has_value()) << stmt.error().Message();
    std::string out;
    while (stmt && stmt->Step().value_or(false)) out += stmt->ColumnText(3) + "\n";
    return out;
  };
  const struct {
    store::DestinationOrder order;
    const char* index;
    std::vector<store::SortValue> key;
  } orders[] = {
      {store::DestinationOrder::kName, "ix_app_usage_name", {"0h05.odd", 443, 7}},
      {store::DestinationOrder::kDomain, "ix_app_usage_group", {"0even.test", "0h04", 443, 7}},
      {store::DestinationOrder::kBytes, "ix_app_usage_bytes", {std::int64_t{500}, 7}},
      {store::DestinationOrder::kCount, "ix_app_usage_count", {std::int64_t{3}, 7}},
      {store::DestinationOrder::kLastSeen, "ix_app_usage_app", {"2024-05-01T10", 7}},
  };
  for (const auto& o : orders) {
    for (const std::optional<PageCursor>& cursor :
         {std::optional<PageCursor>(), std::optional(PageCursor{PageCursor::Side::kAfter, o.key}),
          std::optional(PageCursor{PageCursor::Side::kBefore, o.key}),
          std::optional(PageCursor{PageCursor::Side::kBefore, {}})}) {
      // No filter, a substring, and the domain patterns: names below one, a network.
      for (const char* filter : {"", "example", "*.example", "192.0.2.0/24"}) {
        store::Query query;
        query.filter.app_ids = {3};
        query.filter.destination =
            std::string_view(filter).find_first_of("*/") == std::string_view::npos
                ? store::DestinationMatch{.text = filter}
                : store::ParseDomainPattern(filter).value();
        query.order = o.order;
        query.page = {.limit = 100,
                      .cursor = cursor,
                      .offset = 0,
                      .known_total = {},
                      .per_app = 0,
                      .apps = 0};
        const auto statements = store::PageSql(query);
        ASSERT_TRUE(statements.has_value()) << statements.error().Message();
        // After or before a key: the rows tying with it, then those past it.
        EXPECT_EQ(statements->size(), cursor && !cursor->key.empty() ? 2u : 1u);
        for (std::size_t part = 0; part < statements->size(); ++part) {
          const std::string p = plan((*statements)[part]);
          SCOPED_TRACE(p);
          EXPECT_NE(p.find(fmt::format("SEARCH u USING INDEX {} (app_id=?", o.index)),
                    std::string::npos);
          // Each part is bounded in the index by the key, the ties' part by the row id too.
          if (statements->size() == 2) {
            EXPECT_NE(p.find("app_id=? AND "), std::string::npos);
            if (part == 0) {
              EXPECT_NE(p.find("rowid"), std::string::npos);
            }
          }
          EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos);
          // A network's addresses are one list, made once (not per row): the only scan.
          std::string rest = p;
          for (std::size_t at; (at = rest.find("SCAN json_each")) != std::string::npos;) {
            rest.erase(at, std::string_view("SCAN json_each").size());
          }
          EXPECT_EQ(rest.find("SCAN"), std::string::npos);
          EXPECT_EQ(p.find("CORRELATED"), std::string::npos);
        }
      }
    }
  }
  for (const std::optional<PageCursor>& cursor :
       {std::optional<PageCursor>(),
        std::optional(PageCursor{PageCursor::Side::kAfter, {"2024-05-01", 7}}),
        std::optional(PageCursor{PageCursor::Side::kBefore, {}})}) {
    store::Query query =
        store::InventoryQuery({.kind = store::Window::Kind::kNew, .start = "2024-05-01"});
    query.page = {
        .limit = 100, .cursor = cursor, .offset = 0, .known_total = {}, .per_app = 0, .apps = 0};
    const auto statements = store::PageSql(query);
    ASSERT_TRUE(statements.has_value()) << statements.error().Message();
    for (std::size_t part = 0; part < statements->size(); ++part) {
      const std::string p = plan((*statements)[part]);
      SCOPED_TRACE(p);
      EXPECT_NE(p.find("SEARCH u USING INDEX ix_app_usage_first_seen (first_seen"),
                std::string::npos);
      if (statements->size() == 2 && part == 0) {
        EXPECT_NE(p.find("rowid<?"), std::string::npos);
      }
      EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos);
      EXPECT_EQ(p.find("SCAN"), std::string::npos);
    }
  }
}

// Requests never wait for each other's reads nor for the writer: while one reader holds a read
// transaction open and the writer holds the store's own connection inside a write transaction,
// every uncached data route is answered, from what was committed.
TEST_F(DashboardRoutesTest, AnswersComeWhileAReaderAndTheWriterHoldTheirConnections) {
  store::Conn reader = store_->AcquireReader();
  ASSERT_TRUE(
      store::Exec(reader.Db(), "BEGIN; SELECT count(*) FROM app_endpoint_usage").has_value());
  std::optional<store::Conn> writer(store_->Acquire());
  ASSERT_NE(writer->Db(), reader.Db());
  ASSERT_TRUE(
      store::Exec(writer->Db(), "BEGIN IMMEDIATE; DELETE FROM app_endpoint_usage WHERE app_id = 3")
          .has_value());
  auto answers = std::async(std::launch::async, [&] {
    std::vector<int> statuses;
    for (const char* target : {"/api/app?id=3&sort=count", "/api/new?since=2024-01-01", "/api/apps",
                               "/api/stats", "/api/search?q=even.test"}) {
      const Answer a = Fetch(target);
      statuses.push_back(a.status);
      if (std::string_view(target).starts_with("/api/app?")) {
        EXPECT_EQ(a.Json()["destinations"].size(), static_cast<std::size_t>(kDests));
      }
    }
    return statuses;
  });
  const bool answered = answers.wait_for(20s) == std::future_status::ready;
  // Released either way, so that a request still waiting ends.
  EXPECT_TRUE(store::Exec(writer->Db(), "ROLLBACK").has_value());
  writer.reset();
  EXPECT_TRUE(answered) << "a request waited for a connection held by another";
  EXPECT_EQ(answers.get(), (std::vector<int>{200, 200, 200, 200, 200}));
}

TEST_F(DashboardRoutesTest, FilterMatchesNamesAndAddressesLiterally) {
  // The values of q go into the address as written, so "%25" arrives as "%". "odd_100_" finds
  // nothing because the final "_" is literal; as a wildcard it would match the "%" and give 12.
  const struct {
    const char* q;
    std::size_t count;
  } cases[] = {
      {"h0", 10},                                                // h00..h09
      {"H1", 10},                                                // case ignored
      {"odd_100%25", 12},                                        // "_" and "%" taken literally
      {"odd_1000", 0},    {"odd_100_", 0}, {"198.51.100.2", 6},  // .2 and .20-.24
      {"even.test", 13},  {"nothing", 0},
  };
  for (const auto& c : cases) {
    std::int64_t total = -1;
    const auto page = Page(std::string("q=") + c.q, &total);
    EXPECT_EQ(page.size(), c.count) << c.q;
    // The matches fit on one default page, so the rows returned and the total must be the same
    // number.
    EXPECT_EQ(total, static_cast<std::int64_t>(c.count)) << c.q;
  }
  // Applications of their own: the filter does not reach across.
  const json editor = Fetch("/api/app?id=1&q=example").Json();
  EXPECT_EQ(editor["total"], 1);
  // The card's process lines come with every page, whatever the filter: distinct, in byte
  // order, executables only where known.
  EXPECT_EQ(editor["processes"], json::parse(R"(["editor","editor-helper"])"));
  EXPECT_EQ(editor["executables"],
            json::parse(R"(["/usr/lib/editor/editor","/usr/lib/editor/helper"])"));
  const json big = Fetch("/api/app?id=3&q=nothing").Json();
  EXPECT_EQ(big["processes"], json::parse(R"(["big"])"));
  // With no known path the list is present but empty, so a client can read it without checking for
  // the key.
  EXPECT_EQ(big["executables"], json::array());
  EXPECT_EQ(editor["destinations"][0]["domain"], "api.example.org");
  EXPECT_EQ(editor["destinations"][0]["new"], false);
  EXPECT_FALSE(editor["destinations"][0].contains("ech"));
  // A destination reached with Encrypted Client Hello carries the mark, the others go without.
  MustExec(*store_, "UPDATE app_endpoint_usage SET ech = 1 WHERE app_id = 1 AND domain_id = 1");
  EXPECT_EQ(Fetch("/api/app?id=1&q=example").Json()["destinations"][0]["ech"], true);
  // Matches the IPv6 address of the destination that has no domain.
  const json by_ip = Fetch("/api/app?id=1&q=2001").Json();
  ASSERT_EQ(by_ip["destinations"].size(), 1u);
  EXPECT_EQ(by_ip["destinations"][0]["new"], true);
  EXPECT_FALSE(by_ip["destinations"][0].contains("domain"));
  // The fixture stores no l7 value for this row, only UDP port 53, so the answer derives the
  // label.
  EXPECT_EQ(by_ip["destinations"][0]["l7"], "dns");
}

TEST_F(DashboardRoutesTest, BadParametersAre400WithOneLine) {
  // The full line is compared, its newline included. "1e3" shows that only plain digits are taken,
  // and the twenty-digit offset is too large for a 64-bit integer yet gets the same refusal as a
  // negative one. Id 9 is well formed but unknown, hence 404. Search has its own upper limit,
  // 10000 instead of 1000.
  const struct {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/api/app", 400, "400 bad request: id is missing\n"},
      {"/api/app?id=x", 400, "400 bad request: id must be an application id\n"},
      {"/api/app?id=-1", 400, "400 bad request: id must be an application id\n"},
      {"/api/app?id=3&sort=size", 400,
       "400 bad request: sort must be one of bytes, count, domain, last_seen, name\n"},
      {"/api/app?id=3&sort=", 400,
       "400 bad request: sort must be one of bytes, count, domain, last_seen, name\n"},
      {"/api/app?id=3&limit=0", 400, "400 bad request: limit must be a number from 1 to 1000\n"},
      {"/api/app?id=3&limit=1001", 400, "400 bad request: limit must be a number from 1 to 1000\n"},
      {"/api/app?id=3&limit=1e3", 400, "400 bad request: limit must be a number from 1 to 1000\n"},
      {"/api/app?id=3&offset=-1", 400, "400 bad request: offset must be a number from 0\n"},
      {"/api/app?id=3&offset=99999999999999999999", 400,
       "400 bad request: offset must be a number from 0\n"},
      {"/api/app?id=9", 404, "404 no application with id 9\n"},
      {"/api/search", 400,
       "400 bad request: q is missing: give a domain, registrable domain or address\n"},
      {"/api/search?q=a.test&limit=0", 400,
       "400 bad request: limit must be a number from 1 to 10000\n"},
  };
  for (const auto& c : cases) {
    const Answer a = Fetch(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    EXPECT_EQ(a.H("Content-Type"), "text/plain; charset=utf-8") << c.target;
    // Refusals carry no tag, so a client has nothing to make a later request conditional with.
    EXPECT_EQ(a.H("ETag"), "") << c.target;
  }
}

TEST_F(DashboardRoutesTest, SearchByNameRegistrableDomainOrAddress) {
  // Gives "Big" both of the named domains, so that one search can find two applications and one
  // address can stand for different destinations.
  MustExec(*store_, R"sql(
    INSERT INTO app_endpoint_usage(app_id, domain_id, endpoint_id, remote_port, l4_protocol,
        first_seen, last_seen, observation_count, last_aggregated_at) VALUES
      (3, 1, 1, 443, 'tcp', 'x', 'x', 1, 'x'), (3, 2, 2, 443, 'udp', 'x', 'x', 1, 'x');
  )sql");
  const auto apps = [&](const std::string& q) {
    const Answer a = Fetch("/api/search?q=" + q);
    EXPECT_EQ(a.status, 200) << q;
    std::vector<std::string> out;
    const json j = a.Json();
    for (const auto& app : j["apps"]) {
      std::string line = app["name"].get<std::string>() + ":";
      // Shows the domain, or the address where there is none. The fallback is evaluated in either
      // case, so "ip" has to be present in every destination.
      for (const auto& d : app["destinations"])
        line += " " + d.value("domain", d["ip"].get<std::string>());
      out.push_back(line);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(apps("api.example.org"), (V{"big: api.example.org", "Editor: api.example.org"}));
  EXPECT_EQ(apps("API.Example.ORG"), (V{"big: api.example.org", "Editor: api.example.org"}));
  EXPECT_EQ(apps("example.net"), (V{"big: x<b>y.example.net"}));
  // A search by address also finds destinations that have a domain, and they are listed under it.
  EXPECT_EQ(apps("192.0.2.10"), (V{"big: api.example.org", "Editor: api.example.org"}));
  // Both rows use the same endpoint: "Big" reached it under a name, "Editor" without one.
  EXPECT_EQ(apps("2001:db8::1"), (V{"big: x<b>y.example.net", "Editor: 2001:db8::1"}));
  // Counts applications, not destinations: the 13 even hosts all belong to "Big".
  EXPECT_EQ(apps("even.test").size(), 1u);
  EXPECT_EQ(apps("example"), V{});  // whole names only
  EXPECT_EQ(apps("h01.odd_100%25.test"), (V{"big: h01.odd_100%.test"}));
  // Markup in a name stays inside the JSON string, escaped.
  EXPECT_EQ(Fetch("/api/search?q=example.net").body.find('<'), std::string::npos);
}

// New destinations across applications, newest first, in pages.
TEST_F(DashboardRoutesTest, NewDestinationsSinceATime) {
  const auto rows = [&](const std::string& params, std::int64_t* total) {
    const Answer a = Fetch("/api/new" + params);
    EXPECT_EQ(a.status, 200) << params << ": " << a.body;
    std::vector<std::string> out;
    if (a.status != 200) return out;
    const json j = a.Json();
    *total = j["total"].get<std::int64_t>();
    for (const auto& d : j["destinations"]) {
      out.push_back(d["app"].get<std::string>() + " " + d.value("domain", d["ip"].get<std::string>()) +
                    (d["new"].get<bool>() ? " new" : ""));
    }
    return out;
  };
  using V = std::vector<std::string>;
  std::int64_t total = -1;
  // By default the last 24 hours.
  EXPECT_EQ(rows("", &total), (V{"Editor 2001:db8::1 new"}));
  EXPECT_EQ(total, 1);
  EXPECT_EQ(rows("?since=2024-04-01", &total), (V{"Editor 2001:db8::1 new", "Editor api.example.org new"}));
  EXPECT_EQ(rows("?since=2024-04-01T09:00:00.001Z", &total), (V{"Editor 2001:db8::1 new"}));
  V all;
  for (int offset = 0; offset < 30; offset += 10) {
    const V page = rows(fmt::format("?since=2024-01-01T00:00:00Z&limit=10&offset={}", offset), &total);
    EXPECT_EQ(total, kDests + 2);
    all.insert(all.end(), page.begin(), page.end());
  }
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kDests + 2));
  EXPECT_EQ(all[0], "Editor 2001:db8::1 new");
  EXPECT_EQ(all[1], "Editor api.example.org new");
  // Among equal first sightings, the newest row first.
  EXPECT_EQ(all[2], "big h24.even.test new");
  EXPECT_EQ(all.back(), "big h00.even.test new");
  // Nor the other forms a time takes elsewhere: a duration, a zone offset, a day no calendar has.
  for (const char* bad : {"yesterday", "2024-5-1", "2024-05-01T10:00", "2024-05-01%2010:00:00Z", "",
                          "24h", "2024-05-01T10:00:00%2B01:00", "2024-02-31", "2024-05-01t10:00:00Z"}) {
    const Answer a = Fetch(std::string("/api/new?since=") + bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body, "400 bad request: since must be a UTC time: YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ\n") << bad;
  }
  EXPECT_EQ(Fetch("/api/new?limit=0").status, 400);
}

// An unchanged database answers a matching If-None-Match with 304 and no body, one write
// later with 200 and a new tag; every data route carries the tag.
TEST_F(DashboardRoutesTest, NotModifiedUntilTheDatabaseChanges) {
  const Answer first = Fetch("/api/apps");
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.H("ETag");
  // The W/ prefix marks a weak tag, which promises equal content but not equal bytes; the gzip
  // test relies on one tag for both the packed and the plain form.
  ASSERT_TRUE(tag.starts_with("W/\"")) << tag;
  for (const char* target : {"/api/apps", "/api/app?id=3&sort=bytes", "/api/search?q=even.test",
                             "/api/stats", "/api/inventory", "/export.csv"}) {
    const std::string route_tag = Fetch(target).H("ETag");
    ASSERT_TRUE(route_tag.starts_with("W/\"")) << target << ": " << route_tag;
    // The header may hold the tag itself, a list containing it, "*" for any version, or the tag
    // without its W/ prefix, which substr(2) cuts off. If-None-Match compares weakly, so the
    // prefix makes no difference.
    for (const std::string& inm : {route_tag, "\"x\", " + route_tag, std::string("*"), route_tag.substr(2)}) {
      const Answer again = Fetch(target, "If-None-Match: " + inm + "\r\n");
      EXPECT_EQ(again.status, 304) << target << " " << inm;
      EXPECT_EQ(again.body, "") << target;
      EXPECT_EQ(again.H("ETag"), route_tag) << target;
    }
    // An unknown tag gets the full answer, which shows that the header's mere presence is not
    // enough for a 304.
    EXPECT_EQ(Fetch(target, "If-None-Match: W/\"other\"\r\n").status, 200) << target;
  }

  MustExec(*store_, "UPDATE application SET name = 'Editor 2' WHERE app_id = 1");
  // Sends the tag from before the update, as a client with an old copy would.
  const Answer changed = Fetch("/api/apps", "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.H("ETag"), tag);
  EXPECT_EQ(changed.Json()["apps"][1]["name"], "Editor 2");
  EXPECT_EQ(Fetch("/api/apps", "If-None-Match: " + changed.H("ETag") + "\r\n").status, 304);
}

// What is new and the last days follow the clock, and only as far as that changes what is
// shown: the tag moves the moment a destination ages out of the last 24 hours, or the first
// day of the activity at midnight, and stands across any other stretch of time.
TEST_F(DashboardRoutesTest, TimeDependentAnswersFollowTheClock) {
  // A second new destination of Editor's, two hours younger than its other one.
  MustExec(*store_, R"sql(
    INSERT INTO endpoint(endpoint_id, ip_address, ip_version, first_seen, last_seen)
      VALUES (3, '192.0.2.30', 4, 'x', 'x');
    INSERT INTO app_endpoint_usage(app_id, endpoint_id, remote_port, l4_protocol, first_seen,
        last_seen, observation_count, last_aggregated_at)
      VALUES (1, 3, 853, 'tcp', '2024-05-01T12:00:00.000Z', '2024-05-01T12:00:00.000Z', 1, 'x');
  )sql");
  const auto inm = [](const Answer& a) { return "If-None-Match: " + a.H("ETag") + "\r\n"; };
  const Answer first = Fetch("/api/apps");
  EXPECT_EQ(first.Json()["new_since"], "2024-05-01T10:00:00.000Z");
  EXPECT_EQ(first.Json()["apps"][1]["new"], 2);
  const Answer stats = Fetch("/api/stats");

  // A minute on, the older of the two is past 24 hours.
  minutes_later_ = 1;
  const Answer later = Fetch("/api/apps", inm(first));
  EXPECT_EQ(later.status, 200);
  EXPECT_NE(later.H("ETag"), first.H("ETag"));
  EXPECT_EQ(later.Json()["new_since"], "2024-05-01T10:01:00.000Z");
  EXPECT_EQ(later.Json()["apps"][1]["new"], 1);
  const Answer app = Fetch("/api/app?id=1&sort=last_seen");
  ASSERT_EQ(app.status, 200);
  // By last sighting: api.example.org, then the younger new one, then the one just aged out.
  EXPECT_EQ(app.Json()["destinations"][0]["new"], false);
  EXPECT_EQ(app.Json()["destinations"][1]["ip"], "192.0.2.30");
  EXPECT_EQ(app.Json()["destinations"][1]["new"], true);
  EXPECT_EQ(app.Json()["destinations"][2]["new"], false);

  // Until the younger one leaves, the same data is the same answer, across any ten minutes;
  // the application list carries the machine chart, whose hours move on at each full hour.
  for (const int m : {9, 10, 11, 60, 120}) {
    minutes_later_ = m;
    EXPECT_EQ(Fetch("/api/apps", inm(later)).status, m < 60 ? 304 : 200) << m;
    EXPECT_EQ(Fetch("/api/app?id=1&sort=last_seen", inm(app)).status, 304) << m;
  }
  minutes_later_ = 121;
  const Answer none = Fetch("/api/apps", inm(later));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.Json()["apps"][1]["new"], 0);
  EXPECT_EQ(none.Json()["first_day"], "2024-04-03");
  const Answer app_none = Fetch("/api/app?id=1&sort=last_seen", inm(app));
  EXPECT_EQ(app_none.status, 200);
  EXPECT_EQ(app_none.Json()["destinations"][1]["new"], false);

  // Past midnight the activity starts a day later; the destinations' marks are as they were.
  minutes_later_ = 14 * 60 + 1;
  const Answer next_day = Fetch("/api/apps", inm(none));
  EXPECT_EQ(next_day.status, 200);
  EXPECT_EQ(next_day.Json()["first_day"], "2024-04-04");
  EXPECT_EQ(Fetch("/api/app?id=1&sort=last_seen", inm(app_none)).status, 304);
  minutes_later_ = 24 * 60 * 2;
  EXPECT_EQ(Fetch("/api/apps").Json()["first_day"], "2024-04-05");
  // The counts do not depend on the time.
  EXPECT_EQ(Fetch("/api/stats", inm(stats)).status, 304);
}

// The answer after a write is never an earlier one kept in memory.
TEST_F(DashboardRoutesTest, RepeatedRequestsFollowWrites) {
  for (int i = 0; i < 3; ++i) {
    // The same address is asked for each time with one more row in the table, giving 2, 3 and 4.
    // An answer kept from the previous round would still show the earlier total.
    EXPECT_EQ(Fetch("/api/app?id=1&sort=count").Json()["total"], 2 + i);
    // Ids from 100 on lie beyond those of the fixture, which end at 34, and also serve as the last
    // part of the address.
    MustExec(*store_,
             fmt::format(
                 "INSERT INTO endpoint(endpoint_id, ip_address, ip_version, first_seen, last_seen) "
                 "VALUES ({0}, '203.0.113.{0}', 4, 'x', 'x'); "
                 "INSERT INTO app_endpoint_usage(app_id, endpoint_id, remote_port, l4_protocol, "
                 "first_seen, last_seen, observation_count, last_aggregated_at) "
                 "VALUES (1, {0}, 80, 'tcp', 'x', 'x', 1, 'x')",
                 100 + i)
                 .c_str());
  }
}

TEST_F(DashboardRoutesTest, GzipWhenAcceptedDecodesToTheSameJSON) {
  for (const char* target : {"/api/apps", "/api/app?id=3&limit=20&sort=last_seen",
                             "/api/search?q=even.test", "/api/inventory?group=1", "/api/stats", "/export.json", "/export.md?group=1"}) {
    // Without an Accept-Encoding header the answer must be unpacked; it is the reference for all
    // the variants below.
    const Answer plain = Fetch(target);
    ASSERT_EQ(plain.status, 200) << target;
    EXPECT_EQ(plain.H("Content-Encoding"), "") << target;
    // Needed on the plain answer as well: a cache that stored it without Vary could hand it to
    // clients that asked for another encoding, or the reverse.
    EXPECT_EQ(plain.H("Vary"), "Accept-Encoding") << target;
    // Gzip may stand anywhere in the list, in either case, and with any weight above zero.
    for (const char* accept : {"gzip", "deflate, gzip;q=0.5", "GZIP", "br, gzip"}) {
      const Answer packed = Fetch(target, std::string("Accept-Encoding: ") + accept + "\r\n");
      ASSERT_EQ(packed.status, 200) << target;
      EXPECT_EQ(packed.H("Content-Encoding"), "gzip") << target << " " << accept;
      EXPECT_EQ(packed.H("Vary"), "Accept-Encoding") << target;
      // Both forms share one tag, so a client may revalidate whichever it holds.
      EXPECT_EQ(packed.H("ETag"), plain.H("ETag")) << target;
      EXPECT_EQ(Gunzip(packed.body), plain.body) << target << " " << accept;
    }
    // A weight of 0 is an explicit refusal, and "gzipx" must not pass by starting with "gzip".
    for (const char* accept : {"gzip;q=0", "deflate", "identity", "gzipx"}) {
      const Answer a = Fetch(target, std::string("Accept-Encoding: ") + accept + "\r\n");
      EXPECT_EQ(a.H("Content-Encoding"), "") << target << " " << accept;
      EXPECT_EQ(a.body, plain.body) << target << " " << accept;
    }
  }
}

// The charts: the machine chart inside the application list, and one application's or one
// destination's buckets, over known hour and day rows; bad parameters answer in one line.
TEST_F(DashboardRoutesTest, ChartsOfTheMachineAnApplicationAndADestination) {
  MustExec(*store_, R"sql(
    INSERT INTO app_hour_activity(hour, app_id, connections, bytes_out, bytes_in) VALUES
      ('2024-05-02T09', 1, 3, 300, 3000), ('2024-05-02T10', 1, 1, 10, 20),
      ('2024-05-02T09', 3, 1, 5, 5), ('2024-04-30T09', 3, 1, 999, 999);
    INSERT INTO app_endpoint_hourly(hour, app_id, endpoint_id, domain_id, remote_port, l4_protocol,
        connections, bytes_out, bytes_in) VALUES
      ('2024-05-02T09', 1, 1, 1, 443, 'tcp', 2, 290, 2990), ('2024-05-02T09', 1, 2, 0, 53, 'udp', 1, 10, 10),
      ('2024-05-02T10', 1, 2, 0, 53, 'udp', 1, 10, 20);
  )sql");
  const json apps = Fetch("/api/apps").Json();
  const json& hour = apps["chart"]["hour"];
  EXPECT_EQ(hour["first"], "2024-04-30T11");
  EXPECT_EQ(hour["last"], "2024-05-02T10");
  EXPECT_EQ(hour["apps"], json::parse(R"([{"id":1,"name":"Editor","bytes_out":310,"bytes_in":3020},)"
            R"({"id":3,"name":"big","bytes_out":5,"bytes_in":5}])"));
  EXPECT_EQ(hour["buckets"], json::parse(R"([{"t":"2024-05-02T09","v":[[300,3000],[5,5]]},{"t":"2024-05-02T10","v":[[10,20],[0,0]]}])"));
  const json& day = apps["chart"]["day"];
  EXPECT_EQ(day["first"], "2024-02-03");
  EXPECT_EQ(day["buckets"][0]["t"], "2024-04-02");

  const Answer activity = Fetch("/api/activity?id=1");
  ASSERT_EQ(activity.status, 200) << activity.body;
  EXPECT_EQ(activity.Json()["buckets"][0], json::parse(R"({"t":"2024-05-02T09","count":3,"bytes_out":300,"bytes_in":3000,"top":[)"
            R"({"domain":"api.example.org","ip":"192.0.2.10","port":443,"protocol":"tcp","bytes_out":290,"bytes_in":2990},)"
            R"({"ip":"2001:db8::1","port":53,"protocol":"udp","bytes_out":10,"bytes_in":10}]})"));
  const Answer by_day = Fetch("/api/activity?id=1&by=day");
  EXPECT_EQ(by_day.Json()["by"], "day");
  EXPECT_EQ(by_day.Json()["buckets"].size(), 3u);
  const Answer dest = Fetch("/api/activity?id=1&ip=2001:db8::1&port=53&protocol=udp");
  ASSERT_EQ(dest.status, 200) << dest.body;
  EXPECT_EQ(dest.Json()["buckets"], json::parse(R"([{"t":"2024-05-02T09","count":1,"bytes_out":10,"bytes_in":10},)"
            R"({"t":"2024-05-02T10","count":1,"bytes_out":10,"bytes_in":20}])"));
  // The same hour is the same answer; the next hour is another.
  const std::string tag = "If-None-Match: " + activity.H("ETag") + "\r\n";
  minutes_later_ = 59;
  EXPECT_EQ(Fetch("/api/activity?id=1", tag).status, 304);
  minutes_later_ = 60;
  EXPECT_EQ(Fetch("/api/activity?id=1", tag).status, 200);

  struct Bad {
    const char* target;
    const char* body;
  };
  for (const Bad& b : std::vector<Bad>{
           {"/api/activity", "400 bad request: id is missing\n"},
           {"/api/activity?id=x", "400 bad request: id must be an application id\n"},
           {"/api/activity?id=0", "400 bad request: id must be an application id\n"},
           {"/api/activity?id=1&by=week", "400 bad request: by must be hour or day\n"},
           {"/api/activity?id=1&ip=192.0.2.10&port=443",
            "400 bad request: a destination needs ip, port and protocol\n"},
           {"/api/activity?id=1&domain=api.example.org",
            "400 bad request: a destination needs ip, port and protocol\n"},
           {"/api/activity?id=1&ip=192.0.2.10&port=70000&protocol=tcp",
            "400 bad request: port must be a number from 0 to 65535\n"},
       }) {
    const Answer a = Fetch(b.target);
    EXPECT_EQ(a.status, 400) << b.target;
    EXPECT_EQ(a.body, b.body) << b.target;
  }
}

}  // namespace
}  // namespace vantrel::web
