#include "collector/flowtable.h"

#include <gtest/gtest.h>

#include "collector/collector_testing.h"
#include "model/ip.h"

namespace vantrel::collector {
namespace {

using namespace std::chrono_literals;
using testing::At;

FlowKey Key(std::int32_t pid, std::string_view ip, std::uint16_t port,
            Transport proto = Transport::kTCP) {
  return {pid, *model::ParseIP(ip), port, proto};
}

std::vector<model::Flow> Flush(FlowTable& t, model::TimePoint now, std::chrono::nanoseconds idle,
                               bool all) {
  std::vector<model::Flow> out;
  t.Flush(now, idle, all, [&](const FlowEntry& e) { out.push_back(ToFlow(e)); });
  return out;
}

TEST(FlowTableTest, SumsPacketsAndKeepsBestDomain) {
  FlowTable t;
  const FlowKey k = Key(7, "203.0.113.1", 443);
  t.Observe(k, "", At(5), 100, false, "cached.example", 3);
  t.Observe(k, "Editor", At(3), 50, false, "sni.example", 5);  // earlier time, better name
  t.Observe(k, "Other", At(4), 10, true, "later.example", 5);  // same rank: first stays
  t.Observe(Key(7, "203.0.113.1", 443, Transport::kUDP), "Editor", At(4), 1, false, "", 0);
  t.Observe(Key(8, "203.0.113.1", 443), "Editor", At(4), 1, false, "", 0);
  EXPECT_EQ(t.size(), 3u);

  const auto flows = Flush(t, At(6), 15s, true);
  ASSERT_EQ(flows.size(), 3u);
  const model::Flow* f = nullptr;
  for (const auto& x : flows) {
    if (x.pid == 7 && x.proto == "tcp") f = &x;
  }
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->process_name, "Editor");
  EXPECT_EQ(f->remote_ip, "203.0.113.1");
  EXPECT_EQ(model::GuessL7(f->remote_port, f->proto), "https");
  EXPECT_EQ(f->domain, "sni.example");
  EXPECT_EQ(model::AttributionLabel(f->attribution), "direct_sni");
  EXPECT_EQ(f->bytes_out, 150);
  EXPECT_EQ(f->bytes_in, 10);
  EXPECT_EQ(f->direction, "outbound");
  EXPECT_EQ(f->observed_at, At(5));
  EXPECT_EQ(t.size(), 0u);
}

TEST(FlowTableTest, IdleLimitAndNoDomain) {
  FlowTable t;
  t.Observe(Key(1, "2001:db8::1", 8443), "a", At(0), 1, true, "", 0);
  EXPECT_TRUE(Flush(t, At(14.9), 15s, false).empty());
  const auto flows = Flush(t, At(15), 15s, false);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].remote_ip, "2001:db8::1");
  EXPECT_EQ(flows[0].domain, "");
  EXPECT_EQ(model::AttributionLabel(flows[0].attribution), "none");
  EXPECT_EQ(model::GuessL7(flows[0].remote_port, flows[0].proto), "");
  EXPECT_EQ(flows[0].direction, "inbound");
  // A later packet starts a new entry from zero.
  t.Observe(Key(1, "2001:db8::1", 8443), "a", At(16), 2, false, "", 0);
  EXPECT_EQ(Flush(t, At(16), 15s, true)[0].bytes_out, 2);
}

TEST(FlowTableTest, ActiveTimeoutEmitsAndContinues) {
  FlowTable t(60s);
  const FlowKey k = Key(1, "203.0.113.1", 443);
  t.Observe(k, "a", At(0), 10, false, "sni.example", 5);
  t.Observe(k, "a", At(59), 10, false, "", 0);
  EXPECT_TRUE(Flush(t, At(59.5), 15s, false).empty());
  t.Observe(k, "a", At(60), 10, false, "", 0);
  auto flows = Flush(t, At(60), 15s, false);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].bytes_out, 30);
  // The continuation keeps name and domain and counts from zero.
  t.Observe(k, "", At(61), 5, false, "", 0);
  flows = Flush(t, At(62), 15s, true);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].bytes_out, 5);
  EXPECT_EQ(flows[0].process_name, "a");
  EXPECT_EQ(model::AttributionLabel(flows[0].attribution), "direct_sni");

  // A continuation that sees no further packet leaves without a second, empty flow.
  t.Observe(k, "a", At(100), 1, false, "", 0);
  t.Observe(k, "a", At(170), 1, false, "", 0);
  EXPECT_EQ(Flush(t, At(170), 15s, false).size(), 1u);
  EXPECT_TRUE(Flush(t, At(200), 15s, false).empty());
  EXPECT_EQ(t.size(), 0u);
}

}  // namespace
}  // namespace vantrel::collector
