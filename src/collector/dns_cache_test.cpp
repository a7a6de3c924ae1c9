#include "collector/dns_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collector/testing.h"

namespace vantrel::collector {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::Buffer;

constexpr auto kTenMinutes = std::chrono::minutes(10);

model::IPAddress ip(std::string_view text) { return *model::ParseIP(text); }

TEST(DNSCacheTest, LatestAnswerWinsPerAddressAndProcess) {
  dnsCache cache(kTenMinutes);
  cache.Put(ip("203.0.113.7"), "first.example", 1, At(10));
  cache.Put(ip("203.0.113.7"), "older.example", 1, At(5));  // captured earlier: ignored
  EXPECT_EQ(cache.Lookup(ip("203.0.113.7"), 1, At(11)), "first.example");
  cache.Put(ip("203.0.113.7"), "Same.Time.Example.", 1, At(10));  // equal time replaces
  EXPECT_EQ(cache.Lookup(ip("203.0.113.7"), 1, At(11)), "same.time.example");

  cache.Put(ip("203.0.113.7"), "two.example", 2, At(20));
  EXPECT_EQ(cache.Lookup(ip("203.0.113.7"), 1, At(21)), "same.time.example");
  EXPECT_EQ(cache.Lookup(ip("203.0.113.7"), 2, At(21)), "two.example");
  EXPECT_EQ(cache.Lookup(ip("203.0.113.7"), 3, At(21)), "two.example");
  EXPECT_EQ(cache.Lookup(ip("203.0.113.7"), 0, At(21)), "two.example");
  // Address texts are canonicalised on both sides.
  cache.Put(ip("::FFFF:198.51.100.1"), "mapped.example", 0, At(1));
  EXPECT_EQ(cache.Lookup(ip("198.51.100.1"), 0, At(1)), "mapped.example");
  EXPECT_EQ(cache.Lookup(ip("2001:DB8::1"), 0, At(1)), std::nullopt);
  cache.Put(ip("2001:DB8:0::1"), "v6.example", 0, At(1));
  EXPECT_EQ(cache.Lookup(ip("2001:db8::1"), 0, At(1)), "v6.example");
  // Empty names are not stored.
  cache.Put(ip("192.0.2.99"), " . ", 0, At(1));
  EXPECT_EQ(cache.Lookup(ip("192.0.2.99"), 0, At(1)), std::nullopt);
}

TEST(DNSCacheTest, FreshnessAndPurge) {
  dnsCache cache(kTenMinutes);
  cache.Put(ip("203.0.113.7"), "old-pid.example", 1, At(0));
  cache.Put(ip("203.0.113.7"), "any.example", 2, At(300));
  EXPECT_EQ(cache.Lookup(ip("203.0.113.7"), 1, At(600)), "old-pid.example");  // exactly 10 min
  EXPECT_EQ(cache.Lookup(ip("203.0.113.7"), 1, At(600) + 1ns), "any.example");  // stale pid entry
  EXPECT_EQ(cache.Lookup(ip("203.0.113.7"), 1, At(900) + 1ns), std::nullopt);
  EXPECT_EQ(cache.Lookup(ip("203.0.113.7"), 1, At(-5)), "old-pid.example");  // dated after now

  // Purging drops what no lookup within the maximum age of the purge time could still see.
  const model::TimePoint purgeAt = At(1500);
  std::vector<std::optional<std::string>> before;
  for (double t = 0; t <= 1600; t += 50) before.push_back(cache.Lookup(ip("203.0.113.7"), 1, At(t)));
  cache.Purge(purgeAt);
  EXPECT_EQ(cache.Size(), 2u);  // only the answer of 300 s survives (1500 - 2 * 600 = 300)
  std::size_t i = 0;
  for (double t = 0; t <= 1600; t += 50, ++i) {
    if (At(t) >= purgeAt - kTenMinutes) {
      EXPECT_EQ(cache.Lookup(ip("203.0.113.7"), 1, At(t)), before[i]) << t;
    }
  }
  cache.Purge(At(10000));
  EXPECT_EQ(cache.Size(), 0u);

  dnsCache forever(0s);
  forever.Put(ip("203.0.113.7"), "a.example", 0, At(0));
  forever.Purge(At(1e6));
  EXPECT_EQ(forever.Lookup(ip("203.0.113.7"), 0, At(1e6)), "a.example");
}

class CollectingSink final : public Sink {
 public:
  void OnDNS(const model::DNSAnswer& a) override { answers.push_back(a); }
  void OnFlow(const model::Flow&) override {}
  std::vector<model::DNSAnswer> answers;
};

TransportLayer udpFrom53(const Buffer& payload) {
  return {.kind = Transport::kUDP, .sourcePort = 53, .destinationPort = 40000, .payload = payload};
}

TEST(HandleDNSTest, AnswersGoUnderTheQuestionName) {
  dnsCache cache(kTenMinutes);
  CollectingSink sink;
  const Buffer response = testing::DNSResponse(
      "WWW.Example.com", {{.type = 5, .data = testing::DNSName("edge.example.net")},
                          {.name = "edge.example.net", .ttl = 30, .data = testing::Addr("192.0.2.7")},
                          {.name = "edge.example.net", .type = 28, .data = testing::Addr("2001:db8::7")},
                          {.name = "edge.example.net", .type = 28, .data = {1, 2, 3}}});
  EXPECT_EQ(handleDNS(udpFrom53(response), 77, At(1), cache, sink), 2);
  ASSERT_EQ(sink.answers.size(), 2u);
  EXPECT_EQ(sink.answers[0].Host, "WWW.Example.com");
  EXPECT_EQ(sink.answers[0].IP, "192.0.2.7");
  EXPECT_EQ(sink.answers[0].TTL, 30u);
  EXPECT_EQ(sink.answers[0].PID, 77);
  EXPECT_EQ(sink.answers[1].IP, "2001:db8::7");
  EXPECT_EQ(cache.Lookup(ip("2001:db8::7"), 77, At(2)), "www.example.com");

  // Without a question, each address goes under its record's own name.
  const Buffer bare = testing::DNSResponse("", {{.name = "solo.example", .data = testing::Addr("192.0.2.8")}});
  EXPECT_EQ(handleDNS(udpFrom53(bare), 0, At(1), cache, sink), 1);
  EXPECT_EQ(cache.Lookup(ip("192.0.2.8"), 0, At(2)), "solo.example");

  // A query is ignored, and so is a malformed response.
  const Buffer query = testing::DNSResponse("q.example", {}, false);
  EXPECT_EQ(handleDNS(udpFrom53(query), 0, At(1), cache, sink), 0);
  Buffer broken = response;
  broken.pop_back();
  EXPECT_EQ(handleDNS(udpFrom53(broken), 0, At(1), cache, sink), 0);
  EXPECT_EQ(sink.answers.size(), 3u);
}

}  // namespace
}  // namespace vantrel::collector
