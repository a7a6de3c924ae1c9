/*
 * Checks the rows that answers, flows and connections become, using a real database in a temporary
 * directory. Each test writes its observations through one Ingest batch and commits it, then
 * compares the tables, read with plain SQL, with expected strings whose columns are joined by "|".
 * Three of the four also run Rollup and then ReadApps, in that order, to check what the inventory
 * makes of the same rows. Flow rows are compared in flow_id order, which is the order they were
 * written in.
 */
#include "store/record.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "model/model_testing.h"
#include "store/inventory.h"
#include "store/query.h"
#include "store/rollup.h"
#include "store/store_testing.h"

namespace vantrel::store {
namespace {

using model::Attribution;
using testing::Rows;
using testing::TempDir;
using Strings = std::vector<std::string>;

// Sets only what the tests vary; observed_at and first_at stay at their defaults, and the test of
// times fills in observed_at itself.
model::Flow MakeFlow(std::string ip, std::uint16_t port, std::string proto, std::string domain,
                     Attribution attribution) {
  model::Flow f;
  f.remote_ip = model::testing::Ip(ip);
  f.remote_port = port;
  f.proto = model::TransportFromName(proto);
  f.domain = std::move(domain);
  f.attribution = attribution;
  return f;
}

model::DNSAnswer MakeAnswer(std::string host, std::string ip) {
  model::DNSAnswer a;
  a.host = std::move(host);
  a.ip = model::testing::Ip(ip);
  return a;
}

model::Connection MakeConnection(std::string ip, std::uint16_t port) {
  model::Connection c;
  c.remote_ip = model::testing::Ip(ip);
  c.remote_port = port;
  c.proto = model::Transport::kTCP;
  return c;
}

// The one application behind the fixture's owner, which is why the tests expect ReadApps to return
// a single row.
model::App MakeApp() {
  model::App app;
  app.name = "Browser";
  app.platform = "linux";
  return app;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own directory and
// database.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = Store::Open(tmp_ / "r.db").value(); }

  // Member order matters: store_ is destroyed before tmp_, whose directory holds its file, and
  // app_ must be built before owner_, which keeps a reference to it.
  TempDir tmp_;
  std::unique_ptr<Store> store_;
  const model::App app_ = MakeApp();
  const Owner owner_{.app = app_, .process_name = "browser", .process_exe = "/usr/bin/browser"};
};

// What the recorder writes is what the inventory reads back: the name's registrable domain as
// stored when the name was first written, the rank of the best attribution, and the protocol
// label of the port.
TEST_F(RecordTest, InventoryReadsBackWhatTheRecorderStored) {
  {
    Ingest ingest = Ingest::Begin(*store_).value();
    // The answer spells the name with capitals and a final dot, the flows in lower case without
    // one; the inventory is expected to show the lower-case form.
    EXPECT_TRUE(RecordDNSAnswer(ingest, MakeAnswer("Mail.Sample.CO.UK.", "192.0.2.1")).placed);
    const model::Flow flows[] = {
        MakeFlow("192.0.2.1", 993, "tcp", "mail.sample.co.uk", Attribution::kDnsCorrelated),
        MakeFlow("192.0.2.1", 993, "tcp", "mail.sample.co.uk", Attribution::kDirectSni),
        MakeFlow("192.0.2.2", 443, "udp", "", Attribution::kNone),
        MakeFlow("192.0.2.3", 80, "tcp", "printer", Attribution::kReverseDns),
    };
    for (const model::Flow& f : flows) {
      const Recorded r = RecordFlow(ingest, f, owner_, "");
      EXPECT_TRUE(r.placed);
      // The streamed message is evaluated only when the expectation fails, which is when error
      // holds a value, so the dereference is never made on an empty optional.
      EXPECT_FALSE(r.error.has_value()) << r.error->Message();
    }
    ASSERT_TRUE(ingest.Commit());
  }
  // The table keeps one row for each flow, so both flows to port 993 appear, with ranks 3 and 5.
  // The column l7_protocol is NULL in each: the label shown by the inventory is worked out on
  // reading, from port and protocol.
  EXPECT_EQ(Rows(*store_,
                 "SELECT domain_attribution, attribution_rank, l7_protocol IS NULL "
                 "FROM flow_observation ORDER BY flow_id"),
            (Strings{"dns_correlated|3|1", "direct_sni|5|1", "none|1|1", "reverse_dns|2|1"}));
  ASSERT_TRUE(Rollup(*store_));

  const std::vector<AppRow> apps = ReadApps(*store_, {}).value();
  // An assertion rather than an expectation, because apps[0] is indexed next.
  ASSERT_EQ(apps.size(), 1u);
  Strings got;
  for (const Destination& d : apps[0].destinations) {
    got.push_back(d.domain + "|" + d.registrable_domain + "|" + d.ip + "|" +
                  std::to_string(d.port) + "/" + d.protocol + "|" + d.l7 + "|" +
                  std::string(model::AttributionLabel(d.attribution)));
  }
  // The two flows to port 993 have become one destination with the higher rank, direct_sni. Named
  // destinations come first in name order and the nameless one last, as in kNameOrder. "printer"
  // has a single label and so an empty registrable domain.
  EXPECT_EQ(got, (Strings{"mail.sample.co.uk|sample.co.uk|192.0.2.1|993/tcp|imaps|direct_sni",
                          "printer||192.0.2.3|80/tcp|http|reverse_dns",
                          "||192.0.2.2|443/udp|quic|none"}));
}

// A live capture's rows carry the time of their batch; a recording's carry the times of its
// packets, and so do the destinations rolled up from them.
TEST_F(RecordTest, RowsCarryTheBatchTimeOrTheObservationsOwn) {
  // 2012-03-04T05:06:07.250Z and one minute later.
  const model::TimePoint first{std::chrono::milliseconds(1330837567250)};
  const model::TimePoint last = first + std::chrono::minutes(1);
  for (const SeenTime seen_time : {SeenTime::kBatch, SeenTime::kObserved}) {
    SCOPED_TRACE(seen_time == SeenTime::kBatch ? "batch" : "observed");
    // Each mode gets its own database file, so the rows of the first pass cannot widen the time
    // ranges of the second.
    std::unique_ptr<Store> store = Store::Open(tmp_ / (seen_time == SeenTime::kBatch ? "b.db" : "o.db")).value();
    std::string batch;
    {
      Ingest ingest = Ingest::Begin(*store).value();
      // Kept now because the batch object is gone by the time the expected values are built.
      batch = ingest.Now();
      model::DNSAnswer answer = MakeAnswer("old.sample.org", "192.0.2.1");
      answer.observed_at = first;
      ASSERT_TRUE(RecordDNSAnswer(ingest, answer, seen_time).placed);
      // Flows leave the capture in any order.
      for (const model::TimePoint at : {last, first}) {
        model::Flow f = MakeFlow("192.0.2.1", 443, "tcp", "old.sample.org", Attribution::kDirectSni);
        f.observed_at = at;
        const Recorded r = RecordFlow(ingest, f, owner_, "", seen_time);
        ASSERT_FALSE(r.error.has_value()) << r.error->Message();
      }
      ASSERT_TRUE(ingest.Commit());
    }
    // In batch mode both ends are the batch's one timestamp, so the comparisons below tell the two
    // ends apart only in the observed mode.
    const bool observed = seen_time == SeenTime::kObserved;
    const std::string from = observed ? "2012-03-04T05:06:07.250Z" : batch;
    const std::string to = observed ? "2012-03-04T05:07:07.250Z" : batch;
    EXPECT_EQ(Rows(*store, "SELECT observed_at FROM flow_observation ORDER BY flow_id"),
              (Strings{to, from}));
    // Sorted by source, dns_sniff comes before sni. The first row is the answer's, seen once at
    // the earlier time; the second comes from the two flows and spans the minute between them.
    EXPECT_EQ(Rows(*store,
                   "SELECT first_seen, last_seen FROM domain_resolution ORDER BY source"),
              (Strings{from + "|" + from, from + "|" + to}));
    // UNION ALL keeps all three rows although they are equal; a plain UNION would fold them into
    // one.
    EXPECT_EQ(Rows(*store,
                   "SELECT first_seen, last_seen FROM application UNION ALL "
                   "SELECT first_seen, last_seen FROM endpoint UNION ALL "
                   "SELECT first_seen, last_seen FROM domain"),
              (Strings{from + "|" + to, from + "|" + to, from + "|" + to}));
    ASSERT_TRUE(Rollup(*store));
    const std::vector<AppRow> apps = ReadApps(*store, {}).value();
    ASSERT_EQ(apps.size(), 1u);
    // Both flows share address, port, protocol and name, so they roll up into one destination that
    // covers both times.
    ASSERT_EQ(apps[0].destinations.size(), 1u);
    EXPECT_EQ(apps[0].destinations[0].first_seen, from);
    EXPECT_EQ(apps[0].destinations[0].last_seen, to);
  }
}

// A connection is attributed to the name last resolved for its address, whichever text of the
// address it carries; the address is one row.
TEST_F(RecordTest, ConnectionTakesTheLatestNameOfItsAddress) {
  Ingest ingest = Ingest::Begin(*store_).value();
  ASSERT_TRUE(RecordDNSAnswer(ingest, MakeAnswer("v6.sample.org", "2001:db8::1")).placed);
  const model::Connection connections[] = {
      MakeConnection("2001:DB8:0::1", 443),
      MakeConnection("2001:db8::1", 443),
      MakeConnection("192.0.2.7", 22),
  };
  for (const model::Connection& c : connections) {
    ASSERT_TRUE(RecordConnection(ingest, c, owner_, "host-a"));
  }
  ASSERT_TRUE(ingest.Commit());
  EXPECT_EQ(
      Rows(*store_,
           "SELECT e.ip_address, COALESCE(d.fqdn, '-'), f.domain_attribution, "
           "f.attribution_rank, f.collector_host "
           "FROM flow_observation f JOIN endpoint e USING (endpoint_id) "
           "LEFT JOIN domain d USING (domain_id) ORDER BY f.flow_id"),
      (Strings{"2001:db8::1|v6.sample.org|dns_correlated|3|host-a",
               "2001:db8::1|v6.sample.org|dns_correlated|3|host-a", "192.0.2.7|-|none|1|host-a"}));
  // One answer and three connections name two distinct addresses, the two IPv6 spellings being the
  // same one.
  EXPECT_EQ(testing::Scalar(*store_, "SELECT COUNT(*) FROM endpoint"), "2");
}

// A DNS query's name is the question asked, no name of the server's address: it writes no
// resolution, and a snapshot's connection to a DNS port takes none of the address's names. The
// new ranks are stored and read back under their labels.
TEST_F(RecordTest, DnsQueriesNameNoAddress) {
  {
    Ingest ingest = Ingest::Begin(*store_).value();
    // Gives the server's address a name, so that a connection to it on a port other than DNS has
    // one to take.
    ASSERT_TRUE(RecordDNSAnswer(ingest, MakeAnswer("web.sample.org", "192.0.2.53")).placed);
    for (const model::Flow& f :
         {MakeFlow("192.0.2.53", 53, "udp", "asked.sample.org", Attribution::kDnsQuery),
          MakeFlow("192.0.2.9", 443, "tcp", "borrowed.sample.org", Attribution::kDnsOtherApp)}) {
      const Recorded r = RecordFlow(ingest, f, owner_, "");
      EXPECT_TRUE(r.placed);
      EXPECT_FALSE(r.error.has_value()) << r.error->Message();
    }
    // Same address, three ports: 53 and 853 count as DNS ports and stay nameless, while 443 takes
    // web.sample.org.
    for (const std::uint16_t port : {53, 853, 443}) {
      ASSERT_TRUE(RecordConnection(ingest, MakeConnection("192.0.2.53", port), owner_, ""));
    }
    ASSERT_TRUE(ingest.Commit());
  }
  // The name asked.sample.org is absent here although its domain row exists, as the flow rows
  // below show. The borrowed name was not carried by the flow itself, so its source is dns_sniff.
  EXPECT_EQ(Rows(*store_,
                 "SELECT d.fqdn, r.source FROM domain_resolution r JOIN domain d "
                 "USING (domain_id) ORDER BY d.fqdn"),
            (Strings{"borrowed.sample.org|dns_sniff", "web.sample.org|dns_sniff"}));
  // The two flows come first, then the three connections. Rank 0 of dns_other_app lies below the 1
  // of a flow with no name.
  EXPECT_EQ(Rows(*store_,
                 "SELECT f.remote_port, COALESCE(d.fqdn, '-'), f.domain_attribution, "
                 "f.attribution_rank FROM flow_observation f LEFT JOIN domain d "
                 "USING (domain_id) ORDER BY f.flow_id"),
            (Strings{"53|asked.sample.org|dns_query|6", "443|borrowed.sample.org|dns_other_app|0",
                     "53|-|none|1", "853|-|none|1", "443|web.sample.org|dns_correlated|3"}));
  ASSERT_TRUE(Rollup(*store_));
  const std::vector<AppRow> apps = ReadApps(*store_, {}).value();
  ASSERT_EQ(apps.size(), 1u);
  Strings got;
  for (const Destination& d : apps[0].destinations) {
    got.push_back(d.domain + "|" + std::to_string(d.port) + "|" +
                  std::string(model::AttributionLabel(d.attribution)));
  }
  // Makes the comparison independent of the order ReadApps returns. In byte order "|" follows the
  // lower-case letters, so the nameless entries end up last.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Strings{"asked.sample.org|53|dns_query",
                          "borrowed.sample.org|443|dns_other_app",
                          "web.sample.org|443|dns_correlated", "|53|none", "|853|none"}));
}

}  // namespace
}  // namespace vantrel::store
