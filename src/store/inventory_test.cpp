#include "store/inventory.h"

#include <gtest/gtest.h>

#include "store/store_testing.h"

namespace vantrel::store {
namespace {

using testing::MustExec;
using testing::TempDir;

// Whole records as one line each, so a test compares the complete result at once.
std::vector<std::string> Lines(const std::vector<AppRow>& apps) {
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

class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = Store::Open(tmp_ / "q.db").value(); }
  TempDir tmp_;
  std::unique_ptr<Store> store_;
};

TEST_F(InventoryTest, EmptyDatabase) {
  EXPECT_EQ(ReadInventory(*store_).value().size(), 0u);
  const store::Counts c = ReadCounts(*store_).value();
  EXPECT_EQ(
      std::vector<std::int64_t>({c.apps, c.processes, c.endpoints, c.domains, c.flows, c.usage}),
      std::vector<std::int64_t>(6, 0));
}

TEST_F(InventoryTest, OrderAndValues) {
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
             (1, 3, 2, 2, 'tcp', 0, 'f5', 'l5', 6, 0, 0, 'x'),
             (1, 3, 2, 3, 'tcp', 7, 'f6', 'l6', 7, 0, 0, 'x'),
             (1, 3, 2, 4, 'tcp', 4294967301, 'f7', 'l7', 8, 0, 0, 'x'),
             (1, 3, 2, 65979, 'tcp', 1, 'f8', 'l8', 9, 0, 0, 'x');
  )sql");
  EXPECT_EQ(Lines(ReadInventory(*store_).value()),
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
  const store::Counts c = ReadCounts(*store_).value();
  EXPECT_EQ(
      std::vector<std::int64_t>({c.apps, c.processes, c.endpoints, c.domains, c.flows, c.usage}),
      std::vector<std::int64_t>({3, 5, 2, 3, 0, 9}));
}

TEST_F(InventoryTest, FailuresAreReturnedUnchanged) {
  MustExec(*store_,
           "INSERT INTO application (identity_key, name, platform, first_seen, last_seen) "
           "VALUES ('k', 'A', 'macos', 't', 't'); DROP TABLE app_endpoint_usage;");
  const auto report = ReadInventory(*store_);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().Message(), "no such table: app_endpoint_usage");
  const auto counts = ReadCounts(*store_);
  ASSERT_FALSE(counts.has_value());
  EXPECT_EQ(counts.error().Message(), "no such table: app_endpoint_usage");
  // The store is still usable afterwards: no read transaction was left open.
  EXPECT_EQ(testing::Scalar(*store_, "SELECT COUNT(*) FROM application"), "1");
  MustExec(*store_, "BEGIN IMMEDIATE; COMMIT;");
}

}  // namespace
}  // namespace vantrel::store
