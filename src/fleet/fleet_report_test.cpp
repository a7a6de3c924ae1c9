/*
 * Checks ReadFleetInventory against canned server replies, with no network. Each test builds a
 * query and hands a RowsServer to the reader; the server picks its reply by the table named in the
 * SQL and records the statement. The reply ignores every condition in that SQL, so whatever a
 * filter, order or cut does to the result happened after the rows arrived. Lines flattens an
 * inventory to text whose sequence matters, since the tests compare whole vectors. The statements
 * recorded show what was asked, in what order and on which connection.
 */
#include "fleet/fleet_report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/tables.h"

namespace vantrel::fleet {
namespace {

// A server that answers the report's two reads with fixed rows, as ClickHouse writes them
// (TabSeparated), in no particular order; and records what it was asked.
class RowsServer final : public Server {
 public:
  RowsServer() {
    target_.base = "http://rows.invalid:8123/";
    target_.database = "fleet";
  }
  const Target& GetTarget() const override { return target_; }
  // Statements in order of arrival. There is no lock: with two connections each has its own
  // RowsServer, so the thread that asks for destinations appends to a different vector.
  std::vector<std::string> asked;

 protected:
  // Copies the statement before choosing a reply, since `sql` is only a view. The choice rests on
  // text alone, so a change in how the report spells its FROM clauses changes which rows come
  // back.
  Result<std::string> Send(std::string_view sql, std::string_view /*body*/) override {
    asked.emplace_back(sql);
    if (sql.find(fmt::format("FROM {} FINAL", kAppsTable)) != std::string_view::npos) {
      return std::string(
          "h1\talpha\tk1\tmail\t\tlinux\t['mail']\t[]\n"
          "h2\tbeta\tk2\tbrowser\t\tlinux\t['b']\t[]\n"
          "h1\talpha\tk2\tBrowser\t\tlinux\t['b']\t[]\n");
    }
    // The space after the table name stops a longer name with the same beginning from matching.
    if (sql.find(fmt::format("FROM {} ", kUsageByPairTable)) != std::string_view::npos) {
      return std::string(kNewRows);
    }
    // Any other statement ends up here, whatever table it names. Each row has 13 fields: `first`
    // fills both first and last sighting, the count is 1, bytes in are 0, and there is no version,
    // which the rows sorted by pair carry as a 14th field.
    std::string out;
    for (const auto& [host, app, domain, registrable, ip, port, first, bytes] : kUsage) {
      out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\ttcp\t5\t{}\t{}\t1\t{}\t0\n", host, app, domain,
                         registrable, ip, port, first, first, bytes);
    }
    return out;
  }

 private:
  // One destination row before formatting; an empty `domain` makes it an address-only destination.
  struct Usage {
    const char* host;
    const char* app;
    const char* domain;
    const char* registrable;
    const char* ip;
    int port;
    std::int64_t first_ms;
    std::int64_t bytes;
  };
  // The values make each order distinct. Bytes per application are 5 + 50 + 500 = 555 for h1/k2, 7
  // + 70 = 77 for h2/k2 and 9 for h1/k1, while the newest first sightings run the other way: 3000,
  // 5000 and 6000. Changing a number here can reorder several expected lists.
  static constexpr Usage kUsage[] = {
      {"h1", "k2", "www.news.example", "news.example", "192.0.2.1", 443, 1000, 5},
      {"h1", "k2", "", "", "198.51.100.7", 22, 3000, 50},
      {"h1", "k2", "CDN.news.example", "news.example", "192.0.2.2", 443, 2000, 500},
      {"h2", "k2", "shop.example", "shop.example", "192.0.2.3", 443, 4000, 7},
      {"h2", "k2", "img.news.example", "news.example", "192.0.2.1", 80, 5000, 70},
      {"h1", "k1", "news.example", "news.example", "203.0.113.5", 993, 6000, 9},
  };
  // The copy sorted by pair as ClickHouse writes it unmerged, TabSeparated: every copy of a
  // row, in no order, with its version last.
  static constexpr std::string_view kNewRows =
      "h1\tk2\twww.news.example\tnews.example\t192.0.2.1\t443\ttcp\t5\t1000\t1000\t1\t5\t0\t1\n"
      "h1\tk2\twww.news.example\tnews.example\t192.0.2.1\t443\ttcp\t5\t1000\t9000\t4\t50\t0\t3\n"
      "h2\tk2\ttab\\tin.news.example\tnews.example\t192.0.2."
      "9\t443\ttcp\t5\t1500\t1500\t1\t1\t0\t2\n"
      "h1\tk2\twww.news.example\tnews.example\t192.0.2.1\t443\ttcp\t5\t1000\t2000\t2\t10\t0\t2\n"
      "h1\tk2\twww.news.example\tnews.example\t192.0.2.1\t8443\ttcp\t5\t1000\t1000\t1\t6\t0\t1\n"
      "h1\tk1\tnews.example\tnews.example\t203.0.113."
      "5\t993\ttcp\t5\t18446744073709551615\t1\t1\t0\t0\t1\n"
      "h1\tk1\tcut off\n"
      "h1\tk1\tnews.example\tnews.example\t203.0.113.6\t993\ttcp\t5\t1\t1\t1\t0\t0\t1\tmore\n";
  Target target_;
};

// One line per destination, in the inventory's own order. An application without destinations
// leaves no line, so a comparison of lines cannot tell whether it is present.
std::vector<std::string> Lines(const FleetInventory& inventory) {
  std::vector<std::string> out;
  for (const store::AppRow& app : inventory.apps) {
    for (const store::Destination& d : app.destinations) {
      // An address-only destination prints its address, as its domain is empty.
      out.push_back(fmt::format("{}@{} {}:{}", app.name, app.host,
                                d.domain.empty() ? d.ip : d.domain, d.port));
    }
  }
  return out;
}

// The fleet's rows come out as the local read's records, kept and ordered by the same rules.
TEST(FleetReportTest, RowsGoThroughTheQuerysFilterAndOrder) {
  // Sets just the filter and the order; window and page keep their defaults.
  const auto with = [](store::Filter filter, store::DestinationOrder order) {
    store::Query query;
    query.filter = std::move(filter);
    query.order = order;
    return query;
  };
  const struct {
    const char* name;
    store::Query query;
    // Compared element by element, so the sequence is checked as well as the content.
    std::vector<std::string> want;
  } cases[] = {
      {"everything: applications by name, then host; destinations by name",
       {},
       {"Browser@alpha CDN.news.example:443", "Browser@alpha www.news.example:443",
        "Browser@alpha 198.51.100.7:22", "browser@beta img.news.example:80",
        "browser@beta shop.example:443", "mail@alpha news.example:993"}},
      {"an application by name and a domain pattern",
       with({.app_ids = {},
             .app_names = {"BROWSER"},
             .destination = store::ParseDomainPattern("*.news.example").value()},
            store::DestinationOrder::kName),
       {"Browser@alpha CDN.news.example:443", "Browser@alpha www.news.example:443",
        "browser@beta img.news.example:80"}},
      {"a network, by bytes: the applications by theirs too",
       with({.app_ids = {},
             .app_names = {},
             .destination = store::ParseDomainPattern("192.0.2.0/31").value()},
            store::DestinationOrder::kBytes),
       {"browser@beta img.news.example:80", "Browser@alpha www.news.example:443"}},
      {"by bytes",
       with({}, store::DestinationOrder::kBytes),
       {"Browser@alpha CDN.news.example:443", "Browser@alpha 198.51.100.7:22",
        "Browser@alpha www.news.example:443", "browser@beta img.news.example:80",
        "browser@beta shop.example:443", "mail@alpha news.example:993"}},
      {"by first sighting: the applications by their newest",
       with({}, store::DestinationOrder::kFirstSeen),
       {"mail@alpha news.example:993", "browser@beta img.news.example:80",
        "browser@beta shop.example:443", "Browser@alpha 198.51.100.7:22",
        "Browser@alpha CDN.news.example:443", "Browser@alpha www.news.example:443"}},
      {"the first destination of the first two applications by bytes",
       [&] {
         // Built in a lambda called on the spot because `with` has no way to set the page.
         store::Query query = with({}, store::DestinationOrder::kBytes);
         // The cuts apply after ordering: the applications rank 555, 77 and 9 bytes, so mail falls
         // out, and the first two keep only their largest destination, 500 and 70 bytes.
         query.page.per_app = 1;
         query.page.apps = 2;
         return query;
       }(),
       {"Browser@alpha CDN.news.example:443", "browser@beta img.news.example:80"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so no recorded statement carries over.
    RowsServer server;
    const auto inventory = ReadFleetInventory(server, {.host = "", .query = c.query});
    // A failure here returns from the whole test, so later cases do not run; the trace names the
    // case that stopped it.
    ASSERT_TRUE(inventory.has_value()) << inventory.error().Message();
    EXPECT_EQ(Lines(*inventory), c.want);
    EXPECT_TRUE(inventory->skipped.Lines().empty());
  }
}

// A name that no application of the fleet has is refused, as in a local report; one that some
// host's application has (in any case) is not, though the others lack it.
TEST(FleetReportTest, ANameOfNoApplicationIsRefused) {
  RowsServer server;
  store::Query query;
  // "MAIL" matches the application stored as "mail", so only the second name can cause the
  // refusal.
  query.filter.app_names = {"MAIL", "nosuch"};
  const auto refused = ReadFleetInventory(server, {.host = "", .query = query});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "no application \"nosuch\" in the inventory");
  EXPECT_TRUE(refused.error().Is(ErrorCode::kNotFound));
  query.filter.app_names = {"MAIL"};
  const auto kept = ReadFleetInventory(server, {.host = "", .query = query});
  ASSERT_TRUE(kept.has_value()) << kept.error().Message();
  EXPECT_EQ(Lines(*kept), (std::vector<std::string>{"mail@alpha news.example:993"}));
}

// A window of new pairs reads the pairs' rows from the copy sorted by pair, keeps the newest
// copy of each row (what FINAL would), and names the rows it cannot read as a JSON read would.
TEST(FleetReportTest, NewPairsAreReadFromTheCopyNewestFirst) {
  RowsServer server;
  // The canned rows include host alpha and sightings from 1970, and both come back despite the
  // host and the window: those two limits are left to the SQL, which is checked at the end.
  const auto inventory = ReadFleetInventory(
      server, {.host = "beta",
               .query = store::InventoryQuery(
                   {.kind = store::Window::Kind::kNew, .start = "2026-12-01T00:00:00.000Z"})});
  ASSERT_TRUE(inventory.has_value()) << inventory.error().Message();
  std::vector<std::string> got;
  for (const store::AppRow& app : inventory->apps) {
    for (const store::Destination& d : app.destinations) {
      // Last sighting, count and bytes reveal which copy of a row won. Versions 1, 3 and 2 arrive
      // in that order, and 9 seconds, 4 and 50 belong to version 3, so neither the first nor the
      // last arrival is simply kept.
      got.push_back(fmt::format("{}@{} {}:{} {} {} {}", app.name, app.host, d.domain, d.port,
                                d.last_seen, d.count, d.bytes_out));
    }
  }
  // The applications by their newest first sighting, as a local report of new destinations.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "browser@beta tab\tin.news.example:443 1970-01-01T00:00:01.500Z 1 1",
                     "Browser@alpha www.news.example:443 1970-01-01T00:00:09.000Z 4 50",
                     "Browser@alpha www.news.example:8443 1970-01-01T00:00:01.000Z 1 6"}));
  // Three fields and fifteen are both refused, as the row must have exactly 14. The number is 2^64
  // - 1, above the signed 64-bit maximum. Its line comes last although its row arrived before the
  // other two.
  EXPECT_EQ(
      inventory->skipped.Lines(),
      (std::vector<std::string>{
          "skipped a row of vantrel_usage_by_pair that is not 14 fields: h1\\tk1\\tcut off",
          "skipped a row of vantrel_usage_by_pair that is not 14 fields: "
          "h1\\tk1\\tnews.example\\tnews.example\\t203.0.113.6\\t993\\ttcp\\t5\\t1\\t1\\t1\\t0"
          "\\t0\\t1\\tmore",
          "skipped a row of vantrel_usage_by_pair (host_id \"h1\", app_key \"k1\", domain "
          "\"news.example\", ip \"203.0.113.5\", port 993): its first_seen_ms "
          "\"18446744073709551615\" is not a number up to 9223372036854775807"}));
  // The apps table's columns, the applications, then the destinations.
  ASSERT_EQ(server.asked.size(), 3u);
  // The whole statement is pinned, column order included, because TabSeparated fields are matched
  // by position. The window's start, 2026-12-01 UTC, appears as milliseconds since 1970.
  EXPECT_EQ(server.asked[2],
            "SELECT host_id, app_key, domain, registrable_domain, ip, port, protocol, "
            "attribution_rank, first_seen_ms, last_seen_ms, count, bytes_out, bytes_in, version "
            "FROM vantrel_usage_by_pair WHERE host_name = 'beta' AND (app, pair) IN "
            "(SELECT app, pair FROM vantrel_first_seen GROUP BY app, pair "
            "HAVING minMerge(first_seen_ms) >= 1796083200000) FORMAT TabSeparated");
}

// With a second connection the destinations are asked for there, the applications on the
// first, and the answer is the one a single connection gives.
TEST(FleetReportTest, ASecondConnectionCarriesTheDestinations) {
  // The single-connection run is the reference for both the answer and the destination statement.
  RowsServer alone;
  const auto one = ReadFleetInventory(alone, {.host = "", .query = {}});
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  RowsServer apps;
  RowsServer rows;
  const auto two = ReadFleetInventory(apps, {.host = "", .query = {}}, &rows);
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  EXPECT_EQ(Lines(*two), Lines(*one));
  // The column lookup and the applications stay on the first connection, leaving one statement of
  // the three for the second.
  ASSERT_EQ(apps.asked.size(), 2u);
  EXPECT_NE(apps.asked[0].find("FROM system.columns"), std::string::npos);
  EXPECT_NE(apps.asked[1].find("FROM vantrel_apps FINAL"), std::string::npos);
  // Exact equality: the second connection gets this one statement, worded as on a single
  // connection, and nothing else.
  EXPECT_EQ(rows.asked, std::vector<std::string>{alone.asked.at(2)});
}

TEST(FleetReportTest, WindowsBeforeTheEpochAndPagesAreRefused) {
  // One second before 1970, so its time in milliseconds would be negative.
  store::Query early = store::InventoryQuery(
      {.kind = store::Window::Kind::kSeen, .start = "1969-12-31T23:59:59.000Z"});
  store::Query paged;
  // `limit` is refused, whereas `per_app` and `apps` of the same page are accepted in the ordering
  // test above.
  paged.page.limit = 10;
  const struct {
    store::Query query;
    const char* error;
  } cases[] = {
      {early, "the window starts before 1970 or at no time: \"1969-12-31T23:59:59.000Z\""},
      {paged, "a fleet report is read whole: no page"},
  };
  for (const auto& c : cases) {
    RowsServer server;
    const auto inventory = ReadFleetInventory(server, {.host = "", .query = c.query});
    ASSERT_FALSE(inventory.has_value());
    EXPECT_EQ(inventory.error().Code(), ErrorCode::kInvalidArgument);
    EXPECT_EQ(inventory.error().Message(), c.error);
    EXPECT_TRUE(server.asked.empty());  // refused before the server is asked anything
  }
}

}  // namespace
}  // namespace vantrel::fleet
