#include "collector/dns_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "collector/collector_testing.h"
#include "collector/dns_message.h"
#include "collector/record.h"
#include "model/model_testing.h"
#include "names/names_testing.h"

namespace vantrel::collector {

void PrintTo(const CachedName& name, std::ostream* out) {
  *out << name.host << " " << model::AttributionLabel(name.attribution);
}

namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::Buffer;

constexpr auto kTenMinutes = std::chrono::minutes(10);

model::IPAddress Ip(std::string_view text) { return *model::ParseIP(text); }

// The host a lookup by `pid` (of no known program) gives.
std::optional<std::string> HostOf(const DnsCache& cache, const model::IPAddress& address,
                                  std::int32_t pid, model::TimePoint now) {
  auto found = cache.Lookup(address, {pid}, now);
  if (!found) return std::nullopt;
  return std::move(found->host);
}

TEST(DNSCacheTest, LatestAnswerWinsPerAddressAndProcess) {
  DnsCache cache(kTenMinutes);
  cache.Put(Ip("203.0.113.7"), "first.example", {1}, At(10));
  cache.Put(Ip("203.0.113.7"), "older.example", {1}, At(5));  // captured earlier: ignored
  EXPECT_EQ(HostOf(cache, Ip("203.0.113.7"), 1, At(11)), "first.example");
  cache.Put(Ip("203.0.113.7"), "Same.Time.Example.", {1}, At(10));  // equal time replaces
  EXPECT_EQ(HostOf(cache, Ip("203.0.113.7"), 1, At(11)), "same.time.example");

  cache.Put(Ip("203.0.113.7"), "two.example", {2}, At(20));
  EXPECT_EQ(HostOf(cache, Ip("203.0.113.7"), 1, At(21)), "same.time.example");
  EXPECT_EQ(HostOf(cache, Ip("203.0.113.7"), 2, At(21)), "two.example");
  EXPECT_EQ(HostOf(cache, Ip("203.0.113.7"), 3, At(21)), "two.example");
  EXPECT_EQ(HostOf(cache, Ip("203.0.113.7"), 0, At(21)), "two.example");
  // Address texts are canonicalised on both sides.
  cache.Put(Ip("::FFFF:198.51.100.1"), "mapped.example", {0}, At(1));
  EXPECT_EQ(HostOf(cache, Ip("198.51.100.1"), 0, At(1)), "mapped.example");
  EXPECT_EQ(HostOf(cache, Ip("2001:DB8::1"), 0, At(1)), std::nullopt);
  cache.Put(Ip("2001:DB8:0::1"), "v6.example", {0}, At(1));
  EXPECT_EQ(HostOf(cache, Ip("2001:db8::1"), 0, At(1)), "v6.example");
  // Empty names are not stored.
  const std::uint64_t before = cache.Generation(Ip("192.0.2.99"));
  cache.Put(Ip("192.0.2.99"), " . ", {0}, At(1));
  EXPECT_EQ(HostOf(cache, Ip("192.0.2.99"), 0, At(1)), std::nullopt);
  // A miss is a miss until an answer for that address is stored; others leave it alone.
  EXPECT_EQ(cache.Generation(Ip("192.0.2.99")), before);
  cache.Put(Ip("192.0.2.100"), "other.example", {0}, At(2));
  EXPECT_EQ(cache.Generation(Ip("192.0.2.99")), before);
  cache.Put(Ip("192.0.2.99"), "now.example", {5}, At(2));
  EXPECT_NE(cache.Generation(Ip("192.0.2.99")), before);
}

TEST(DNSCacheTest, FreshnessAndPurge) {
  DnsCache cache(kTenMinutes);
  cache.Put(Ip("203.0.113.7"), "old-pid.example", {1}, At(0));
  cache.Put(Ip("203.0.113.7"), "any.example", {2}, At(300));
  EXPECT_EQ(HostOf(cache, Ip("203.0.113.7"), 1, At(600)), "old-pid.example");    // exactly 10 min
  EXPECT_EQ(HostOf(cache, Ip("203.0.113.7"), 1, At(600) + 1ns), "any.example");  // stale pid entry
  EXPECT_EQ(HostOf(cache, Ip("203.0.113.7"), 1, At(900) + 1ns), std::nullopt);
  EXPECT_EQ(HostOf(cache, Ip("203.0.113.7"), 1, At(-5)), "old-pid.example");  // dated after now

  // Purging drops what no lookup within the maximum age of the purge time could still see.
  const model::TimePoint purge_at = At(1500);
  std::vector<std::optional<std::string>> before;
  for (double t = 0; t <= 1600; t += 50)
    before.push_back(HostOf(cache, Ip("203.0.113.7"), 1, At(t)));
  cache.Purge(purge_at);
  EXPECT_EQ(cache.Size(), 2u);  // only the answer of 300 s survives (1500 - 2 * 600 = 300)
  std::size_t i = 0;
  for (double t = 0; t <= 1600; t += 50, ++i) {
    if (At(t) >= purge_at - kTenMinutes) {
      EXPECT_EQ(HostOf(cache, Ip("203.0.113.7"), 1, At(t)), before[i]) << t;
    }
  }
  cache.Purge(At(10000));
  EXPECT_EQ(cache.Size(), 0u);

  DnsCache forever(0s);
  forever.Put(Ip("203.0.113.7"), "a.example", {0}, At(0));
  forever.Purge(At(1e6));
  EXPECT_EQ(HostOf(forever, Ip("203.0.113.7"), 0, At(1e6)), "a.example");
}

// Lookups over many addresses, several processes and answers out of time order, purged now and
// then, give what the plain rules say: the latest answer of the asking process, else the latest
// whose receiver is not known (pid 0), else the latest of all, another application's; fresh
// within the maximum age, and nothing once purged.
TEST(DNSCacheTest, AgreesWithPlainRulesOverManyAddresses) {
  DnsCache cache(100s);
  // Times in whole milliseconds, so that the rules below compare exactly as the cache does.
  const auto ms = [](std::int64_t n) { return model::TimePoint(std::chrono::milliseconds(n)); };
  struct Answer {
    std::string host;
    std::int64_t at;
  };
  std::map<int, Answer> by_ip;
  std::map<std::pair<int, int>, Answer> by_pid;
  const auto put = [](auto& map, const auto& key, const std::string& host, std::int64_t at) {
    const auto it = map.find(key);
    if (it == map.end() || at >= it->second.at) map[key] = Answer{host, at};
  };
  const auto ip = [](int n) {
    return n < 70000 ? model::IPFromBytes(std::array<std::uint8_t, 4>{
                           10, static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)})
                     : Ip("2001:db8::" + std::to_string(n % 10000));
  };
  std::uint32_t seed = 7;
  const auto next = [&seed](std::uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % below;
  };
  std::int64_t now = 1000000;
  int checked = 0, found = 0;
  for (int step = 0; step < 60000; ++step) {
    now += 50;
    // Answers for a few hundred addresses among many more that are only asked for.
    const int n = static_cast<int>(next(400)) * 197 % 80000;
    const int pid = static_cast<int>(next(4));
    const std::uint32_t what = next(100);
    if (what < 30) {
      const std::int64_t at = now - next(50000);  // up to 50 s late
      const std::string host = "h" + std::to_string(step) + ".example";
      cache.Put(ip(n), host, {pid}, ms(at));
      put(by_ip, n, host, at);
      put(by_pid, std::make_pair(n, pid), host, at);  // pid 0: a receiver not known
    } else if (what == 99) {
      cache.Purge(ms(now));
      std::erase_if(by_ip, [&](const auto& kv) { return kv.second.at < now - 200000; });
      std::erase_if(by_pid, [&](const auto& kv) { return kv.second.at < now - 200000; });
    } else {
      const int asked = what < 60 ? n : static_cast<int>(next(80000));
      const std::int64_t at = now - next(100000);
      std::optional<CachedName> want;
      const auto fresh = [&](const Answer& a) { return at - a.at <= 100000; };
      const auto pair = [&](int of) -> const Answer* {
        const auto it = by_pid.find({asked, of});
        return pid != 0 && it != by_pid.end() && fresh(it->second) ? &it->second : nullptr;
      };
      if (const Answer* own = pair(pid)) {
        want = CachedName{own->host, model::Attribution::kDnsCorrelated};
      } else if (const Answer* unknown = pair(0)) {
        want = CachedName{unknown->host, model::Attribution::kDnsCorrelated};
      } else if (const auto any = by_ip.find(asked); any != by_ip.end() && fresh(any->second)) {
        // No answer the asker may have had: another process's, of no program known.
        want = CachedName{any->second.host, pid == 0 ? model::Attribution::kDnsCorrelated
                                                     : model::Attribution::kDnsOtherApp};
      }
      ASSERT_EQ(cache.Lookup(ip(asked), {pid}, ms(at)), want) << "step " << step;
      ++checked;
      found += want.has_value();
    }
  }
  EXPECT_GT(found, checked / 10);  // the table is no table of misses only
  EXPECT_LT(found, checked);
}

// Which name a lookup gives and whether it is the asker's own: by who received each answer.
TEST(DNSCacheTest, WhoReceivedTheAnswer) {
  struct Answer {
    LocalProcess receiver;
    const char* host;
    double at;
  };
  const LocalProcess curl{10, "curl"};
  const struct {
    const char* what;
    std::vector<Answer> answers;
    LocalProcess asker;
    std::optional<CachedName> want;
  } cases[] = {
      {"its own answer", {{curl, "own.example", 1}}, curl, CachedName{"own.example"}},
      {"another application's answer",
       {{{20, "dig"}, "telemetry.example.net", 1}},
       curl,
       CachedName{"telemetry.example.net", model::Attribution::kDnsOtherApp}},
      {"its own answer before a later one of another application",
       {{curl, "own.example", 1}, {{20, "dig"}, "dig.example", 2}},
       curl,
       CachedName{"own.example"}},
      {"another process of the same program", {{{11, "curl"}, "x.example", 1}}, curl,
       CachedName{"x.example"}},
      {"processes whose names are not known run no program known",
       {{{11, kUnknownProcessName}, "x.example", 1}},
       {10, kUnknownProcessName},
       CachedName{"x.example", model::Attribution::kDnsOtherApp}},
      {"an answer whose receiver is not known", {{{0, ""}, "x.example", 1}}, curl,
       CachedName{"x.example"}},
      {"macOS's resolver received it for someone", {{{30, "mDNSResponder"}, "x.example", 1}},
       {40, "Safari"}, CachedName{"x.example"}},
      {"systemd-resolved received it for someone", {{{30, "systemd-resolve"}, "x.example", 1}},
       curl, CachedName{"x.example"}},
      {"an answer that may have been its own before a later one of another application",
       {{{0, ""}, "maybe.example", 1}, {{20, "dig"}, "dig.example", 2}},
       curl,
       CachedName{"maybe.example"}},
      {"a flow whose owner is not known", {{{20, "dig"}, "x.example", 1}}, {0, ""},
       CachedName{"x.example"}},
      {"its own answer gone stale",
       {{curl, "own.example", -550}, {{20, "dig"}, "dig.example", 50}},
       curl,
       CachedName{"dig.example", model::Attribution::kDnsOtherApp}},
      {"no answer", {}, curl, std::nullopt},
  };
  for (const auto& c : cases) {
    DnsCache cache(kTenMinutes);
    for (const Answer& a : c.answers) cache.Put(Ip("198.51.100.2"), a.host, a.receiver, At(a.at));
    EXPECT_EQ(cache.Lookup(Ip("198.51.100.2"), c.asker, At(100)), c.want) << c.what;
  }
  EXPECT_FALSE(AnswersForOthers("dig"));
  EXPECT_FALSE(AnswersForOthers(""));
}

class CollectingSink final : public Sink {
 public:
  void OnDNS(const model::DNSAnswer& a) override { answers.push_back(a); }
  void OnFlow(const model::Flow&) override {}
  std::vector<model::DNSAnswer> answers;
};

TransportLayer UdpFrom53(const Buffer& payload) {
  return {
      .kind = Transport::kUDP, .source_port = 53, .destination_port = 40000, .payload = payload};
}

TEST(HandleDNSTest, AnswersGoUnderTheQuestionName) {
  DnsCache cache(kTenMinutes);
  CollectingSink sink;
  const Buffer response = testing::DNSResponse(
      "WWW.Example.com",
      {{.type = 5, .data = testing::DNSName("edge.example.net")},
       {.name = "edge.example.net", .ttl = 30, .data = testing::Addr("192.0.2.7")},
       {.name = "edge.example.net", .type = 28, .data = testing::Addr("2001:db8::7")},
       {.name = "edge.example.net", .type = 28, .data = {1, 2, 3}}});
  EXPECT_EQ(HandleDns(UdpFrom53(response), {77}, At(1), cache, sink), 2);
  ASSERT_EQ(sink.answers.size(), 2u);
  EXPECT_EQ(sink.answers[0].host, "WWW.Example.com");
  EXPECT_EQ(sink.answers[0].ip, model::testing::Ip("192.0.2.7"));
  EXPECT_EQ(sink.answers[0].ttl, 30u);
  EXPECT_EQ(sink.answers[0].pid, 77);
  EXPECT_EQ(sink.answers[1].ip, model::testing::Ip("2001:db8::7"));
  EXPECT_EQ(HostOf(cache, Ip("2001:db8::7"), 77, At(2)), "www.example.com");

  // Without a question, each address goes under its record's own name.
  const Buffer bare =
      testing::DNSResponse("", {{.name = "solo.example", .data = testing::Addr("192.0.2.8")}});
  EXPECT_EQ(HandleDns(UdpFrom53(bare), {0}, At(1), cache, sink), 1);
  EXPECT_EQ(HostOf(cache, Ip("192.0.2.8"), 0, At(2)), "solo.example");

  // A query is ignored, and so is a malformed response.
  const Buffer query = testing::DNSResponse("q.example", {}, false);
  EXPECT_EQ(HandleDns(UdpFrom53(query), {0}, At(1), cache, sink), 0);
  Buffer broken = response;
  broken.pop_back();
  EXPECT_EQ(HandleDns(UdpFrom53(broken), {0}, At(1), cache, sink), 0);
  EXPECT_EQ(sink.answers.size(), 3u);
}

// An HTTPS answer names its owner's addresses in its hints and publishes the ECH
// configurations by their public name; a cut configuration list teaches nothing.
TEST(HandleDNSTest, ServiceBindingAnswers) {
  DnsCache cache(kTenMinutes);
  CollectingSink sink;
  const Buffer list = names::testing::EchConfigList(
      {names::testing::EchConfig(7, {{1, 1}, {1, 3}}, "Public.Example")});
  const Buffer https = testing::ServiceBindingData(
      1, "", {{4, testing::Addr("192.0.2.20")}, {5, list}, {6, testing::Addr("2001:db8::20")}});
  const Buffer response = testing::DNSResponse(
      "_8443._https.Real.Example", {{.name = "", .type = kDNSTypeHTTPS, .ttl = 60, .data = https},
                                    {.name = "real.example", .data = testing::Addr("192.0.2.21")}});
  EXPECT_EQ(HandleDns(UdpFrom53(response), {5}, At(1), cache, sink), 3);
  ASSERT_EQ(sink.answers.size(), 3u);
  EXPECT_EQ(sink.answers[0].host, "Real.Example");
  EXPECT_EQ(sink.answers[0].ttl, 60u);
  EXPECT_EQ(HostOf(cache, Ip("2001:db8::20"), 5, At(2)), "real.example");
  // The A answer keeps the question as it was asked.
  EXPECT_EQ(sink.answers[2].host, "_8443._https.Real.Example");

  const auto knows = [&](std::string_view name, std::uint8_t id, std::uint16_t aead, double at) {
    return cache.KnowsEchOffer(name, {id, {1, aead}}, At(at));
  };
  EXPECT_TRUE(knows("public.example", 7, 1, 2));
  EXPECT_TRUE(knows("public.example", 7, 3, 2));
  EXPECT_FALSE(knows("public.example", 8, 1, 2));        // another config id: GREASE
  EXPECT_FALSE(knows("public.example", 7, 2, 2));        // a suite not published
  EXPECT_FALSE(knows("real.example", 7, 1, 2));          // not a public name
  EXPECT_FALSE(knows("public.example", 7, 1, 1 + 601));  // stale
  cache.Purge(At(1 + 1201));
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_FALSE(knows("public.example", 7, 1, 2));

  Buffer cut = list;
  cut.pop_back();
  const Buffer damaged =
      testing::DNSResponse("b.example", {{.name = "",
                                          .type = kDNSTypeHTTPS,
                                          .data = testing::ServiceBindingData(1, "", {{5, cut}})}});
  EXPECT_EQ(HandleDns(UdpFrom53(damaged), {0}, At(3), cache, sink), 0);
  EXPECT_FALSE(knows("public.example", 7, 1, 3));
}

// The offers kept per public name are bounded; the latest stay.
TEST(DNSCacheTest, EchOffersPerNameAreBounded) {
  DnsCache cache(kTenMinutes);
  for (int id = 0; id < 40; ++id) {
    names::EchConfig config{static_cast<std::uint8_t>(id), {{1, 1}}, "p.example"};
    cache.PutEchConfig(config, At(id));
  }
  EXPECT_FALSE(cache.KnowsEchOffer("p.example", {0, {1, 1}}, At(40)));
  EXPECT_FALSE(cache.KnowsEchOffer("p.example", {23, {1, 1}}, At(40)));
  EXPECT_TRUE(cache.KnowsEchOffer("p.example", {24, {1, 1}}, At(40)));
  EXPECT_TRUE(cache.KnowsEchOffer("p.example", {39, {1, 1}}, At(40)));
}

}  // namespace
}  // namespace vantrel::collector
