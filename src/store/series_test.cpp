// The charts' reads over a fixture of known hour and day rows: the spans, the sums per
// application, an application's busiest destinations per bucket and one destination's rows.
#include "store/series.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/when.h"
#include "store/store_testing.h"

namespace vantrel::store {
namespace {

using testing::MustExec;
using testing::TempDir;

// Dereferences the parse result unchecked, so a text passed here must be one that ParseTimestamp
// accepts.
std::chrono::system_clock::time_point At(const char* text) { return *ParseTimestamp(text); }

// Each case derives a span from a fixed now and an optional start, then expands it with
// BucketKeys. Both ends of a span are included: hours from 2027-01-01T01 to 2027-01-03T00 are 23 +
// 24 + 1 = 48, and days from 2026-10-06 to 2027-01-03 are 26 + 30 + 31 + 3 = 90.
TEST(SeriesSpanTest, SpansEndWithNowsBucketAndCrossMidnight) {
  struct Case {
    BucketSize bucket;
    const char* now;
    const char* not_before;  // empty: none
    const char* first;
    const char* last;
    // How many keys the span expands to, counting both first and last.
    std::size_t keys;
  };
  const std::vector<Case> cases = {
      {BucketSize::kHour, "2027-01-03T00:30:00.000Z", "", "2027-01-01T01", "2027-01-03T00", 48},
      {BucketSize::kDay, "2027-01-03T00:30:00.000Z", "", "2026-10-06", "2027-01-03", 90},
      // A window that began yesterday at 22:10 starts the hours there.
      {BucketSize::kHour, "2027-01-03T00:30:00.000Z", "2027-01-02T22:10:00.000Z", "2027-01-02T22",
       "2027-01-03T00", 3},
      {BucketSize::kDay, "2027-01-03T00:30:00.000Z", "2027-01-02T22:10:00.000Z", "2027-01-02",
       "2027-01-03", 2},
      // An older window keeps the whole span; a start after now gives now's bucket alone.
      {BucketSize::kHour, "2027-01-03T00:30:00.000Z", "2026-01-01T00:00:00.000Z", "2027-01-01T01",
       "2027-01-03T00", 48},
      {BucketSize::kHour, "2027-01-03T00:30:00.000Z", "2027-02-01T00:00:00.000Z", "2027-01-03T00",
       "2027-01-03T00", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.now) + " from " + c.not_before);
    std::optional<std::chrono::system_clock::time_point> not_before;
    // An empty text begins with its terminating zero, so the optional stays unset and At never
    // sees it.
    if (*c.not_before) not_before = At(c.not_before);
    const SeriesSpan span = RecentSpan(c.bucket, At(c.now), not_before);
    EXPECT_EQ(span.first, c.first);
    EXPECT_EQ(span.last, c.last);
    const auto keys = BucketKeys(span);
    // Fatal, because front() and back() below are undefined on an empty vector.
    ASSERT_EQ(keys.size(), c.keys);
    EXPECT_EQ(keys.front(), c.first);
    EXPECT_EQ(keys.back(), c.last);
  }
}

// Three applications: Editor (busiest), curl and Quiet; Editor with four destinations, two of
// them in the same hour, and the same destination by its name and without one.
class SeriesTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. A fatal failure here keeps the test body from running,
  // so the tests may dereference store_ without a check.
  void SetUp() override {
    // Open creates the missing file and brings it to the current schema, so the tables exist
    // before the rows go in.
    auto s = Store::Open(dir_ / "v.db");
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = std::move(*s);
    // The hour tables must agree: Editor's four destination rows at 2027-01-02T23 add up to its
    // application row, 100 + 700 + 150 + 50 = 1000 bytes out and 4000 + 4900 + 50 + 50 = 9000 in.
    // A destination without a name has domain_id 0 in the hourly table but NULL in the daily one.
    // The 'x' values only fill columns that no assertion here looks at.
    MustExec(*store_, R"sql(
INSERT INTO application(app_id, identity_key, name, bundle_id, platform, first_seen, last_seen)
  VALUES (1, 'k1', 'Editor', 'org.editor', 'linux', 'x', 'x'), (2, 'k2', 'curl', NULL, 'linux', 'x', 'x'),
         (3, 'k3', 'Quiet', NULL, 'linux', 'x', 'x');
INSERT INTO endpoint(endpoint_id, ip_address, ip_version, first_seen, last_seen)
  VALUES (1, '192.0.2.1', 4, 'x', 'x'), (2, '192.0.2.2', 4, 'x', 'x'), (3, '2001:db8::3', 6, 'x', 'x');
INSERT INTO domain(domain_id, fqdn, registrable_domain, first_seen, last_seen)
  VALUES (1, 'api.example.com', 'example.com', 'x', 'x'), (2, 'cdn.example.net', 'example.net', 'x', 'x');
INSERT INTO app_hour_activity(hour, app_id, connections, bytes_out, bytes_in) VALUES
  ('2027-01-02T23', 1, 4, 1000, 9000), ('2027-01-03T00', 1, 2, 500, 100),
  ('2027-01-02T23', 2, 1, 10, 20), ('2027-01-01T00', 3, 9, 99999, 99999),
  ('2027-01-02T12', 3, 1, 1, 1);
INSERT INTO app_endpoint_hourly(hour, app_id, endpoint_id, domain_id, remote_port, l4_protocol,
    connections, bytes_out, bytes_in) VALUES
  ('2027-01-02T23', 1, 1, 1, 443, 'tcp', 1, 100, 4000),
  ('2027-01-02T23', 1, 2, 2, 443, 'tcp', 1, 700, 4900),
  ('2027-01-02T23', 1, 1, 0, 443, 'tcp', 1, 150, 50),
  ('2027-01-02T23', 1, 3, 0, 53, 'udp', 1, 50, 50),
  ('2027-01-03T00', 1, 1, 1, 443, 'tcp', 2, 500, 100),
  ('2027-01-02T23', 2, 1, 1, 443, 'tcp', 1, 10, 20);
INSERT INTO app_endpoint_daily(app_id, domain_id, endpoint_id, remote_port, l4_protocol, day,
    first_seen, last_seen, observation_count, bytes_out, bytes_in) VALUES
  (1, 1, 1, 443, 'tcp', '2027-01-02', 'x', 'x', 3, 100, 4000),
  (1, NULL, 1, 443, 'tcp', '2027-01-02', 'x', 'x', 1, 150, 50),
  (1, 1, 1, 443, 'tcp', '2027-01-03', 'x', 'x', 2, 500, 100),
  (1, 1, 1, 443, 'tcp', '2026-01-01', 'x', 'x', 7, 7, 7);
)sql");
  }

  // The fixed now makes the first hour 2027-01-01T01, one hour after Quiet's large row, and so
  // puts that row just outside the span.
  SeriesSpan Hours() const { return RecentSpan(BucketSize::kHour, At("2027-01-03T00:30:00.000Z")); }
  SeriesSpan Days() const { return RecentSpan(BucketSize::kDay, At("2027-01-03T00:30:00.000Z")); }

  // Members are destroyed in reverse order, so dir_ must stay declared before store_: the database
  // is then closed before its folder object goes.
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

// The order follows traffic inside the span: Editor has 10600 bytes, curl 30 and Quiet 2. Were
// Quiet's row of 2027-01-01T00 counted, it would come first with nearly 200000.
TEST_F(SeriesTest, EveryApplicationBusiestFirstWithTheSpansBucketsOnly) {
  const auto apps = ReadAppSeries(*store_, Hours());
  ASSERT_TRUE(apps.has_value()) << apps.error().Message();
  // Quiet's busy hour lies before the span: only its small one counts.
  ASSERT_EQ(apps->size(), 3u);
  EXPECT_EQ((*apps)[0].name, "Editor");
  EXPECT_EQ((*apps)[0].bundle_id, "org.editor");
  EXPECT_EQ((*apps)[0].total.count, 6);
  EXPECT_EQ((*apps)[0].total.bytes_out, 1500);
  EXPECT_EQ((*apps)[0].total.bytes_in, 9100);
  // Only hours that have rows appear, in ascending order; the other 46 keys of the span are not
  // filled in with zeros.
  ASSERT_EQ((*apps)[0].buckets.size(), 2u);
  EXPECT_EQ((*apps)[0].buckets[0].key, "2027-01-02T23");
  EXPECT_EQ((*apps)[0].buckets[1].key, "2027-01-03T00");
  EXPECT_EQ((*apps)[1].name, "curl");
  EXPECT_EQ((*apps)[2].name, "Quiet");
  EXPECT_EQ((*apps)[2].total.bytes_out, 1);

  // The fixture's day rows belong to Editor alone, so curl and Quiet are absent here although they
  // have hour rows.
  const auto days = ReadAppSeries(*store_, Days());
  ASSERT_TRUE(days.has_value()) << days.error().Message();
  ASSERT_EQ(days->size(), 1u);  // the day rows of 2026-01-01 are older than 90 days
  ASSERT_EQ((*days)[0].buckets.size(), 2u);
  EXPECT_EQ((*days)[0].buckets[0].key, "2027-01-02");
  // Sums the named and the unnamed row of that day: 3 + 1 connections, and 4000 + 50 bytes in
  // below.
  EXPECT_EQ((*days)[0].buckets[0].traffic.count, 4);
  EXPECT_EQ((*days)[0].buckets[0].traffic.bytes_in, 4050);
}

TEST_F(SeriesTest, AnApplicationsBucketsNameTheirBusiestDestinations) {
  // The 3 limits the destinations listed in each bucket and the 2 those listed over the whole
  // span. Editor has four, so both limits cut something off.
  const auto chart = ReadAppChart(*store_, 1, Hours(), 3, 2);
  ASSERT_TRUE(chart.has_value()) << chart.error().Message();
  const auto* buckets = &chart->buckets;
  ASSERT_EQ(buckets->size(), 2u);
  const AppBucket& b = (*buckets)[0];
  EXPECT_EQ(b.key, "2027-01-02T23");
  // The bucket's total is not reduced by the limit: the three destinations listed sent 700 + 100 +
  // 150 = 950 bytes, and the one left out sent the other 50.
  EXPECT_EQ(b.traffic.bytes_out, 1000);
  std::vector<std::string> top;
  for (const auto& d : b.top) {
    top.push_back(d.domain + "|" + d.ip + "|" + std::to_string(d.port) + "/" + d.protocol + "|" +
                  std::to_string(d.traffic.bytes_out + d.traffic.bytes_in));
  }
  // The fourth (100 bytes to 2001:db8::3) is left out.
  EXPECT_EQ(top, (std::vector<std::string>{"cdn.example.net|192.0.2.2|443/tcp|5600",
                                           "api.example.com|192.0.2.1|443/tcp|4100",
                                           "|192.0.2.1|443/tcp|200"}));
  // With fewer destinations than the limit, the list is simply shorter.
  ASSERT_EQ((*buckets)[1].top.size(), 1u);

  // Over the span: cdn.example.net 5600 bytes in one hour, api.example.com 4100 + 600 in two.
  std::vector<std::string> busiest;
  for (const auto& d : chart->busiest) {
    std::string line =
        d.destination.domain + "|" + d.destination.ip + "|" +
        std::to_string(d.destination.traffic.bytes_out + d.destination.traffic.bytes_in);
    // Appending the keys checks which hours each destination was active in, as well as its total.
    for (const auto& bucket : d.buckets) line += "|" + bucket.key;
    busiest.push_back(line);
  }
  EXPECT_EQ(busiest, (std::vector<std::string>{
                         "cdn.example.net|192.0.2.2|5600|2027-01-02T23",
                         "api.example.com|192.0.2.1|4700|2027-01-02T23|2027-01-03T00"}));

  // An application id that does not exist is a successful, empty answer and not an error.
  const auto none = ReadAppChart(*store_, 42, Hours(), 3, 2);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->buckets.empty());
  EXPECT_TRUE(none->busiest.empty());
}

TEST_F(SeriesTest, OneDestinationByItsNameOrWithoutOne) {
  struct Case {
    // Filled by position in the cases below: application id, address, name, port, protocol.
    DestinationKey key;
    BucketSize bucket;
    std::vector<std::string> want;  // key|count|out|in
  };
  const std::vector<Case> cases = {
      {{1, "192.0.2.1", "api.example.com", 443, "tcp"},
       BucketSize::kHour,
       {"2027-01-02T23|1|100|4000", "2027-01-03T00|2|500|100"}},
      {{1, "192.0.2.1", "", 443, "tcp"}, BucketSize::kHour, {"2027-01-02T23|1|150|50"}},
      {{1, "192.0.2.1", "", 443, "tcp"}, BucketSize::kDay, {"2027-01-02|1|150|50"}},
      {{1, "192.0.2.1", "api.example.com", 443, "tcp"},
       BucketSize::kDay,
       {"2027-01-02|3|100|4000", "2027-01-03|2|500|100"}},
      {{1, "192.0.2.1", "api.example.com", 80, "tcp"}, BucketSize::kHour, {}},
      {{1, "192.0.2.9", "", 443, "tcp"}, BucketSize::kHour, {}},
      {{1, "192.0.2.1", "unknown.example", 443, "tcp"}, BucketSize::kHour, {}},
      {{2, "192.0.2.1", "api.example.com", 443, "tcp"}, BucketSize::kHour, {"2027-01-02T23|1|10|20"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.ip + " " + c.key.domain + " " + std::to_string(c.key.port));
    // The read is given no bucket size of its own: the span passed decides whether hour or day
    // rows come back.
    const auto rows =
        ReadDestinationBuckets(*store_, c.key, c.bucket == BucketSize::kHour ? Hours() : Days());
    ASSERT_TRUE(rows.has_value()) << rows.error().Message();
    std::vector<std::string> got;
    for (const auto& b : *rows) {
      got.push_back(b.key + "|" + std::to_string(b.traffic.count) + "|" +
                    std::to_string(b.traffic.bytes_out) + "|" + std::to_string(b.traffic.bytes_in));
    }
    // Comparing whole vectors also checks ascending order and that no further buckets appear, such
    // as Editor's day row of 2026-01-01, which lies before the span.
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace vantrel::store
