#include "collector/flowtable.h"

#include <gtest/gtest.h>

#include "collector/testing.h"
#include "model/ip.h"

namespace vantrel::collector {
namespace {

using namespace std::chrono_literals;
using testing::At;

flowKey key(std::int32_t pid, std::string_view ip, std::uint16_t port, Transport proto = Transport::kTCP) {
  return {pid, *model::ParseIP(ip), port, proto};
}

std::vector<model::Flow> flush(flowTable& t, model::TimePoint now, std::chrono::nanoseconds idle, bool all) {
  std::vector<model::Flow> out;
  t.flush(now, idle, all, [&](const flowEntry& e) { out.push_back(toFlow(e)); });
  return out;
}

TEST(FlowTableTest, SumsPacketsAndKeepsBestDomain) {
  flowTable t;
  const flowKey k = key(7, "203.0.113.1", 443);
  t.observe(k, "", At(5), 100, false, "cached.example", 3);
  t.observe(k, "Editor", At(3), 50, false, "sni.example", 5);  // earlier time, better name
  t.observe(k, "Other", At(4), 10, true, "later.example", 5);  // same rank: first stays
  t.observe(key(7, "203.0.113.1", 443, Transport::kUDP), "Editor", At(4), 1, false, "", 0);
  t.observe(key(8, "203.0.113.1", 443), "Editor", At(4), 1, false, "", 0);
  EXPECT_EQ(t.size(), 3u);

  const auto flows = flush(t, At(6), 15s, true);
  ASSERT_EQ(flows.size(), 3u);
  const model::Flow* f = nullptr;
  for (const auto& x : flows) {
    if (x.PID == 7 && x.Proto == "tcp") f = &x;
  }
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->ProcessName, "Editor");
  EXPECT_EQ(f->RemoteIP, "203.0.113.1");
  EXPECT_EQ(model::GuessL7(f->RemotePort, f->Proto), "https");
  EXPECT_EQ(f->Domain, "sni.example");
  EXPECT_EQ(model::AttributionLabel(f->Attribution), "direct_sni");
  EXPECT_EQ(f->BytesOut, 150);
  EXPECT_EQ(f->BytesIn, 10);
  EXPECT_EQ(f->Direction, "outbound");
  EXPECT_EQ(f->ObservedAt, At(5));
  EXPECT_EQ(t.size(), 0u);
}

TEST(FlowTableTest, IdleLimitAndNoDomain) {
  flowTable t;
  t.observe(key(1, "2001:db8::1", 8443), "a", At(0), 1, true, "", 0);
  EXPECT_TRUE(flush(t, At(14.9), 15s, false).empty());
  const auto flows = flush(t, At(15), 15s, false);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].RemoteIP, "2001:db8::1");
  EXPECT_EQ(flows[0].Domain, "");
  EXPECT_EQ(model::AttributionLabel(flows[0].Attribution), "none");
  EXPECT_EQ(model::GuessL7(flows[0].RemotePort, flows[0].Proto), "");
  EXPECT_EQ(flows[0].Direction, "inbound");
  // A later packet starts a new entry from zero.
  t.observe(key(1, "2001:db8::1", 8443), "a", At(16), 2, false, "", 0);
  EXPECT_EQ(flush(t, At(16), 15s, true)[0].BytesOut, 2);
}

TEST(FlowTableTest, ActiveTimeoutEmitsAndContinues) {
  flowTable t(60s);
  const flowKey k = key(1, "203.0.113.1", 443);
  t.observe(k, "a", At(0), 10, false, "sni.example", 5);
  t.observe(k, "a", At(59), 10, false, "", 0);
  EXPECT_TRUE(flush(t, At(59.5), 15s, false).empty());
  t.observe(k, "a", At(60), 10, false, "", 0);
  auto flows = flush(t, At(60), 15s, false);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].BytesOut, 30);
  // The continuation keeps name and domain and counts from zero.
  t.observe(k, "", At(61), 5, false, "", 0);
  flows = flush(t, At(62), 15s, true);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].BytesOut, 5);
  EXPECT_EQ(flows[0].ProcessName, "a");
  EXPECT_EQ(model::AttributionLabel(flows[0].Attribution), "direct_sni");

  // A continuation that sees no further packet leaves without a second, empty flow.
  t.observe(k, "a", At(100), 1, false, "", 0);
  t.observe(k, "a", At(170), 1, false, "", 0);
  EXPECT_EQ(flush(t, At(170), 15s, false).size(), 1u);
  EXPECT_TRUE(flush(t, At(200), 15s, false).empty());
  EXPECT_EQ(t.size(), 0u);
}

}  // namespace
}  // namespace vantrel::collector
