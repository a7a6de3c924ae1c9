/*
 * Checks address parsing and printing, name normalising, attribution ranks and port labels against
 * tables of inputs and wanted results. The loops stream the input into the expectation, so a
 * failure names its row. Ranks and transport names are checked in both directions, since stored
 * values must read back as what was written.
 */
#include "model/model.h"

#include <gtest/gtest.h>

namespace vantrel::model {
namespace {

// The text of an address is its RFC 5952 form (IPv4 and IPv4-mapped in dotted decimal); what
// is not exactly an address does not parse.
TEST(IPTextTest, CanonicalFormsAndRefusals) {
  const struct {
    const char* in;
    const char* want;  // nullptr: no address
  } cases[] = {
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::FFFF:10.0.0.1", "10.0.0.1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::1.2.3.4", "::102:304"},
      {"0:0:0:0:0:ffff:192.0.2.1", "192.0.2.1"},
      {" 10.0.0.1 ", nullptr},
      {"FE80::1%EN0", nullptr},
      {"192.168.001.1", nullptr},
      {"[::1]", nullptr},
      {"1.2.3.4:80", nullptr},
      {"Host.Example", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = ParseIP(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      // ASSERT ends the test here, because the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(got->ToString(), c.want) << c.in;
    }
  }
  // Too few or too many parts, an octet above 255 or negative, two "::", a lone colon at either
  // end, five hex digits, a dotted part that is short or not last. "1:2:3:4:5:6:7:8::" fails
  // because eight groups leave nothing for "::" to stand for.
  for (const char* in : {"1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.-1", "1:2:3:4:5:6:7:8:9",
                         "1::2::3", ":1::", "1:", "12345::", "1:2:3:4:5:6:7:8::",
                         "::1.2.3", "1:2:3:4:5:6:1.2.3.4:1", "g::"}) {
    EXPECT_FALSE(ParseIP(in).has_value()) << in;
  }
  for (const auto& [in, family] :
       {std::pair{"::ffff:1.2.3.4", IPFamily::kIPv4}, std::pair{"::1", IPFamily::kIPv6},
        std::pair{"10.0.0.1", IPFamily::kIPv4}, std::pair{"2001:db8::1", IPFamily::kIPv6}}) {
    EXPECT_EQ(ParseIP(in)->Family(), family) << in;
  }
}

TEST(NormalizeFQDNTest, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Example.COM.  ", "example.com"},
      {"a..", "a."},
      {".", ""},
      {"", ""},
      {"api.sample.org", "api.sample.org"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeFQDN(c.in), c.want) << c.in;

  // The length limit counts the name as it comes out: trimmed, without its final dot.
  const std::string longest = std::string(249, 'a') + ".com";
  // 249 letters and the four characters of ".com" make 253, the limit itself.
  ASSERT_EQ(longest.size(), kMaxDomainLength);
  // 256 characters go in; two spaces and the dot come off before the length is judged.
  EXPECT_EQ(NormalizeFQDN(" " + longest + ". "), longest);
  // At 254 characters the name is emptied, not cut short.
  EXPECT_EQ(NormalizeFQDN("b" + longest), "");
  EXPECT_EQ(NormalizeFQDN(std::string(300, 'x')), "");
}

TEST(IsRoutableRemoteTest, Table) {
  const struct {
    const char* in;
    bool want;
  } cases[] = {
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"::", false},
      {"0.0.0.0", false},
      {"169.254.1.1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"224.0.0.251", false},
      {"ff02::fb", false},
      {"ff12::1", false},
      {"::1", false},
      {"::ffff:127.0.0.1", false},
      {"192.168.1.5", true},
      {"10.0.0.1", true},
      {"239.255.255.250", true},
      {"2001:db8::1", true},
      {"100.64.0.1", true},
      {"fc00::1", true},
      {"ff05::1", true},
      {"255.255.255.255", true},
      {"224.0.1.1", true},
      {"fec0::1", true},
      {"::2", true},
  };
  // Each text must parse, since the result is dereferenced directly.
  for (const auto& c : cases) EXPECT_EQ(IsRoutableRemote(*ParseIP(c.in)), c.want) << c.in;
}

TEST(AttributionTest, RanksAndLabels) {
  const struct {
    Attribution attribution;
    int rank;
    const char* label;
  } cases[] = {
      {Attribution::kDnsQuery, 6, "dns_query"},
      {Attribution::kDirectSni, 5, "direct_sni"},
      {Attribution::kDirectHttpHost, 4, "direct_http_host"},
      {Attribution::kDnsCorrelated, 3, "dns_correlated"},
      {Attribution::kReverseDns, 2, "reverse_dns"},
      {Attribution::kNone, 1, "none"},
      {Attribution::kDnsOtherApp, 0, "dns_other_app"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AttributionRank(c.attribution), c.rank) << c.label;
    EXPECT_EQ(AttributionLabel(c.attribution), c.label) << c.rank;
    EXPECT_EQ(AttributionFromRank(c.rank), c.attribution) << c.rank;
  }
  // Ranks no attribution has, as a file written by another program may hold, read as none.
  for (const std::int64_t rank : std::initializer_list<std::int64_t>{-1, 7, 255, 1LL << 40}) {
    EXPECT_EQ(AttributionFromRank(rank), Attribution::kNone) << rank;
  }
}

TEST(AttributionTest, OutranksGoesFromNoNameToTheMostDirect) {
  const Attribution order[] = {Attribution::kNone,          Attribution::kDnsQuery,
                               Attribution::kDnsOtherApp,   Attribution::kReverseDns,
                               Attribution::kDnsCorrelated, Attribution::kDirectHttpHost,
                               Attribution::kDirectSni};
  // All 49 pairs are compared, and the diagonal wants false: equal attributions do not outrank
  // each other. The order departs from the ranks for kNone, rank 1 but below kDnsOtherApp's 0, and
  // for kDnsQuery, rank 6 but second from the bottom.
  for (std::size_t i = 0; i < std::size(order); ++i) {
    for (std::size_t j = 0; j < std::size(order); ++j) {
      EXPECT_EQ(Outranks(order[i], order[j]), i > j)
          << AttributionLabel(order[i]) << " " << AttributionLabel(order[j]);
    }
  }
}

TEST(AttributionTest, DnsPorts) {
  for (const std::uint16_t port : {53, 853}) EXPECT_TRUE(IsDnsPort(port)) << port;
  for (const std::uint16_t port : {0, 52, 54, 443, 5353, 8853}) EXPECT_FALSE(IsDnsPort(port)) << port;
}

TEST(GuessL7Test, Table) {
  const struct {
    std::uint16_t port;
    const char* proto;
    const char* want;
  } cases[] = {
      {443, "udp", "quic"}, {443, "tcp", "https"}, {443, "other", "https"}, {443, "UDP", "https"},
      {8443, "tcp", ""}, {53, "tcp", "dns"}, {53, "udp", "dns"}, {123, "tcp", "ntp"},
      {22, "tcp", "ssh"}, {80, "tcp", "http"}, {8080, "tcp", "http"}, {465, "tcp", "smtps"},
      {587, "tcp", "smtps"}, {853, "tcp", "dot"}, {993, "tcp", "imaps"}, {3478, "udp", "stun"},
      {5349, "tcp", "stun"}, {0, "tcp", ""},
  };
  for (const auto& c : cases) {
    // TransportFromName is case-sensitive: "UDP" becomes kOther, so port 443 gives https and not
    // quic.
    EXPECT_EQ(GuessL7(c.port, TransportFromName(c.proto)), c.want) << c.port << c.proto;
  }
  // The stored names and back.
  for (const Transport t : {Transport::kTCP, Transport::kUDP, Transport::kOther}) {
    EXPECT_EQ(TransportFromName(TransportName(t)), t) << TransportName(t);
  }
  EXPECT_EQ(FlowDirectionName(FlowDirection::kOutbound), "outbound");
  EXPECT_EQ(FlowDirectionName(FlowDirection::kInbound), "inbound");
}

}  // namespace
}  // namespace vantrel::model
