/*
 * Checks how a packet yields a name: DomainFor reads the payload and then the DNS cache,
 * ResolveEch swaps a public name for the hidden one, and QueryOf reads the question sent to a DNS
 * server. Each test builds its packets in memory and runs a table of cases, naming the case when
 * an expectation fails. The first two fill a DnsCache at At(0) and ask it at a later time, so the
 * answers depend on the process that asks and on the age of what was stored, as well as on the
 * address.
 */
#include "collector/evidence.h"

#include <gtest/gtest.h>

#include "collector/collector_testing.h"
#include "model/ip.h"
#include "names/names_testing.h"

namespace vantrel::collector {
namespace {

using model::Attribution;
using testing::At;
using testing::Buffer;

TEST(DomainForTest, ServerNamesThenCache) {
  const model::IPAddress addr = *model::ParseIP("203.0.113.7");
  DnsCache cache(std::chrono::minutes(10));
  cache.Put(addr, "cached.example", {0}, At(0));
  const auto ext = names::testing::ServerNameExtension({{0, "sni.example"}});
  const Buffer hello = names::testing::Record(22, names::testing::ClientHello(Bytes(ext)));
  // The sample Initial carries the name example.com, which the "quic on 443" case expects; sent to
  // port 8443 the same bytes must give the cached name instead.
  const Buffer quic = names::testing::RFC9001ClientInitial();
  // A payload without a readable server name. The space before the word matters: a hex escape
  // takes in every hex digit that follows, so the "e" would otherwise become part of it.
  const Buffer junk = testing::Text("\x17\x03\x03 encrypted");

  struct Case {
    const char* name;
    TransportLayer t;
    // The rank the flow already holds. With kDnsCorrelated the cached answer could only tie, so
    // junk gives nothing, while a ClientHello still wins with kDirectSni; with kDnsOtherApp the
    // cached answer is an improvement and is returned.
    Attribution have;
    bool server_names;
    std::string domain;
    Attribution rank;
  };
  const Case cases[] = {
      {"hello on 8443",
       {.kind = Transport::kTCP, .source_port = 1, .destination_port = 8443, .payload = hello},
       Attribution::kNone,
       true,
       "sni.example",
       Attribution::kDirectSni},
      {"encrypted data",
       {.kind = Transport::kTCP, .source_port = 1, .destination_port = 443, .payload = junk},
       Attribution::kNone,
       true,
       "cached.example",
       Attribution::kDnsCorrelated},
      {"empty payload",
       {.kind = Transport::kTCP, .source_port = 1, .destination_port = 443, .payload = Bytes()},
       Attribution::kNone,
       true,
       "cached.example",
       Attribution::kDnsCorrelated},
      {"quic on 443",
       {.kind = Transport::kUDP, .source_port = 1, .destination_port = 443, .payload = quic},
       Attribution::kNone,
       true,
       "example.com",
       Attribution::kDirectSni},
      {"quic elsewhere",
       {.kind = Transport::kUDP, .source_port = 1, .destination_port = 8443, .payload = quic},
       Attribution::kNone,
       true,
       "cached.example",
       Attribution::kDnsCorrelated},
      {"udp junk on 443",
       {.kind = Transport::kUDP, .source_port = 1, .destination_port = 443, .payload = junk},
       Attribution::kNone,
       true,
       "cached.example",
       Attribution::kDnsCorrelated},
      {"already rank 3",
       {.kind = Transport::kTCP, .source_port = 1, .destination_port = 443, .payload = junk},
       Attribution::kDnsCorrelated,
       true,
       "",
       Attribution::kNone},
      {"already rank 3, hello",
       {.kind = Transport::kTCP, .source_port = 1, .destination_port = 443, .payload = hello},
       Attribution::kDnsCorrelated,
       true,
       "sni.example",
       Attribution::kDirectSni},
      {"already rank 5",
       {.kind = Transport::kTCP, .source_port = 1, .destination_port = 443, .payload = hello},
       Attribution::kDirectSni,
       true,
       "",
       Attribution::kNone},
      {"already another application's name",
       {.kind = Transport::kTCP, .source_port = 1, .destination_port = 443, .payload = junk},
       Attribution::kDnsOtherApp,
       true,
       "cached.example",
       Attribution::kDnsCorrelated},
      {"arriving hello",
       {.kind = Transport::kTCP, .source_port = 1, .destination_port = 443, .payload = hello},
       Attribution::kNone,
       false,
       "cached.example",
       Attribution::kDnsCorrelated},
  };
  for (const Case& c : cases) {
    const Evidence e = DomainFor(c.t, addr, {1}, At(1), cache, c.have, c.server_names);
    EXPECT_EQ(e.domain, c.domain) << c.name;
    EXPECT_EQ(e.rank, c.rank) << c.name;
  }
  // Neither source has a name here: the payload is junk and nothing was cached for this address.
  const model::IPAddress unknown = *model::ParseIP("198.51.100.1");
  EXPECT_EQ(
      DomainFor(
          {.kind = Transport::kTCP, .source_port = 1, .destination_port = 443, .payload = junk},
          unknown, {1}, At(1), cache)
          .rank,
      Attribution::kNone);
}

// Only a ClientHello to a public name that offers a published configuration is real ECH; a
// GREASE offer, of the same form, leaves the evidence as it was.
TEST(ResolveEchTest, RealOffersOnly) {
  const model::IPAddress answered = *model::ParseIP("192.0.2.50");
  // Has no cached answer, so a real offer sent here must keep the public name and still be marked
  // as ECH.
  const model::IPAddress unanswered = *model::ParseIP("192.0.2.51");
  DnsCache cache(std::chrono::minutes(10));
  cache.Put(answered, "real.example", {9}, At(0));
  cache.PutEchConfig({7, {{1, 1}}, "public.example"}, At(0));
  const names::EchOffer published{7, {1, 1}};
  // Differs from the published offer in its first value alone, so the cases that use it show that
  // a matching second part is not enough.
  const names::EchOffer grease{0xb3, {1, 1}};
  struct Case {
    const char* name;
    std::string domain;
    std::optional<names::EchOffer> offer;
    model::IPAddress address;
    std::string want;  // "domain attribution ech"
  };
  // The third case carries the published offer, but beside a server name that is not the
  // configuration's public name: both the name and the offer have to match before the evidence
  // changes.
  const std::vector<Case> cases = {
      {"real, DNS answered", "public.example", published, answered,
       "real.example dns_correlated ech"},
      {"real, no answer", "public.example", published, unanswered, "public.example direct_sni ech"},
      {"GREASE beside the real name", "real.example", published, answered,
       "real.example direct_sni -"},
      {"GREASE to the public name", "public.example", grease, answered,
       "public.example direct_sni -"},
      {"no offer", "public.example", std::nullopt, answered, "public.example direct_sni -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Evidence e(c.domain, Attribution::kDirectSni);
    e.ech_offer = c.offer;
    // Asks as process 9, the one the answer was stored for, which is why the first case expects
    // dns_correlated.
    const Evidence got = ResolveEch(e, c.address, {9}, At(1), cache);
    // Joins name, rank label and flag into one string, so that a single comparison covers all
    // three, as in "real.example dns_correlated ech".
    EXPECT_EQ(got.domain + " " + std::string(model::AttributionLabel(got.rank)) +
                  (got.ech ? " ech" : " -"),
              c.want);
  }
  // Learned too long ago, a configuration no longer counts.
  Evidence e("public.example", Attribution::kDirectSni);
  e.ech_offer = published;
  // The cache was made with ten minutes, 600 seconds, and the configuration was stored at At(0),
  // so At(601) is just past its life.
  EXPECT_FALSE(ResolveEch(e, answered, {9}, At(601), cache).ech);
  // The hidden name another application looked up is marked so.
  EXPECT_EQ(ResolveEch(e, answered, {8, "other"}, At(1), cache).rank, Attribution::kDnsOtherApp);
}

// A packet to a DNS server names its flow by its first question; nothing else does.
TEST(QueryOfTest, FirstQuestionOfAQuery) {
  // The mixed case is deliberate: the expected name is telemetry.example.net, so the evidence must
  // hold the canonical form.
  const Buffer query = testing::DNSResponse("Telemetry.Example.NET", {}, false);
  Buffer two{0x12, 0x34, 0x01, 0x00, 0, 2, 0, 0, 0, 0, 0, 0};  // a query of two questions
  // Each question is the encoded name followed by a two-byte type and a two-byte class. The number
  // of names must agree with the count in the header above.
  for (const char* name : {"first.example", "second.example"}) {
    const Buffer wire = testing::DNSName(name);
    two.insert(two.end(), wire.begin(), wire.end());
    two.insert(two.end(), {0, 1, 0, 1});
  }
  const Buffer response =
      testing::DNSResponse("web.example", {{.data = testing::Addr("192.0.2.7")}});
  const Buffer none = testing::DNSResponse("", {}, false);
  // Puts the length DNS uses over TCP in front of a message, high byte first: 300 bytes give 1 and
  // 44, since 300 = 1 * 256 + 44.
  const auto prefixed = [](const Buffer& message) {
    Buffer out{static_cast<std::uint8_t>(message.size() >> 8),
               static_cast<std::uint8_t>(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    return out;
  };
  const Buffer over_tcp = prefixed(query);
  // Drops the last byte but keeps the prefix, which now promises one byte more than the segment
  // holds.
  Buffer cut_tcp = over_tcp;
  cut_tcp.pop_back();
  Buffer cut = query;
  cut.pop_back();
  const struct {
    const char* what;
    Transport kind;
    std::uint16_t port;
    Buffer payload;
    std::string want;  // "" for no evidence
  } cases[] = {
      {"a query over UDP", Transport::kUDP, 53, query, "telemetry.example.net"},
      {"several questions: the first", Transport::kUDP, 53, two, "first.example"},
      {"a query over TCP, length first", Transport::kTCP, 53, over_tcp, "telemetry.example.net"},
      {"a TCP segment with part of the query", Transport::kTCP, 53, cut_tcp, ""},
      {"a query over TCP without its length", Transport::kTCP, 53, query, ""},
      {"a response", Transport::kUDP, 53, response, ""},
      {"a malformed query", Transport::kUDP, 53, cut, ""},
      {"a query without a question", Transport::kUDP, 53, none, ""},
      {"a query to another port", Transport::kUDP, 5353, query, ""},
      {"DNS over TLS is encrypted", Transport::kTCP, 853, over_tcp, ""},
  };
  for (const auto& c : cases) {
    const Evidence e = QueryOf(
        {.kind = c.kind, .source_port = 40000, .destination_port = c.port, .payload = c.payload});
    EXPECT_EQ(e.domain, c.want) << c.what;
    // The expected rank follows from the expected name, so a rank left behind without a name fails
    // too.
    EXPECT_EQ(e.rank, c.want.empty() ? Attribution::kNone : Attribution::kDnsQuery) << c.what;
  }
}

}  // namespace
}  // namespace vantrel::collector
