#include "recorder/batch.h"

#include <gtest/gtest.h>

#include <map>

#include "model/model_testing.h"
#include "recorder/recorder.h"
#include "recorder/recorder_testing.h"
#include "store/store_testing.h"

namespace vantrel::recorder {
namespace {

using model::Attribution;
using store::testing::MustExec;
using store::testing::Rows;
using store::testing::Scalar;
using store::testing::TempDir;

// The byte counts are fixed, so each expected flow row can spell them out as 100 and 2000. The
// port, protocol and direction are left as NamedFlow sets them.
model::Flow Flow(std::string process, std::string ip, std::string domain, Attribution attr) {
  model::Flow f = testing::NamedFlow(std::move(process), std::move(ip), std::move(domain));
  f.attribution = attr;
  f.bytes_out = 100;
  f.bytes_in = 2000;
  return f;
}

// Only the host and address matter to the assertions; no query here reads the PID or the TTL back.
model::DNSAnswer Answer(std::string host, std::string ip) {
  model::DNSAnswer a;
  a.host = std::move(host);
  a.ip = model::testing::Ip(ip);
  a.pid = 7;
  a.ttl = 60;
  return a;
}

// Gives each test an empty store of its own. Members are destroyed in reverse order, so the store,
// declared after the directory it lives in, goes first.
class BatchWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = store::Store::Open(tmp_ / "c.db").value(); }

  TempDir tmp_;
  std::unique_ptr<store::Store> store_;
  // Resolves the flow's process, as the recorder does when the flow arrives, then writes it.
  void Put(BatchWriter& writer, const model::Flow& flow) {
    // WriteFlow takes an identity that is already resolved and looks nothing up itself, so the
    // resolver has to run here, before the call.
    writer.WriteFlow(flow, res_.Resolve(flow.pid, flow.process_name, flow.exe_path));
  }

  // With these rules the application gets the process's own name, which is why both leading
  // columns of the expected rows read the same, as in curl|curl.
  identity::Resolver res_{std::make_unique<testing::NameRules>()};
};

// Sends one flow for each of five attributions, so that the stored label, the domain columns and
// the kind of evidence can be compared side by side.
TEST_F(BatchWriterTest, WritesFlowsAndAnswersWithTheirEvidence) {
  store::Ingest in = store::Ingest::Begin(*store_).value();
  BatchWriter sink(in, "host-a");
  sink.WriteAnswer(Answer("www.sample.org", "192.0.2.10"));
  sink.WriteAnswer(Answer("www.sample.org", "192.0.2.10"));  // seen twice: one row, counted twice
  // This flow's name came from DNS, so it strengthens the evidence the two answers left for the
  // same name and address: 2 + 1 gives the observation_count of 3 expected below.
  Put(sink, Flow("curl", "192.0.2.10", "www.sample.org", Attribution::kDnsCorrelated));
  Put(sink, Flow("curl", "192.0.2.11", "api.sample.org", Attribution::kDirectSni));
  Put(sink, Flow("wget", "192.0.2.12", "plain.sample.net", Attribution::kDirectHttpHost));
  Put(sink, Flow("wget", "2001:db8::12", "rev.sample.net", Attribution::kReverseDns));
  // A flow without a name still gets its row. It has no domain, so only the LEFT JOIN in the query
  // below keeps it in the result, with a dash in both domain columns.
  Put(sink, Flow("nc", "192.0.2.13", "", Attribution::kNone));
  // The evidence for names reaches the database only with the commit, so the queries must come
  // after it.
  ASSERT_TRUE(in.Commit());
  EXPECT_EQ(sink.Flows(), 5);
  EXPECT_EQ(sink.DnsAnswers(), 2);
  EXPECT_FALSE(sink.Err().has_value());

  EXPECT_EQ(Rows(*store_,
                 "SELECT a.name, p.process_name, e.ip_address, COALESCE(d.fqdn, '-'),"
                 "       COALESCE(d.registrable_domain, '-'), f.domain_attribution, f.remote_port,"
                 "       f.l4_protocol, f.direction, f.bytes_out, f.bytes_in,"
                 "       f.collector_host"
                 " FROM flow_observation f JOIN process p USING (process_id)"
                 " JOIN application a USING (app_id) JOIN endpoint e USING (endpoint_id)"
                 " LEFT JOIN domain d USING (domain_id) ORDER BY f.flow_id"),
            (std::vector<std::string>{
                "curl|curl|192.0.2.10|www.sample.org|sample.org|dns_correlated|443|tcp|"
                "outbound|100|2000|host-a",
                "curl|curl|192.0.2.11|api.sample.org|sample.org|direct_sni|443|tcp|"
                "outbound|100|2000|host-a",
                "wget|wget|192.0.2.12|plain.sample.net|sample.net|direct_http_host|443|tcp|"
                "outbound|100|2000|host-a",
                "wget|wget|2001:db8::12|rev.sample.net|sample.net|reverse_dns|443|tcp|"
                "outbound|100|2000|host-a",
                "nc|nc|192.0.2.13|-|-|none|443|tcp|outbound|100|2000|host-a",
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
  // The writer was built with the default seen time, the batch's, so all five rows share one
  // observed_at.
  EXPECT_EQ(Rows(*store_, "SELECT count(DISTINCT observed_at) FROM flow_observation"),
            std::vector<std::string>{"1"});
}

// A count says that an observation got as far as its last row, not that this row was stored. The
// test places failures before and at that point and compares the counters with the rows.
TEST_F(BatchWriterTest, FailedWritesAreKeptOnceAndCountedByHowFarTheyGot) {
  // Each trigger makes one kind of write fail for one name or address. (The evidence of a
  // name is written by the commit: its failure is the commit's, see ingest_test.cpp.)
  MustExec(*store_,
           "CREATE TRIGGER no_domain BEFORE INSERT ON domain WHEN NEW.fqdn = 'bad.sample.org'"
           " BEGIN SELECT RAISE(ABORT, 'no domain'); END;"
           "CREATE TRIGGER no_flow BEFORE INSERT ON flow_observation WHEN NEW.remote_port = 9"
           " BEGIN SELECT RAISE(ABORT, 'no flow'); END;"
           "CREATE TRIGGER no_endpoint BEFORE INSERT ON endpoint WHEN NEW.ip_address = '192.0.2.99'"
           " BEGIN SELECT RAISE(ABORT, 'no endpoint'); END;");
  store::Ingest in = store::Ingest::Begin(*store_).value();
  BatchWriter sink(in, "");
  // This is the first failure of the batch, so its error is the one Err() must still hold after
  // the later ones.
  sink.WriteAnswer(Answer("bad.sample.org", "192.0.2.1"));   // domain fails: not counted
  sink.WriteAnswer(Answer("noev.sample.org", "192.0.2.1"));  // placed: counted
  sink.WriteAnswer(Answer("ok.sample.org", "192.0.2.99"));   // address fails: not counted
  sink.WriteAnswer(Answer("ok.sample.org", "192.0.2.1"));
  Put(sink, Flow("a", "192.0.2.99", "", Attribution::kNone));                     // not counted
  // The address can be written, but the domain comes before the flow row and its trigger fires, so
  // this flow stops short of being counted.
  Put(sink, Flow("b", "192.0.2.1", "bad.sample.org", Attribution::kDirectSni));   // not counted
  Put(sink, Flow("c", "192.0.2.1", "noev.sample.org", Attribution::kDirectSni));  // counted
  model::Flow discard = Flow("d", "192.0.2.1", "", Attribution::kNone);
  // Matches the no_flow trigger, which lets the application, process and address through and
  // aborts only the last insert.
  discard.remote_port = 9;
  Put(sink, discard);  // the flow row fails: counted
  Put(sink, Flow("e", "192.0.2.1", "ok.sample.org", Attribution::kDirectSni));
  // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so the commit
  // still succeeds and keeps what the other writes placed.
  ASSERT_TRUE(in.Commit());

  EXPECT_EQ(sink.DnsAnswers(), 2);
  // Flows c, d and e are counted, yet only c and e have rows below: d was lost at the flow row
  // itself.
  EXPECT_EQ(sink.Flows(), 3);
  ASSERT_TRUE(sink.Err().has_value());
  EXPECT_EQ(sink.Err()->Message(), "upsert domain \"bad.sample.org\": no domain");
  EXPECT_EQ(Rows(*store_,
                 "SELECT p.process_name, COALESCE(d.fqdn, '-') FROM flow_observation f"
                 " JOIN process p USING (process_id) LEFT JOIN domain d USING (domain_id)"
                 " ORDER BY f.flow_id"),
            (std::vector<std::string>{"c|noev.sample.org", "e|ok.sample.org"}));
  // The writer was given an empty host, which must become NULL and not an empty string.
  EXPECT_EQ(Rows(*store_, "SELECT collector_host IS NULL FROM flow_observation LIMIT 1"),
            std::vector<std::string>{"1"});
}

// Answers every PID from a table; unknown PIDs get nothing, as a vanished process does.
class TableRules final : public identity::IdentityRules {
 public:
  explicit TableRules(std::map<std::int32_t, identity::Resolved> table)
      : table_(std::move(table)) {}
  // Looks at the PID alone and ignores the three strings, so a test decides the whole identity
  // through the table.
  identity::Resolved Resolve(std::int32_t pid, std::string, std::string, std::string) override {
    auto it = table_.find(pid);
    // A default Resolved has an empty application name, process name and path; the snapshot must
    // still be able to store a connection that has one.
    return it == table_.end() ? identity::Resolved{} : it->second;
  }

 private:
  std::map<std::int32_t, identity::Resolved> table_;
};

// The path is needed twice, so it is copied into the application first and moved into the process
// last; the other way round the copy would read a moved-from string. The platform is fixed, so the
// rows don't depend on the machine running the test.
identity::Resolved Proc(std::string app, std::string process, std::string exe) {
  identity::Resolved r;
  r.app.name = std::move(app);
  r.app.exe_path = exe;
  r.app.platform = "linux";
  r.process_name = std::move(process);
  r.process_exe = std::move(exe);
  return r;
}

// Sets no domain and no byte counts, since a connection table has neither; the flow rows made from
// it show zero bytes both ways.
model::Connection Conn(std::int32_t pid, std::string ip, std::uint16_t port, std::string proto) {
  model::Connection c;
  c.pid = pid;
  c.local_ip = model::testing::Ip("192.0.2.1");
  c.local_port = 40000;
  c.remote_ip = model::testing::Ip(ip);
  c.remote_port = port;
  c.proto = model::TransportFromName(proto);
  return c;
}

// Fixture for the snapshot tests, which leave opening and ending the batch to WriteSnapshot and
// check the tables afterwards.
class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = store::Store::Open(tmp_ / "c.db").value(); }

  identity::Resolver NewTestResolver() {
    // PIDs 1 and 2 are known; any other, such as the 3 used below, resolves to an empty identity.
    return identity::Resolver(
        std::make_unique<TableRules>(std::map<std::int32_t, identity::Resolved>{
            {1, Proc("curl", "curl", "/usr/bin/curl")},
            {2, Proc("second", "second", "/opt/second")},
        }));
  }

  // The table name is pasted into the SQL text because a name can't be bound as a parameter;
  // callers pass literals.
  int Count(const char* table) {
    return std::stoi(Scalar(*store_, std::string("SELECT count(*) FROM ") + table));
  }

  TempDir tmp_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(CollectTest, WritesOneFlowRowPerConnection) {
  // Packet capture resolved one address earlier.
  {
    // This batch is committed and destroyed at the end of the block, before WriteSnapshot begins
    // its own on the same store.
    store::Ingest earlier = store::Ingest::Begin(*store_).value();
    const std::int64_t endpoint = earlier.UpsertEndpoint(model::testing::Ip("192.0.2.10")).value();
    const std::int64_t domain = earlier.UpsertDomain("api.sample.org", "sample.org").value();
    ASSERT_TRUE(earlier.UpsertDomainResolution(domain, endpoint, "dns_sniff"));
    ASSERT_TRUE(earlier.Commit());
  }
  identity::Resolver resolver = NewTestResolver();
  // Covers a repeated connection, which must give two rows and not be merged, an IPv6 address in
  // capitals, which is stored in lower case, and a PID the resolver doesn't know.
  const std::vector<model::Connection> connections = {
      Conn(1, "192.0.2.10", 443, "tcp"),
      Conn(1, "192.0.2.10", 443, "tcp"),
      Conn(2, "2001:DB8::5", 61000, "udp"),
      Conn(3, "192.0.2.11", 53, "udp"),
  };
  const auto st = WriteSnapshot(*store_, resolver, connections, "host-a");
  ASSERT_TRUE(st) << st.error().Message();

  // The first two rows get their domain and the dns_correlated label from the resolution stored
  // above, as the connections carry no name. The other addresses were never resolved, so they show
  // NULL and none.
  const std::vector<std::string> want = {
      "curl|curl|/usr/bin/"
      "curl|192.0.2.10|api.sample.org|dns_correlated|443|tcp|outbound|0|0|host-a",
      "curl|curl|/usr/bin/"
      "curl|192.0.2.10|api.sample.org|dns_correlated|443|tcp|outbound|0|0|host-a",
      "second|second|/opt/second|2001:db8::5|NULL|none|61000|udp|outbound|0|0|host-a",
      "name:|||192.0.2.11|NULL|none|53|udp|outbound|0|0|host-a",
  };
  // An application without a name is shown by its identity key instead, which is how the unknown
  // PID 3 comes out as "name:".
  const auto rows = Rows(*store_,
                         "SELECT CASE WHEN a.name = '' THEN a.identity_key ELSE a.name END,"
                         "       p.process_name, COALESCE(p.executable_path, ''), e.ip_address,"
                         "       d.fqdn, f.domain_attribution, f.remote_port, f.l4_protocol,"
                         "       f.direction, f.bytes_out, f.bytes_in,"
                         "       f.collector_host"
                         " FROM flow_observation f JOIN process p USING (process_id)"
                         " JOIN application a USING (app_id) JOIN endpoint e USING (endpoint_id)"
                         " LEFT JOIN domain d USING (domain_id) ORDER BY f.flow_id");
  EXPECT_EQ(rows, want);
  EXPECT_EQ(Scalar(*store_, "SELECT count(DISTINCT observed_at) FROM flow_observation"), "1");
}

TEST_F(CollectTest, EmptyHostIsStoredAsNone) {
  identity::Resolver resolver = NewTestResolver();
  ASSERT_TRUE(WriteSnapshot(*store_, resolver, {Conn(1, "192.0.2.10", 443, "tcp")}, ""));
  EXPECT_EQ(Scalar(*store_, "SELECT collector_host IS NULL FROM flow_observation"), "1");
}

// Each trigger lets the first connection through and stops the second at a different stage: its
// application, its address or its flow row. The third connection is never reached.
TEST_F(CollectTest, FailedWriteInTheMiddleLeavesNoRowOfTheSnapshot) {
  const struct {
    const char* trigger;
    const char* want;
  } cases[] = {
      {"CREATE TRIGGER fail BEFORE INSERT ON application WHEN NEW.name = 'second'"
       " BEGIN SELECT RAISE(ABORT, 'injected'); END",
       "upsert application \"second\": injected"},
      {"CREATE TRIGGER fail BEFORE INSERT ON endpoint WHEN NEW.ip_address = '2001:db8::5'"
       " BEGIN SELECT RAISE(ABORT, 'injected'); END",
       "upsert endpoint \"2001:db8::5\": injected"},
      {"CREATE TRIGGER fail BEFORE INSERT ON flow_observation"
       " WHEN (SELECT count(*) FROM flow_observation) >= 1"
       " BEGIN SELECT RAISE(ABORT, 'injected'); END",
       "injected"},
  };
  for (const auto& c : cases) {
    MustExec(*store_, c.trigger);
    identity::Resolver resolver = NewTestResolver();
    const auto st =
        WriteSnapshot(*store_, resolver,
                      {Conn(1, "192.0.2.10", 443, "tcp"), Conn(2, "2001:db8::5", 443, "udp"),
                       Conn(1, "192.0.2.12", 80, "tcp")},
                      "host-a");
    ASSERT_FALSE(st) << c.trigger;
    // The application and address errors name the item being written, while a failed flow row
    // gives the bare database message.
    EXPECT_EQ(st.error().Message(), c.want);
    // The first connection had already written to all four tables, so zero everywhere shows that
    // the rollback removed its rows too.
    for (const char* table : {"application", "process", "endpoint", "flow_observation"}) {
      EXPECT_EQ(Count(table), 0) << table << " after " << c.want;
    }
    // The next round creates a trigger of the same name, which SQLite would refuse while this one
    // exists.
    MustExec(*store_, "DROP TRIGGER fail");
  }
  // The store is usable afterwards: the batch released its connection.
  identity::Resolver resolver = NewTestResolver();
  ASSERT_TRUE(WriteSnapshot(*store_, resolver, {Conn(1, "192.0.2.10", 443, "tcp")}, "h"));
  EXPECT_EQ(Count("flow_observation"), 1);
}

TEST_F(CollectTest, ALiveSnapshotIsRecordedAndRolledUp) {
  // The live connection table of this machine: whatever it holds, every connection counted
  // is one raw row, and the rollup ran.
  const auto connections = LiveSnapshots()();
  ASSERT_TRUE(connections) << connections.error().Message();
  Recorder recorder(*store_, {});
  const Status recorded = recorder.RecordSnapshot(*connections);
  ASSERT_TRUE(recorded) << recorded.error().Message();
  EXPECT_EQ(Count("flow_observation"), static_cast<int>(connections->size()));
  // Counts the flow rows above the last flow_id the rollup has handled. If the rollup had stored
  // no mark, COALESCE would give 0 and every row would count, so the check fails unless there were
  // no connections.
  EXPECT_EQ(Scalar(*store_,
                   "SELECT count(*) FROM flow_observation f"
                   " WHERE f.flow_id > COALESCE((SELECT CAST(value AS INTEGER) FROM meta"
                   " WHERE key = 'rollup_flow_id'), 0)"),
            "0");
}

}  // namespace
}  // namespace vantrel::recorder
