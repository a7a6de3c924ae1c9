#include "collector/flowtable.h"

#include <gtest/gtest.h>

#include <map>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "collector/collector_testing.h"
#include "model/ip.h"
#include "model/model_testing.h"

namespace vantrel::collector {
namespace {

using namespace std::chrono_literals;
using model::Attribution;
using testing::At;

FlowKey Key(std::int32_t pid, std::string_view ip, std::uint16_t port,
            Transport proto = Transport::kTCP) {
  return {pid, *model::ParseIP(ip), port, proto};
}

std::vector<model::Flow> Flush(FlowTable& t, model::TimePoint now, std::chrono::nanoseconds idle,
                               bool all) {
  std::vector<model::Flow> out;
  t.Flush(now, idle, all, [&](const model::Flow& f) { out.push_back(f); });
  return out;
}

TEST(FlowTableTest, SumsPacketsAndKeepsBestDomain) {
  FlowTable t;
  const FlowKey k = Key(7, "203.0.113.1", 443);
  t.Observe(k, "", At(5), 100, false, "cached.example", Attribution::kDnsCorrelated);
  t.Observe(k, "Editor", At(3), 50, false, "sni.example",
            Attribution::kDirectSni);  // earlier time, better name
  t.Observe(k, "Other", At(4), 10, true, "later.example",
            Attribution::kDirectSni);  // same rank: first stays
  t.Observe(Key(7, "203.0.113.1", 443, Transport::kUDP), "Editor", At(4), 1, false, "",
            Attribution::kNone);
  t.Observe(Key(8, "203.0.113.1", 443), "Editor", At(4), 1, false, "", Attribution::kNone);
  EXPECT_EQ(t.size(), 3u);

  const auto flows = Flush(t, At(6), 15s, true);
  ASSERT_EQ(flows.size(), 3u);
  const model::Flow* f = nullptr;
  for (const auto& x : flows) {
    if (x.pid == 7 && x.proto == model::Transport::kTCP) f = &x;
  }
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->process_name, "Editor");
  EXPECT_EQ(f->remote_ip, model::testing::Ip("203.0.113.1"));
  EXPECT_EQ(model::GuessL7(f->remote_port, f->proto), "https");
  EXPECT_EQ(f->domain, "sni.example");
  EXPECT_EQ(model::AttributionLabel(f->attribution), "direct_sni");
  EXPECT_EQ(f->bytes_out, 150);
  EXPECT_EQ(f->bytes_in, 10);
  EXPECT_EQ(f->direction, model::FlowDirection::kOutbound);
  EXPECT_EQ(f->observed_at, At(5));
  EXPECT_EQ(t.size(), 0u);
}

TEST(FlowTableTest, IdleLimitAndNoDomain) {
  FlowTable t;
  t.Observe(Key(1, "2001:db8::1", 8443), "a", At(0), 1, true, "", Attribution::kNone);
  EXPECT_TRUE(Flush(t, At(14.9), 15s, false).empty());
  const auto flows = Flush(t, At(15), 15s, false);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].remote_ip, model::testing::Ip("2001:db8::1"));
  EXPECT_EQ(flows[0].domain, "");
  EXPECT_EQ(model::AttributionLabel(flows[0].attribution), "none");
  EXPECT_EQ(model::GuessL7(flows[0].remote_port, flows[0].proto), "");
  EXPECT_EQ(flows[0].direction, model::FlowDirection::kInbound);
  // A later packet starts a new entry from zero.
  t.Observe(Key(1, "2001:db8::1", 8443), "a", At(16), 2, false, "", Attribution::kNone);
  EXPECT_EQ(Flush(t, At(16), 15s, true)[0].bytes_out, 2);
}

// A file merged from several captures may give a packet older than those before it: the idle
// limit still counts from each entry's own latest packet.
TEST(FlowTableTest, IdleLimitWithPacketsOutOfTimeOrder) {
  FlowTable t;
  t.Observe(Key(1, "203.0.113.1", 443), "a", At(100), 1, false, "", Attribution::kNone);
  EXPECT_TRUE(Flush(t, At(110), 15s, false).empty());
  t.Observe(Key(2, "203.0.113.2", 443), "b", At(50), 2, false, "", Attribution::kNone);
  auto flows = Flush(t, At(66), 15s, false);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].remote_ip, model::testing::Ip("203.0.113.2"));
  EXPECT_TRUE(Flush(t, At(114.9), 15s, false).empty());
  // A shorter idle limit on a later call applies at once.
  flows = Flush(t, At(105), 5s, false);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].remote_ip, model::testing::Ip("203.0.113.1"));
  EXPECT_EQ(t.size(), 0u);
}

TEST(FlowTableTest, ActiveTimeoutEmitsAndContinues) {
  FlowTable t(60s);
  const FlowKey k = Key(1, "203.0.113.1", 443);
  t.Observe(k, "a", At(0), 10, false, "sni.example", Attribution::kDirectSni);
  t.Observe(k, "a", At(59), 10, false, "", Attribution::kNone);
  EXPECT_TRUE(Flush(t, At(59.5), 15s, false).empty());
  t.Observe(k, "a", At(60), 10, false, "", Attribution::kNone);
  auto flows = Flush(t, At(60), 15s, false);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].bytes_out, 30);
  // The continuation keeps name and domain and counts from zero.
  t.Observe(k, "", At(61), 5, false, "", Attribution::kNone);
  flows = Flush(t, At(62), 15s, true);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].bytes_out, 5);
  EXPECT_EQ(flows[0].process_name, "a");
  EXPECT_EQ(model::AttributionLabel(flows[0].attribution), "direct_sni");

  // A continuation that sees no further packet leaves without a second, empty flow.
  t.Observe(k, "a", At(100), 1, false, "", Attribution::kNone);
  t.Observe(k, "a", At(170), 1, false, "", Attribution::kNone);
  EXPECT_EQ(Flush(t, At(170), 15s, false).size(), 1u);
  EXPECT_TRUE(Flush(t, At(200), 15s, false).empty());
  EXPECT_EQ(t.size(), 0u);
}

// The packets of one connection, for the tests of names per connection.
struct Conn {
  FlowTable& t;
  FlowKey key;
  LocalEnd local;
  FlowEntry& Send(double at, std::int64_t bytes, ConnectionNote note = {}) {
    return t.Observe(t.Find(key), key, local,
                     FlowPacket{"Browser", At(at), bytes, false, {}, Attribution::kNone}, note);
  }
  FlowEntry& Receive(double at, std::int64_t bytes, std::string_view dns = {}) {
    return t.Observe(t.Find(key), key, local,
                     FlowPacket{"", At(at), bytes, true, dns,
                                dns.empty() ? Attribution::kNone : Attribution::kDnsCorrelated},
                     {});
  }
};

ConnectionNote Named(std::string_view name, Attribution rank = Attribution::kDirectSni) {
  return {false, true, name, rank};
}
constexpr ConnectionNote kSyn{true, false, {}, Attribution::kNone};

// domain -> (attribution, bytes out, bytes in)
std::map<std::string, std::tuple<std::string, std::int64_t, std::int64_t>> ByDomain(
    const std::vector<model::Flow>& flows) {
  std::map<std::string, std::tuple<std::string, std::int64_t, std::int64_t>> out;
  for (const model::Flow& f : flows) {
    EXPECT_EQ(out.count(f.domain), 0u) << f.domain;
    out[f.domain] = {std::string(model::AttributionLabel(f.attribution)), f.bytes_out, f.bytes_in};
  }
  return out;
}

// Four connections of one flow, from local ports 50001 to 50004.
struct FourConnections {
  explicit FourConnections(std::chrono::nanoseconds active = kActiveTimeout) : t(active) {}
  FlowTable t;
  const FlowKey k = Key(7, "203.0.113.1", 443);
  const model::IPAddress me = *model::ParseIP("192.0.2.10");
  Conn a{t, k, {me, 50001}};
  Conn b{t, k, {me, 50002}};
  Conn c{t, k, {me, 50003}};
  Conn d{t, k, {me, 50004}};
};

TEST(FlowTableTest, EachConnectionNameIsItsOwnFlow) {
  FourConnections four;
  auto& [t, k, me, a, b, c, d] = four;
  // a: handshake before its name, which takes them over.
  a.Send(0, 60, kSyn);
  a.Receive(0.01, 60, "cdn.example");
  a.Send(0.02, 500, Named("www.example"));
  a.Receive(0.03, 4000);
  // b and d give other names on the same address and port; d repeats a's, in another connection.
  b.Send(0.2, 60, kSyn);
  b.Send(0.205, 60, kSyn);  // sent again: still the same connection
  b.Send(0.21, 300, Named("static.example", Attribution::kDirectHttpHost));
  b.Receive(0.22, 2000);
  d.Send(0.5, 70, Named("www.example"));
  // c never names itself: it counts to the address, named by the DNS answer.
  c.Send(0.3, 60, kSyn);
  c.Send(0.31, 100, {false, true, {}, Attribution::kNone});
  c.Receive(0.32, 900);
  // A later name on a named connection changes nothing.
  a.Send(0.6, 10, Named("other.example"));

  using R = std::tuple<std::string, std::int64_t, std::int64_t>;
  const std::map<std::string, R> want = {
      {"www.example", R{"direct_sni", 60 + 500 + 70 + 10, 60 + 4000}},
      {"static.example", R{"direct_http_host", 420, 2000}},
      {"cdn.example", R{"dns_correlated", 160, 900}},
  };
  EXPECT_EQ(ByDomain(Flush(t, At(1), 15s, true)), want);
}

TEST(FlowTableTest, ConnectionsReopenAndActiveTimeout) {
  FlowTable t(60s);
  const FlowKey k = Key(7, "203.0.113.1", 443);
  Conn a{t, k, {*model::ParseIP("192.0.2.10"), 50001}};
  a.Send(0, 10, kSyn);
  a.Send(1, 20, Named("first.example"));
  // The same local port opens a new connection: its name is its own.
  a.Send(5, 30, kSyn);
  a.Receive(6, 40);
  // The active time-out emits the address's share before the name comes; the name then takes
  // over only what is left, never the same bytes twice.
  a.Send(60, 1);
  auto flows = Flush(t, At(60), 15s, false);
  using R = std::tuple<std::string, std::int64_t, std::int64_t>;
  EXPECT_EQ(ByDomain(flows), (std::map<std::string, R>{{"first.example", R{"direct_sni", 30, 0}},
                                                       {"", R{"none", 31, 40}}}));
  a.Send(61, 200, Named("second.example"));
  a.Receive(62, 300);
  flows = Flush(t, At(63), 15s, true);
  EXPECT_EQ(ByDomain(flows),
            (std::map<std::string, R>{{"second.example", R{"direct_sni", 200, 300}}}));
}

// Each part of a flow (one emission) counts the connections that began in it once, under the
// name they end up with, and starts at its own first packet: a connection that goes on past
// an active time-out counts in the later part with no connection, and what the address keeps
// after a connection leaves for its name starts where the address's own packets do.
TEST(FlowTableTest, FlowPartsCountConnectionsOnceFromTheirFirstPacket) {
  FourConnections four(60s);
  auto& [t, k, me, a, b, c, d] = four;
  // domain -> (connections, first packet, last packet, bytes out)
  using R = std::tuple<std::int64_t, model::TimePoint, model::TimePoint, std::int64_t>;
  const auto parts = [](const std::vector<model::Flow>& flows) {
    std::map<std::string, R> out;
    for (const model::Flow& f : flows) {
      EXPECT_EQ(out.count(f.domain), 0u) << f.domain;
      out[f.domain] = {f.connections, f.first_at, f.observed_at, f.bytes_out};
    }
    return out;
  };
  a.Send(0, 10, kSyn);
  b.Send(1, 10, kSyn);
  a.Send(2, 100, Named("a.example"));  // a leaves the address with its SYN
  c.Send(3, 5, Named("a.example"));    // named by its first packet
  b.Send(50, 1);
  a.Send(55, 1);
  EXPECT_EQ(parts(Flush(t, At(60), 15s, false)),
            (std::map<std::string, R>{{"a.example", R{2, At(0), At(55), 116}},
                                      {"", R{1, At(1), At(50), 11}}}));
  b.Send(61, 7);        // goes on: no new connection in this part
  d.Send(62, 3, kSyn);  // new in this part
  b.Send(63, 20, Named("b.example"));
  a.Send(64, 10, kSyn);  // the same local end opens a new connection after talking
  EXPECT_EQ(parts(Flush(t, At(65), 15s, true)),
            (std::map<std::string, R>{{"b.example", R{0, At(61), At(63), 27}},
                                      {"", R{2, At(62), At(64), 13}}}));
}

TEST(FlowTableTest, NamesAndConnectionsStayBounded) {
  FlowTable t;
  const FlowKey k = Key(7, "203.0.113.1", 443);
  const model::IPAddress me = *model::ParseIP("192.0.2.10");
  const std::size_t n = std::max(kMaxFlowNames, kMaxFlowConnections) + 10;
  for (std::size_t i = 0; i < n; ++i) {
    Conn c{t, k, {me, static_cast<std::uint16_t>(40000 + i)}};
    c.Send(static_cast<double>(i), 1, Named("n" + std::to_string(i) + ".example"));
  }
  FlowEntry* e = t.Find(k);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Names().size(), kMaxFlowNames);
  EXPECT_EQ(e->ConnectionCount(), kMaxFlowConnections);
  // The connection quiet the longest gave way; the newest are still told apart.
  EXPECT_EQ(e->FindConnection({me, 40000}), nullptr);
  ASSERT_NE(e->FindConnection({me, static_cast<std::uint16_t>(40000 + n - 1)}), nullptr);
  const auto flows = Flush(t, At(n), 15s, true);
  std::int64_t total = 0;
  for (const auto& f : flows) total += f.bytes_out;
  EXPECT_EQ(total, static_cast<std::int64_t>(n));  // every packet counted once
  EXPECT_EQ(flows.size(), kMaxFlowNames + 1);      // the names that fit, and the address
}

// Entries come and go in rounds while thousands stay: every entry still open is found with its
// own counts, every one that went was emitted once, whatever order the index stored them in.
// A sink that fails while everything is emitted (out of memory) leaves an empty table that
// works on: no entry is kept half given up, and none is given up twice.
TEST(FlowTableTest, FailedFinalEmitLeavesAnEmptyTable) {
  FlowTable t;
  for (int n = 0; n < 1000; ++n) {  // entries in several of the pool's blocks
    t.Observe(Key(1, "198.51.100.7", static_cast<std::uint16_t>(n)), "p", At(1), 10, false, "",
              Attribution::kNone);
  }
  int emitted = 0;
  EXPECT_THROW(t.Flush(At(2), 15s, true,
                       [&](const model::Flow&) {
                         if (++emitted == 300) throw std::bad_alloc();
                       }),
               std::bad_alloc);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.Find(Key(1, "198.51.100.7", 5)), nullptr);
  t.Observe(Key(1, "198.51.100.7", 5), "p", At(3), 7, false, "", Attribution::kNone);
  const auto flows = Flush(t, At(4), 15s, true);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].bytes_out, 7);
}

TEST(FlowTableTest, ManyEntriesComeAndGo) {
  FlowTable t(0s);  // no active time-out: only the quiet ones go
  std::map<int, std::int64_t> open;  // key number -> bytes so far
  const auto key = [](int n) {
    return Key(n % 7, "198.51.100." + std::to_string(n % 251), static_cast<std::uint16_t>(n));
  };
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 8) % 6000);
  };
  for (int round = 0; round < 6; ++round) {
    std::map<int, double> last;  // key number -> time of its latest packet in this round
    for (int i = 0; i < 4000; ++i) {
      const int n = next();
      const double at = round * 100 + i * 0.01;
      t.Observe(key(n), "p", At(at), n + 1, false, "", Attribution::kNone);
      open[n] += n + 1;
      last[n] = at;
    }
    // Everything quiet for the last 20 seconds of the round goes.
    const double now = round * 100 + 40;
    std::map<int, std::int64_t> emitted;
    t.Flush(At(now), 20s, false, [&](const model::Flow& f) {
      const int n = f.remote_port;
      EXPECT_EQ(emitted.count(n), 0u) << n;
      emitted[n] = f.bytes_out;
    });
    for (auto it = open.begin(); it != open.end();) {
      const auto seen = last.find(it->first);
      const bool gone = seen == last.end() || now - seen->second >= 20;
      FlowEntry* e = t.Find(key(it->first));
      if (gone) {
        EXPECT_EQ(e, nullptr) << it->first;
        EXPECT_EQ(emitted[it->first], it->second) << it->first;
        it = open.erase(it);
      } else {
        ASSERT_NE(e, nullptr) << it->first;
        EXPECT_EQ(e->address.bytes_out, it->second) << it->first;
        ++it;
      }
    }
    EXPECT_EQ(t.size(), open.size());
  }
}

}  // namespace
}  // namespace vantrel::collector
