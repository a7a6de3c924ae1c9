/*
 * Runs CaptureSink against a real database in a temporary directory and reads the rows back with
 * SQL. Each test opens a batch, feeds the sink hand-made answers and flows, commits, and then
 * compares counters, the kept error and the stored rows. One test covers writes that succeed; the
 * other installs triggers that refuse chosen rows, to show how far an observation got before it
 * stopped being counted. WriteDrained is not called here, so failures do not roll anything back.
 */
#include "cli/capture_sink.h"

#include <gtest/gtest.h>

#include "store/store_testing.h"

namespace vantrel::cli {
namespace {

using model::Attribution;
using store::testing::MustExec;
using store::testing::Rows;
using store::testing::TempDir;

// Names every process after its recorded name, as a replay does.
class NameRules final : public identity::IdentityRules {
 public:
  // The PID is ignored. The name is copied into the application before it is moved into the
  // process, so the application and process columns of the expected rows match, as in "curl|curl".
  identity::Resolved Resolve(std::int32_t, std::string name, std::string path) override {
    identity::Resolved r;
    r.app.name = name;
    r.app.platform = "linux";
    r.process_name = std::move(name);
    r.process_exe = std::move(path);
    return r;
  }
};

// The PID is computed from the process name and lies between 1 and 30000, so both "curl" flows
// share one process and 0 cannot occur. Port, protocol and byte counts are fixed; they return in
// the expected rows as 443, tcp, 100 and 2000.
model::Flow Flow(std::string process, std::string ip, std::string domain, Attribution attr) {
  model::Flow f;
  // One process per name: the resolver answers a PID once.
  f.pid = static_cast<std::int32_t>(std::hash<std::string>()(process) % 30000) + 1;
  f.process_name = std::move(process);
  f.remote_ip = std::move(ip);
  f.remote_port = 443;
  f.proto = "tcp";
  f.domain = std::move(domain);
  f.attribution = attr;
  f.bytes_out = 100;
  f.bytes_in = 2000;
  return f;
}

model::DNSAnswer Answer(std::string host, std::string ip) {
  model::DNSAnswer a;
  a.host = std::move(host);
  a.ip = std::move(ip);
  a.pid = 7;
  a.ttl = 60;
  return a;
}

class CaptureSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = store::Store::Open(tmp_ / "c.db").value(); }

  // Members are destroyed in reverse order, so the store goes before the directory that holds its
  // file.
  TempDir tmp_;
  std::unique_ptr<store::Store> store_;
  // Built anew for each test, so an identity cached for a PID in one test cannot answer in
  // another.
  identity::Resolver res_{std::make_unique<NameRules>()};
};

TEST_F(CaptureSinkTest, WritesFlowsAndAnswersWithTheirEvidence) {
  store::Ingest in = store::Ingest::Begin(*store_).value();
  CaptureSink sink(in, res_, "host-a");
  sink.OnDNS(Answer("www.sample.org", "192.0.2.10"));
  sink.OnDNS(Answer("www.sample.org", "192.0.2.10"));  // seen twice: one row, counted twice
  // This flow's name came from DNS, so it adds to the evidence row the two answers share: 2 + 1
  // gives the count of 3 expected below. The next flow carried its own name and gets a separate
  // "sni" row.
  sink.OnFlow(Flow("curl", "192.0.2.10", "www.sample.org", Attribution::kDnsCorrelated));
  sink.OnFlow(Flow("curl", "192.0.2.11", "api.sample.org", Attribution::kDirectSni));
  sink.OnFlow(Flow("wget", "192.0.2.12", "plain.sample.net", Attribution::kDirectHttpHost));
  sink.OnFlow(Flow("wget", "2001:db8::12", "rev.sample.net", Attribution::kReverseDns));
  // Without a domain the flow is still written; its domain reference stays null, which the query
  // prints as "-".
  sink.OnFlow(Flow("nc", "192.0.2.13", "", Attribution::kNone));
  ASSERT_TRUE(in.Commit());
  EXPECT_EQ(sink.Flows(), 5);
  EXPECT_EQ(sink.DnsAnswers(), 2);
  EXPECT_FALSE(sink.Err().has_value());

  // The domain is joined with LEFT JOIN because a plain join would drop the "nc" flow, which has
  // none. Ordering by flow_id makes the rows come back in the order they were fed.
  EXPECT_EQ(Rows(*store_,
                 "SELECT a.name, p.process_name, e.ip_address, COALESCE(d.fqdn, '-'),"
                 "       COALESCE(d.registrable_domain, '-'), f.domain_attribution, f.remote_port,"
                 "       f.l4_protocol, f.l7_protocol, f.direction, f.bytes_out, f.bytes_in,"
                 "       f.collector_host"
                 " FROM flow_observation f JOIN process p USING (process_id)"
                 " JOIN application a USING (app_id) JOIN endpoint e USING (endpoint_id)"
                 " LEFT JOIN domain d USING (domain_id) ORDER BY f.flow_id"),
            (std::vector<std::string>{
                "curl|curl|192.0.2.10|www.sample.org|sample.org|dns_correlated|443|tcp|https|"
                "outbound|100|2000|host-a",
                "curl|curl|192.0.2.11|api.sample.org|sample.org|direct_sni|443|tcp|https|"
                "outbound|100|2000|host-a",
                "wget|wget|192.0.2.12|plain.sample.net|sample.net|direct_http_host|443|tcp|https|"
                "outbound|100|2000|host-a",
                "wget|wget|2001:db8::12|rev.sample.net|sample.net|reverse_dns|443|tcp|https|"
                "outbound|100|2000|host-a",
                "nc|nc|192.0.2.13|-|-|none|443|tcp|https|outbound|100|2000|host-a",
            }));
  // Names the flow itself carried are "sni" evidence; the rest came from DNS.
  EXPECT_EQ(Rows(*store_,
                 "SELECT d.fqdn, e.ip_address, r.source, r.observation_count"
                 " FROM domain_resolution r JOIN domain d USING (domain_id)"
                 " JOIN endpoint e USING (endpoint_id) ORDER BY r.resolution_id"),
            (std::vector<std::string>{
                "www.sample.org|192.0.2.10|dns_sniff|3",
                "api.sample.org|192.0.2.11|sni|1",
                "plain.sample.net|192.0.2.12|sni|1",
                "rev.sample.net|2001:db8::12|dns_sniff|1",
            }));
  // The sink was built with its default time setting, the batch's time, so all five flows must
  // share one observed_at.
  EXPECT_EQ(Rows(*store_, "SELECT count(DISTINCT observed_at) FROM flow_observation"),
            std::vector<std::string>{"1"});
}

TEST_F(CaptureSinkTest, FailedWritesAreKeptOnceAndCountedByHowFarTheyGot) {
  // Each trigger makes one kind of write fail for one name or address.
  MustExec(*store_,
           "CREATE TRIGGER no_domain BEFORE INSERT ON domain WHEN NEW.fqdn = 'bad.sample.org'"
           " BEGIN SELECT RAISE(ABORT, 'no domain'); END;"
           "CREATE TRIGGER no_evidence BEFORE INSERT ON domain_resolution"
           " WHEN (SELECT fqdn FROM domain WHERE domain_id = NEW.domain_id) = 'noev.sample.org'"
           " BEGIN SELECT RAISE(ABORT, 'no evidence'); END;"
           "CREATE TRIGGER no_flow BEFORE INSERT ON flow_observation WHEN NEW.remote_port = 9"
           " BEGIN SELECT RAISE(ABORT, 'no flow'); END;"
           "CREATE TRIGGER no_endpoint BEFORE INSERT ON endpoint WHEN NEW.ip_address = '192.0.2.99'"
           " BEGIN SELECT RAISE(ABORT, 'no endpoint'); END;");
  store::Ingest in = store::Ingest::Begin(*store_).value();
  // The empty host is deliberate: the last check expects it to be stored as null, not as an empty
  // string.
  CaptureSink sink(in, res_, "");
  sink.OnDNS(Answer("bad.sample.org", "192.0.2.1"));   // domain fails: not counted
  sink.OnDNS(Answer("noev.sample.org", "192.0.2.1"));  // evidence fails: counted
  sink.OnDNS(Answer("ok.sample.org", "192.0.2.99"));   // address fails: not counted
  sink.OnDNS(Answer("ok.sample.org", "192.0.2.1"));
  sink.OnFlow(Flow("a", "192.0.2.99", "", Attribution::kNone));                     // not counted
  sink.OnFlow(Flow("b", "192.0.2.1", "bad.sample.org", Attribution::kDirectSni));   // not counted
  sink.OnFlow(Flow("c", "192.0.2.1", "noev.sample.org", Attribution::kDirectSni));  // counted
  model::Flow discard = Flow("d", "192.0.2.1", "", Attribution::kNone);
  discard.remote_port = 9;
  sink.OnFlow(discard);  // the flow row fails: counted
  sink.OnFlow(Flow("e", "192.0.2.1", "ok.sample.org", Attribution::kDirectSni));
  // The commit succeeds despite the refused rows, because the sink only notes errors and leaves
  // the batch alone. What was written before and after each failure is therefore there to inspect.
  ASSERT_TRUE(in.Commit());

  // The two are "noev.sample.org", whose name and address were written before its evidence failed,
  // and the last "ok.sample.org".
  EXPECT_EQ(sink.DnsAnswers(), 2);
  // Flows c, d and e count. Flows a and b stop at the address and the domain, before their flow
  // row is tried.
  EXPECT_EQ(sink.Flows(), 3);
  ASSERT_TRUE(sink.Err().has_value());
  // Six later observations also fail, yet the message is still that of the very first answer,
  // since a kept error is not replaced.
  EXPECT_EQ(sink.Err()->Message(), "upsert domain \"bad.sample.org\": no domain");
  // Three flows were counted but two rows exist: d's own row was refused, while c kept its row
  // although its evidence was not stored.
  EXPECT_EQ(Rows(*store_,
                 "SELECT p.process_name, COALESCE(d.fqdn, '-') FROM flow_observation f"
                 " JOIN process p USING (process_id) LEFT JOIN domain d USING (domain_id)"
                 " ORDER BY f.flow_id"),
            (std::vector<std::string>{"c|noev.sample.org", "e|ok.sample.org"}));
  EXPECT_EQ(Rows(*store_, "SELECT collector_host IS NULL FROM flow_observation LIMIT 1"),
            std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace vantrel::cli
