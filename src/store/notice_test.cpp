/*
 * Runs TakeNewPairs against real database files in a temporary directory. Each test inserts rows
 * with plain SQL, calls it to set or move the mark, and compares the pairs it returns. kBefore is
 * the inventory held at the start and kLater a second batch; kLater refers to applications,
 * endpoints and domains that kBefore inserts, so it has to come second.
 */
#include "store/notice.h"

#include <gtest/gtest.h>

#include "store/store_testing.h"

namespace vantrel::store {
namespace {

using testing::MustExec;
using testing::Scalar;
using testing::TempDir;

// One line a pair, so a single comparison checks the order and the fields except `facts`, which
// has its own test. An IPv6 address is printed without brackets: in "2001:db8::2:443/udp" the port
// is 443.
std::vector<std::string> Lines(const std::vector<NewPair>& pairs) {
  std::vector<std::string> out;
  for (const NewPair& p : pairs) {
    out.push_back(fmt::format("{} -> {} ({}, {}:{}/{})", p.app, p.target,
                              model::AttributionLabel(p.attribution), p.ip, p.port, p.protocol));
  }
  return out;
}

// The one usage row gets usage_id 1. Domains 2 to 4 have no usage yet, and a domain row alone
// makes no pair.
constexpr const char* kBefore = R"sql(
  INSERT INTO application (app_id, identity_key, name, platform, first_seen, last_seen)
    VALUES (1, 'k1', 'Browser', 'linux', 't', 't'), (2, 'k2', 'Mail', 'linux', 't', 't');
  INSERT INTO endpoint (endpoint_id, ip_address, ip_version, first_seen, last_seen)
    VALUES (1, '192.0.2.1', 4, 't', 't'), (2, '2001:db8::2', 6, 't', 't');
  INSERT INTO domain (domain_id, fqdn, registrable_domain, first_seen, last_seen)
    VALUES (1, 'www.news.example', 'news.example', 't', 't'),
           (2, 'cdn.news.example', 'news.example', 't', 't'),
           (3, 'www.shop.example', 'shop.example', 't', 't'),
           (4, 'api.shop.example', 'shop.example', 't', 't');
  INSERT INTO app_endpoint_usage (app_id, domain_id, endpoint_id, remote_port, l4_protocol,
      best_attr_rank, first_seen, last_seen, last_aggregated_at)
    VALUES (1, 1, 1, 443, 'tcp', 5, 't', 't', 't');
)sql";

// Rows of a later cycle: a second name under a domain Browser had (no notice), two names
// under a domain new to Browser (one notice, for the best attributed), the same domain for
// Mail (a notice of its own), and an address-only destination twice (one notice).
constexpr const char* kLater = R"sql(
  INSERT INTO app_endpoint_usage (app_id, domain_id, endpoint_id, remote_port, l4_protocol,
      best_attr_rank, first_seen, last_seen, last_aggregated_at)
    VALUES (1, 2, 1, 443, 'tcp', 5, 't', 't', 't'),
           (1, 3, 1, 443, 'tcp', 3, 't', 't', 't'),
           (1, 4, 2, 443, 'udp', 5, 't', 't', 't'),
           (2, 3, 1, 443, 'tcp', 3, 't', 't', 't'),
           (2, NULL, 2, 993, 'tcp', 1, 't', 't', 't'),
           (2, NULL, 2, 587, 'tcp', 1, 't', 't', 't');
)sql";

TEST(NoticeTest, FirstCallLearnsSilentlyAndEachPairIsTakenOnceAcrossRestarts) {
  TempDir tmp;
  {
    // Held in an inner block so that this store is gone before the same file is opened again
    // below.
    auto store = Store::Open(tmp / "n.db").value();
    MustExec(*store, kBefore);
    EXPECT_TRUE(TakeNewPairs(*store, false).value().empty());
    // The silent call still moved the mark, to the id of the only usage row.
    EXPECT_EQ(Scalar(*store, "SELECT value FROM meta WHERE key = 'notice_usage_id'"), "1");
    MustExec(*store, kLater);
    // The new rows have ids 2 to 7. Row 2 falls under news.example, which Browser had in row 1.
    // Rows 3 and 4 are one pair, and row 4 wins with rank 5 over 3, which brings its address and
    // udp. Rows 6 and 7 are one address with equal ranks, so the earlier one and its port 993
    // stay.
    EXPECT_EQ(Lines(TakeNewPairs(*store, false).value()),
              (std::vector<std::string>{
                  "Browser -> shop.example (direct_sni, 2001:db8::2:443/udp)",
                  "Mail -> shop.example (dns_correlated, 192.0.2.1:443/tcp)",
                  "Mail -> 2001:db8::2 (none, 2001:db8::2:993/tcp)",
              }));
    EXPECT_TRUE(TakeNewPairs(*store, false).value().empty());
  }
  // Another run of the program: what was announced stays announced; a later row is new.
  auto store = Store::Open(tmp / "n.db").value();
  EXPECT_TRUE(TakeNewPairs(*store, false).value().empty());
  // Mail has not had news.example before. Browser has, so its row brings no pair although the
  // address and port are new.
  MustExec(*store,
           "INSERT INTO app_endpoint_usage (app_id, domain_id, endpoint_id, remote_port, "
           "l4_protocol, first_seen, last_seen, last_aggregated_at) "
           "VALUES (2, 1, 1, 443, 'tcp', 't', 't', 't'), (1, 1, 2, 80, 'tcp', 't', 't', 't')");
  // Asking to announce the first call changes nothing here, because the file already has a mark.
  // The rows give no rank, and the label shows the column's default.
  EXPECT_EQ(Lines(TakeNewPairs(*store, true).value()),
            (std::vector<std::string>{"Mail -> news.example (none, 192.0.2.1:443/tcp)"}));
}

// A name an application only asked a DNS server for is announced as that; one it also went to
// is announced where it went, whichever row came first.
TEST(NoticeTest, ADnsQueryGivesWayToWhereTheNameWasContacted) {
  TempDir tmp;
  auto store = Store::Open(tmp / "n.db").value();
  MustExec(*store, kBefore);
  EXPECT_TRUE(TakeNewPairs(*store, false).value().empty());
  // Rank 6 is a query to a DNS server. It is the highest number here yet gives way to rank 0, so
  // ranks cannot be compared as plain numbers.
  MustExec(*store, R"sql(
    INSERT INTO app_endpoint_usage (app_id, domain_id, endpoint_id, remote_port, l4_protocol,
        best_attr_rank, first_seen, last_seen, last_aggregated_at)
      VALUES (1, 3, 2, 53, 'udp', 6, 't', 't', 't'),
             (1, 4, 1, 443, 'tcp', 0, 't', 't', 't'),
             (2, 3, 2, 53, 'udp', 6, 't', 't', 't');
  )sql");
  // Browser's second row replaces its query and keeps its place in the order. Mail has only the
  // query, so that is what it shows.
  EXPECT_EQ(Lines(TakeNewPairs(*store, false).value()),
            (std::vector<std::string>{
                "Browser -> shop.example (dns_other_app, 192.0.2.1:443/tcp)",
                "Mail -> shop.example (dns_query, 2001:db8::2:53/udp)",
            }));
}

TEST(NoticeTest, AnnouncingTheFirstCallTakesEverythingHeld) {
  TempDir tmp;
  auto store = Store::Open(tmp / "n.db").value();
  EXPECT_TRUE(TakeNewPairs(*store, true).value().empty());  // an empty inventory
  // An empty inventory still leaves a mark, 0, so the next call is no longer a first one.
  EXPECT_EQ(Scalar(*store, "SELECT value FROM meta WHERE key = 'notice_usage_id'"), "0");
  MustExec(*store, kBefore);
  // Removes that mark, so that the next call is a first call again and the flag decides what it
  // returns.
  MustExec(*store, "DELETE FROM meta");
  EXPECT_EQ(Lines(TakeNewPairs(*store, true).value()),
            (std::vector<std::string>{"Browser -> news.example (direct_sni, 192.0.2.1:443/tcp)"}));
}

// Each pair carries its application's executables, units, package and container, so the
// notice can tell it from another application of the same name.
TEST(NoticeTest, PairsCarryTheirApplicationsFacts) {
  TempDir tmp;
  auto store = Store::Open(tmp / "n.db").value();
  MustExec(*store, kBefore);
  // Only Mail gets processes and a package. Its third process has neither path nor unit, and
  // should add nothing to the lists.
  MustExec(*store,
           "INSERT INTO process (app_id, process_name, executable_path, unit, first_seen, "
           "last_seen) VALUES (2, 'mail', '/usr/bin/mail', 'mail.service', 't', 't'), "
           "(2, 'mail-helper', '/usr/lib/mail/helper', 'cron.service', 't', 't'), "
           "(2, 'mail-x', NULL, NULL, 't', 't');"
           "UPDATE application SET package = 'mailer', container_runtime = 'podman', "
           "container_id = 'beef', container_name = 'box' WHERE app_id = 2");
  // Learns Browser's existing row silently, so that the pairs below come from kLater alone.
  EXPECT_TRUE(TakeNewPairs(*store, false).value().empty());
  MustExec(*store, kLater);
  const std::vector<NewPair> pairs = TakeNewPairs(*store, false).value();
  // Stops the test here on a wrong count, since the lines below index up to pairs[2].
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].app, "Browser");
  // Browser has no process rows, so its lists stay empty.
  EXPECT_TRUE(pairs[0].facts.executables.empty());
  EXPECT_FALSE(pairs[0].facts.package_checked);
  // Both pairs of Mail carry the same facts, as these belong to the application and not to the
  // destination.
  for (const NewPair* mail : {&pairs[1], &pairs[2]}) {
    EXPECT_EQ(mail->app, "Mail");
    EXPECT_EQ(mail->facts.executables,
              (std::vector<std::string>{"/usr/bin/mail", "/usr/lib/mail/helper"}));
    // Expected in alphabetical order, although mail.service was inserted first.
    EXPECT_EQ(mail->facts.units, (std::vector<std::string>{"cron.service", "mail.service"}));
    EXPECT_EQ(mail->facts.package, "mailer");
    EXPECT_EQ(mail->facts.container,
              (model::Container{
                  .runtime = "podman", .id = "beef", .name = "box", .image = "", .pod_uid = ""}));
  }
}

}  // namespace
}  // namespace vantrel::store
