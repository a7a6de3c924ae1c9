/*
 * Checks what ReadApps and ReadCounts return for an empty database, for tables filled by SQL and
 * for a missing table. The fixture opens a new store for each test; a test inserts its rows
 * through MustExec, reads them back and mostly compares the result as text built by Lines. The two
 * window tests load the same history and differ in the Window they hand to InventoryQuery.
 */
#include "store/inventory.h"

#include <gtest/gtest.h>

#include "store/query.h"
#include "store/store_testing.h"

namespace vantrel::store {
namespace {

using testing::MustExec;
using testing::TempDir;

// Whole records as one line each, so a test compares the complete result at once.
std::vector<std::string> Lines(const std::vector<AppRow>& apps) {
  // Records are printed in the order they arrive, so the expected lists also fix the sorting.
  // Empty text leaves nothing between two bars. Only the printed fields are compared: a change to
  // executables, host or ech, for instance, does not show here.
  std::vector<std::string> out;
  for (const AppRow& a : apps) {
    std::string procs;
    for (const auto& p : a.processes) procs += (procs.empty() ? "" : ",") + p;
    out.push_back(
        fmt::format("app {} {}|{}|{} [{}]", a.app_id, a.name, a.bundle_id, a.platform, procs));
    for (const Destination& d : a.destinations) {
      out.push_back(fmt::format("  {}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", d.domain,
                                d.registrable_domain, d.ip, d.port, d.protocol, d.l7,
                                model::AttributionLabel(d.attribution), d.first_seen, d.last_seen,
                                d.count, d.bytes_out, d.bytes_in));
    }
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so no rows carry over. Members are
// destroyed in reverse order, so store_ goes before the tmp_ directory its file lies in.
class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = Store::Open(tmp_ / "q.db").value(); }
  TempDir tmp_;
  std::unique_ptr<Store> store_;
};

TEST_F(InventoryTest, EmptyDatabase) {
  EXPECT_EQ(ReadApps(*store_, {}).value().size(), 0u);
  // COUNT(*) yields a row holding 0 even for an empty table, so this read succeeds with six zeros.
  const store::Counts c = ReadCounts(*store_).value();
  EXPECT_EQ(
      std::vector<std::int64_t>({c.apps, c.processes, c.endpoints, c.domains, c.flows, c.usage}),
      std::vector<std::int64_t>(6, 0));
}

TEST_F(InventoryTest, OrderAndValues) {
  // The rows are chosen for edge cases: names in mixed case, a bundle_id once NULL and once empty,
  // process 'a' under two paths, and byte totals that are partly NULL. The ranks -1, 7 and
  // 4294967301 must all read as none; the last is 2^32 + 5 and would pass for 5, direct_sni, if
  // cut to 32 bits.
  MustExec(*store_, R"sql(
    INSERT INTO application (app_id, identity_key, name, bundle_id, platform, first_seen, last_seen)
      VALUES (1, 'k1', 'zoom', 'us.zoom', 'macos', 't', 't'),
             (2, 'k2', 'Safari', NULL, 'macos', 't', 't'),
             (3, 'k3', 'apple', '', 'linux', 't', 't');
    INSERT INTO process (app_id, process_name, executable_path, first_seen, last_seen)
      VALUES (2, 'b', NULL, 't', 't'), (2, 'B', NULL, 't', 't'), (2, 'a', '/x/a', 't', 't'),
             (2, 'a', '/y/a', 't', 't'), (1, 'zoom.us', NULL, 't', 't');
    INSERT INTO endpoint (endpoint_id, ip_address, ip_version, first_seen, last_seen)
      VALUES (1, '192.0.2.1', 4, 't', 't'), (2, '2001:db8::1', 6, 't', 't');
    INSERT INTO domain (domain_id, fqdn, registrable_domain, first_seen, last_seen)
      VALUES (1, 'b.example', 'b.example', 't', 't'), (2, 'A.example', NULL, 't', 't'),
             (3, 'www.c.example', 'c.example', 't', 't');
    INSERT INTO app_endpoint_usage (app_id, domain_id, endpoint_id, remote_port, l4_protocol,
        best_attr_rank, first_seen, last_seen, observation_count, total_bytes_out,
        total_bytes_in, last_aggregated_at)
      VALUES (2, NULL, 2, 22, 'tcp', 1, 'f0', 'l0', 1, NULL, NULL, 'x'),
             (2, 1, 1, 443, 'tcp', 5, 'f1', 'l1', 2, 10, 20, 'x'),
             (2, 2, 1, 443, 'udp', 4, 'f2', 'l2', 3, 0, 0, 'x'),
             (2, 2, 1, 80, 'tcp', 3, 'f3', 'l3', 4, 1, NULL, 'x'),
             (1, 3, 2, 1, 'tcp', 2, 'f4', 'l4', 5, 0, 0, 'x'),
             (1, 3, 2, 2, 'tcp', -1, 'f5', 'l5', 6, 0, 0, 'x'),
             (1, 3, 2, 3, 'tcp', 7, 'f6', 'l6', 7, 0, 0, 'x'),
             (1, 3, 2, 4, 'tcp', 4294967301, 'f7', 'l7', 8, 0, 0, 'x'),
             (1, 3, 2, 65979, 'tcp', 1, 'f8', 'l8', 9, 0, 0, 'x');
  )sql");
  // Applications sort without regard to case; byte order would put Safari before apple. Process
  // names are distinct and in byte order, so b, B, a, a come out as B,a,b. Under Safari, port 80
  // of A.example precedes its 443, and the row without a domain comes last although its port 22 is
  // the lowest.
  EXPECT_EQ(Lines(ReadApps(*store_, {}).value()),
            (std::vector<std::string>{
                "app 3 apple||linux []",
                "app 2 Safari||macos [B,a,b]",
                "  A.example||192.0.2.1|80|tcp|http|dns_correlated|f3|l3|4|1|0",
                "  A.example||192.0.2.1|443|udp|quic|direct_http_host|f2|l2|3|0|0",
                "  b.example|b.example|192.0.2.1|443|tcp|https|direct_sni|f1|l1|2|10|20",
                "  ||2001:db8::1|22|tcp|ssh|none|f0|l0|1|0|0",
                "app 1 zoom|us.zoom|macos [zoom.us]",
                "  www.c.example|c.example|2001:db8::1|1|tcp||reverse_dns|f4|l4|5|0|0",
                "  www.c.example|c.example|2001:db8::1|2|tcp||none|f5|l5|6|0|0",
                "  www.c.example|c.example|2001:db8::1|3|tcp||none|f6|l6|7|0|0",
                "  www.c.example|c.example|2001:db8::1|4|tcp||none|f7|l7|8|0|0",
                // A port number no port can have gets no protocol label (443 + 65536).
                "  www.c.example|c.example|2001:db8::1|65979|tcp||none|f8|l8|9|0|0",
            }));
  // These are table rows, not listed items: process holds 5, while the listing above shows 4 names
  // because the two 'a' rows merge. Nothing was inserted into flow_observation, hence the 0.
  const store::Counts c = ReadCounts(*store_).value();
  EXPECT_EQ(
      std::vector<std::int64_t>({c.apps, c.processes, c.endpoints, c.domains, c.flows, c.usage}),
      std::vector<std::int64_t>({3, 5, 2, 3, 0, 9}));
}

TEST_F(InventoryTest, FailuresAreReturnedUnchanged) {
  // app_endpoint_usage is the last table in CountSql, so the other five counts have already
  // succeeded when ReadCounts fails. This covers an early return while its snapshot is open.
  MustExec(*store_,
           "INSERT INTO application (identity_key, name, platform, first_seen, last_seen) "
           "VALUES ('k', 'A', 'macos', 't', 't'); DROP TABLE app_endpoint_usage;");
  const auto report = ReadApps(*store_, {});
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().Message(), "no such table: app_endpoint_usage");
  const auto counts = ReadCounts(*store_);
  ASSERT_FALSE(counts.has_value());
  EXPECT_EQ(counts.error().Message(), "no such table: app_endpoint_usage");
  // The store is still usable afterwards: no read transaction was left open.
  EXPECT_EQ(testing::Scalar(*store_, "SELECT COUNT(*) FROM application"), "1");
  // BEGIN IMMEDIATE takes SQLite's write lock at once instead of at the first write, so this shows
  // that writing is still possible; COMMIT releases the lock with nothing changed.
  MustExec(*store_, "BEGIN IMMEDIATE; COMMIT;");
}

// Three applications over six weeks, with their day rows: Browser has an old name under
// news.example, a new one under it, a new shop.example and a new address-only destination;
// Mail is new exactly at the start of December 9th; Old was last seen in October.
constexpr const char* kHistory = R"sql(
  INSERT INTO application (app_id, identity_key, name, platform, first_seen, last_seen)
    VALUES (1, 'k1', 'Browser', 'linux', 't', 't'), (2, 'k2', 'Mail', 'linux', 't', 't'),
           (3, 'k3', 'Old', 'linux', 't', 't');
  INSERT INTO process (app_id, process_name, first_seen, last_seen)
    VALUES (1, 'browser', 't', 't'), (2, 'mail', 't', 't'), (3, 'old', 't', 't');
  INSERT INTO endpoint (endpoint_id, ip_address, ip_version, first_seen, last_seen)
    VALUES (1, '192.0.2.1', 4, 't', 't'), (2, '192.0.2.2', 4, 't', 't'),
           (3, '198.51.100.7', 4, 't', 't');
  INSERT INTO domain (domain_id, fqdn, registrable_domain, first_seen, last_seen)
    VALUES (1, 'www.news.example', 'news.example', 't', 't'),
           (2, 'cdn.news.example', 'news.example', 't', 't'),
           (3, 'shop.example', 'shop.example', 't', 't'), (4, 'mail.example', 'mail.example', 't', 't');
  INSERT INTO app_endpoint_usage (app_id, domain_id, endpoint_id, remote_port, l4_protocol,
      best_attr_rank, first_seen, last_seen, observation_count, total_bytes_out,
      total_bytes_in, last_aggregated_at)
    VALUES (1, 1, 1, 443, 'tcp', 5, '2026-11-01T10:00:00.000Z', '2026-12-14T10:00:00.000Z', 105, 1050, 2100, 'x'),
           (1, 2, 2, 443, 'tcp', 3, '2026-12-10T09:00:00.000Z', '2026-12-10T09:00:00.000Z', 3, 30, 60, 'x'),
           (1, 3, 2, 443, 'tcp', 5, '2026-12-12T08:00:00.000Z', '2026-12-13T08:00:00.000Z', 4, 40, 80, 'x'),
           (1, NULL, 3, 8080, 'tcp', 1, '2026-12-14T23:00:00.000Z', '2026-12-14T23:00:00.000Z', 1, 7, 8, 'x'),
           (2, 4, 1, 993, 'tcp', 5, '2026-12-09T00:00:00.000Z', '2026-12-09T12:00:00.000Z', 2, 20, 40, 'x'),
           (3, NULL, 1, 22, 'tcp', 1, '2026-10-01T00:00:00.000Z', '2026-10-02T00:00:00.000Z', 9, 0, 0, 'x');
  INSERT INTO app_endpoint_daily (app_id, domain_id, endpoint_id, remote_port, l4_protocol, day,
      best_attr_rank, first_seen, last_seen, observation_count, bytes_out, bytes_in)
    VALUES (1, 1, 1, 443, 'tcp', '2026-11-01', 5, '2026-11-01T10:00:00.000Z', '2026-11-01T11:00:00.000Z', 90, 900, 1800),
           (1, 1, 1, 443, 'tcp', '2026-12-13', 5, '2026-12-13T06:00:00.000Z', '2026-12-13T13:00:00.000Z', 5, 50, 100),
           (1, 1, 1, 443, 'tcp', '2026-12-14', 5, '2026-12-14T09:00:00.000Z', '2026-12-14T10:00:00.000Z', 10, 100, 200),
           (1, 2, 2, 443, 'tcp', '2026-12-10', 3, '2026-12-10T09:00:00.000Z', '2026-12-10T09:00:00.000Z', 3, 30, 60),
           (1, 3, 2, 443, 'tcp', '2026-12-12', 5, '2026-12-12T08:00:00.000Z', '2026-12-12T08:00:00.000Z', 1, 10, 20),
           (1, 3, 2, 443, 'tcp', '2026-12-13', 5, '2026-12-13T08:00:00.000Z', '2026-12-13T08:00:00.000Z', 3, 30, 60),
           (1, NULL, 3, 8080, 'tcp', '2026-12-14', 1, '2026-12-14T23:00:00.000Z', '2026-12-14T23:00:00.000Z', 1, 7, 8),
           (2, 4, 1, 993, 'tcp', '2026-12-09', 5, '2026-12-09T00:00:00.000Z', '2026-12-09T12:00:00.000Z', 2, 20, 40),
           (3, NULL, 1, 22, 'tcp', '2026-10-02', 1, '2026-10-01T00:00:00.000Z', '2026-10-02T00:00:00.000Z', 9, 0, 0);
)sql";

// "New" is inclusive of the start, newest first, the applications by their newest; by
// registrable domain, a new name under a domain the application already used is not new.
TEST_F(InventoryTest, NewDestinationsNewestFirstAndByRegistrableDomain) {
  MustExec(*store_, kHistory);
  // Equal to the millisecond to Mail's first_seen, which puts the inclusive bound to the test. For
  // UTC text of this fixed width, text order is time order.
  const std::string start = "2026-12-09T00:00:00.000Z";
  const Query fresh = InventoryQuery({.kind = Window::Kind::kNew, .start = start});
  EXPECT_EQ(Lines(ReadApps(*store_, fresh).value()),
            (std::vector<std::string>{
                "app 1 Browser||linux [browser]",
                "  "
                "||198.51.100.7|8080|tcp|http|none|2026-12-14T23:00:00.000Z|2026-12-14T23:00:00."
                "000Z|1|7|8",
                "  "
                "shop.example|shop.example|192.0.2.2|443|tcp|https|direct_sni|2026-12-12T08:00:00."
                "000Z|2026-12-13T08:00:00.000Z|4|40|80",
                "  "
                "cdn.news.example|news.example|192.0.2.2|443|tcp|https|dns_correlated|2026-12-"
                "10T09:00:00.000Z|2026-12-10T09:00:00.000Z|3|30|60",
                "app 2 Mail||linux [mail]",
                "  "
                "mail.example|mail.example|192.0.2.1|993|tcp|imaps|direct_sni|2026-12-09T00:00:00."
                "000Z|2026-12-09T12:00:00.000Z|2|20|40",
            }));
  const auto grouped = ReadApps(
      *store_, InventoryQuery({.kind = Window::Kind::kNew, .start = start, .by_target = true}));
  EXPECT_EQ(Lines(grouped.value()),
            (std::vector<std::string>{
                "app 1 Browser||linux [browser]",
                "  "
                "||198.51.100.7|8080|tcp|http|none|2026-12-14T23:00:00.000Z|2026-12-14T23:00:00."
                "000Z|1|7|8",
                "  "
                "shop.example|shop.example|192.0.2.2|443|tcp|https|direct_sni|2026-12-12T08:00:00."
                "000Z|2026-12-13T08:00:00.000Z|4|40|80",
                "app 2 Mail||linux [mail]",
                "  "
                "mail.example|mail.example|192.0.2.1|993|tcp|imaps|direct_sni|2026-12-09T00:00:00."
                "000Z|2026-12-09T12:00:00.000Z|2|20|40",
            }));
  // An address is new to an application only when no earlier address-only destination of
  // it had that address.
  MustExec(*store_,
           "INSERT INTO app_endpoint_usage (app_id, domain_id, endpoint_id, remote_port, "
           "l4_protocol, first_seen, last_seen, last_aggregated_at) VALUES (1, NULL, 3, 53, "
           "'udp', '2026-12-01T00:00:00.000Z', '2026-12-01T00:00:00.000Z', 'x')");
  EXPECT_EQ(
      Lines(ReadApps(*store_, InventoryQuery(
                                  {.kind = Window::Kind::kNew, .start = start, .by_target = true}))
                .value())[1],
      "  "
      "shop.example|shop.example|192.0.2.2|443|tcp|https|direct_sni|2026-12-12T08:00:00.000Z|2026-"
      "12-13T08:00:00.000Z|4|40|80");
  // An application without a matching destination is not listed, so the result is empty, not three
  // bare names. The unfiltered read differs: in OrderAndValues, apple appears with no
  // destinations.
  EXPECT_TRUE(
      ReadApps(*store_,
               InventoryQuery({.kind = Window::Kind::kNew, .start = "2026-12-15T00:00:00.000Z"}))
          .value()
          .empty());
}

// Seen in the window: the counts and bytes of its days (the first day whole when the
// destination was seen on it after the start); a destination last seen before the start on
// that day is left out. A file made before the day table, read without upgrading it, answers
// as its upgrade would: from the usage rows, each on the day it was last seen.
TEST_F(InventoryTest, SeenSinceCountsTheWindowsDays) {
  MustExec(*store_, kHistory);
  const Window since{.kind = Window::Kind::kSeen, .start = "2026-12-13T12:00:00.000Z"};
  EXPECT_EQ(Lines(ReadApps(*store_, InventoryQuery(since)).value()),
            (std::vector<std::string>{
                "app 1 Browser||linux [browser]",
                "  "
                "www.news.example|news.example|192.0.2.1|443|tcp|https|direct_sni|2026-11-01T10:00:"
                "00.000Z|2026-12-14T10:00:00.000Z|15|150|300",
                "  "
                "||198.51.100.7|8080|tcp|http|none|2026-12-14T23:00:00.000Z|2026-12-14T23:00:00."
                "000Z|1|7|8",
            }));
  // Sets the file back to the older layout: the day tables go, and user_version, a number SQLite
  // keeps in the file for the application's own use, goes back to 1 with them.
  MustExec(*store_,
           "DROP TABLE app_endpoint_daily; DROP TABLE app_day_activity; PRAGMA user_version = 1");
  auto old = Store::OpenReadOnly(store_->Path());
  // Stops the test if the open failed, since the reads below dereference the result.
  ASSERT_TRUE(old.has_value()) << old.error().Message();
  EXPECT_EQ(Lines(ReadApps(**old, InventoryQuery(since)).value()),
            (std::vector<std::string>{
                "app 1 Browser||linux [browser]",
                "  "
                "www.news.example|news.example|192.0.2.1|443|tcp|https|direct_sni|2026-11-01T10:00:"
                "00.000Z|2026-12-14T10:00:00.000Z|105|1050|2100",
                "  "
                "||198.51.100.7|8080|tcp|http|none|2026-12-14T23:00:00.000Z|2026-12-14T23:00:00."
                "000Z|1|7|8",
            }));
}

}  // namespace
}  // namespace vantrel::store
