/*
 * Checks the snapshot writer against a real database, with identities taken from a fixed table so
 * that the expected rows do not depend on running processes. Most tests pass hand-made connections
 * to WriteSnapshot and read the rows back; one injects failures with triggers to prove that a
 * snapshot is stored whole or not at all. The last test calls CollectSnapshot on the machine's own
 * connections, so it can check only how the counts relate, not their values.
 */
#include "cli/collect.h"

#include <gtest/gtest.h>

#include <map>

#include "store/ingest.h"
#include "store/store_testing.h"

namespace vantrel::cli {
namespace {

using store::testing::MustExec;
using store::testing::Rows;
using store::testing::Scalar;
using store::testing::TempDir;

// Answers every PID from a table; unknown PIDs get nothing, as a vanished process does.
class TableRules final : public identity::IdentityRules {
 public:
  explicit TableRules(std::map<std::int32_t, identity::Resolved> table)
      : table_(std::move(table)) {}
  // The recorded name and path are ignored, so a process is named by the table alone.
  identity::Resolved Resolve(std::int32_t pid, std::string, std::string) override {
    auto it = table_.find(pid);
    return it == table_.end() ? identity::Resolved{} : it->second;
  }

 private:
  std::map<std::int32_t, identity::Resolved> table_;
};

// The path is copied into the application first and moved into the process last; the other order
// would leave the application's path without its value.
identity::Resolved Proc(std::string app, std::string process, std::string exe) {
  identity::Resolved r;
  r.app.name = std::move(app);
  r.app.exe_path = exe;
  r.app.platform = "linux";
  r.process_name = std::move(process);
  r.process_exe = std::move(exe);
  return r;
}

// Process name and path stay unset, so identity has to come from the resolver. The local end is
// the same for every connection.
model::Connection Conn(std::int32_t pid, std::string ip, std::uint16_t port, std::string proto) {
  model::Connection c;
  c.pid = pid;
  c.local_ip = "192.0.2.1";
  c.local_port = 40000;
  c.remote_ip = std::move(ip);
  c.remote_port = port;
  c.proto = std::move(proto);
  return c;
}

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = store::Store::Open(tmp_ / "c.db").value(); }

  // PID 3 is left out on purpose: a test below uses it as a process that can no longer be
  // identified.
  identity::Resolver NewTestResolver() {
    return identity::Resolver(
        std::make_unique<TableRules>(std::map<std::int32_t, identity::Resolved>{
            {1, Proc("curl", "curl", "/usr/bin/curl")},
            {2, Proc("second", "second", "/opt/second")},
        }));
  }

  // The table name is pasted into the SQL text, so pass only fixed names.
  int Count(const char* table) {
    return std::stoi(Scalar(*store_, std::string("SELECT count(*) FROM ") + table));
  }

  // Declared before the store, so that it outlives it on destruction.
  TempDir tmp_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(CollectTest, WritesOneFlowRowPerConnection) {
  // Packet capture resolved one address earlier.
  {
    // The inner scope ends this batch before WriteSnapshot begins its own on the same store.
    store::Ingest earlier = store::Ingest::Begin(*store_).value();
    const std::int64_t endpoint = earlier.UpsertEndpoint("192.0.2.10").value();
    const std::int64_t domain = earlier.UpsertDomain("api.sample.org", "sample.org").value();
    // Links the address to a name in advance. The connections below carry no name, so
    // "api.sample.org" with "dns_correlated" in the expected rows can come only from this row.
    ASSERT_TRUE(earlier.UpsertDomainResolution(domain, endpoint, "dns_sniff"));
    ASSERT_TRUE(earlier.Commit());
  }
  identity::Resolver resolver = NewTestResolver();
  // The first two are equal and must still give two rows. The third has an upper-case IPv6
  // address, expected back in lower case, and a port with no known application protocol, expected
  // as NULL. The fourth belongs to the unknown PID 3.
  const std::vector<model::Connection> connections = {
      Conn(1, "192.0.2.10", 443, "tcp"),
      Conn(1, "192.0.2.10", 443, "tcp"),
      Conn(2, "2001:DB8::5", 61000, "udp"),
      Conn(3, "192.0.2.11", 53, "udp"),
  };
  const auto st = WriteSnapshot(*store_, resolver, connections, "host-a");
  ASSERT_TRUE(st) << st.error().Message();

  const std::vector<std::string> want = {
      "curl|curl|/usr/bin/"
      "curl|192.0.2.10|api.sample.org|dns_correlated|443|tcp|https|outbound|0|0|host-a",
      "curl|curl|/usr/bin/"
      "curl|192.0.2.10|api.sample.org|dns_correlated|443|tcp|https|outbound|0|0|host-a",
      "second|second|/opt/second|2001:db8::5|NULL|none|61000|udp|NULL|outbound|0|0|host-a",
      "name:|||192.0.2.11|NULL|none|53|udp|dns|outbound|0|0|host-a",
  };
  // An unidentified process has an empty application name, so the query shows its identity key
  // instead; for PID 3 that is "name:", followed by an empty process name and path.
  const auto rows = Rows(*store_,
                         "SELECT CASE WHEN a.name = '' THEN a.identity_key ELSE a.name END,"
                         "       p.process_name, COALESCE(p.executable_path, ''), e.ip_address,"
                         "       d.fqdn, f.domain_attribution, f.remote_port, f.l4_protocol,"
                         "       f.l7_protocol, f.direction, f.bytes_out, f.bytes_in,"
                         "       f.collector_host"
                         " FROM flow_observation f JOIN process p USING (process_id)"
                         " JOIN application a USING (app_id) JOIN endpoint e USING (endpoint_id)"
                         " LEFT JOIN domain d USING (domain_id) ORDER BY f.flow_id");
  EXPECT_EQ(rows, want);
  // All four rows belong to one batch and so share one time.
  EXPECT_EQ(Scalar(*store_, "SELECT count(DISTINCT observed_at) FROM flow_observation"), "1");
}

TEST_F(CollectTest, EmptyHostIsStoredAsNone) {
  identity::Resolver resolver = NewTestResolver();
  ASSERT_TRUE(WriteSnapshot(*store_, resolver, {Conn(1, "192.0.2.10", 443, "tcp")}, ""));
  EXPECT_EQ(Scalar(*store_, "SELECT collector_host IS NULL FROM flow_observation"), "1");
}

TEST_F(CollectTest, FailedWriteInTheMiddleLeavesNoRowOfTheSnapshot) {
  // Each trigger lets the first connection through and fails on the second, so there are rows to
  // undo. The third does it by counting: the table is empty at the first insert and holds one row
  // at the second.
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
    EXPECT_EQ(st.error().Message(), c.want);
    // Zero in each table shows that the first connection's rows were undone too, and lets the next
    // round start from an empty database.
    for (const char* table : {"application", "process", "endpoint", "flow_observation"}) {
      EXPECT_EQ(Count(table), 0) << table << " after " << c.want;
    }
    // The triggers share one name, so this one must go before the next round can create its own.
    MustExec(*store_, "DROP TRIGGER fail");
  }
  // The store is usable afterwards: the batch released its connection.
  identity::Resolver resolver = NewTestResolver();
  ASSERT_TRUE(WriteSnapshot(*store_, resolver, {Conn(1, "192.0.2.10", 443, "tcp")}, "h"));
  // Exactly one row: nothing from the three failed rounds has come back.
  EXPECT_EQ(Count("flow_observation"), 1);
}

TEST_F(CollectTest, CollectSnapshotRecordsWhatItSaw) {
  // The live connection table of this machine: whatever it holds, every connection counted
  // is one raw row, and the rollup ran.
  const auto observed = CollectSnapshot(*store_);
  ASSERT_TRUE(observed) << observed.error().Message();
  // The database is new, so its row count can be compared directly with the returned number, even
  // when that is zero.
  EXPECT_EQ(Count("flow_observation"), *observed);
  // Counts the rows above the last flow_id the rollup recorded. With 12 rows and a mark of 12 the
  // result is 0; without a mark COALESCE gives 0 and all 12 would count.
  EXPECT_EQ(Scalar(*store_,
                   "SELECT count(*) FROM flow_observation f"
                   " WHERE f.flow_id > COALESCE((SELECT CAST(value AS INTEGER) FROM meta"
                   " WHERE key = 'rollup_flow_id'), 0)"),
            "0");
}

}  // namespace
}  // namespace vantrel::cli
