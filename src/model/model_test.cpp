/*
 * Checks the model's text rules with tables of inputs and expected results, and through them the
 * address parser and formatter underneath. Many rows come in pairs on either side of a limit, so
 * that a mask, range or length that is off by one fails a row. Failure messages carry the input or
 * the rank, which tells the rows of a table apart.
 */
#include "model/model.h"

#include <gtest/gtest.h>

namespace vantrel::model {
namespace {

TEST(NormalizeIPTest, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::FFFF:10.0.0.1", "10.0.0.1"},
      {" 10.0.0.1 ", "10.0.0.1"},        // does not parse: trimmed
      {"FE80::1%EN0", "fe80::1%en0"},    // zone: does not parse, lower-cased
      {"192.168.001.1", "192.168.001.1"},  // leading zero: no address
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},        // longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::1.2.3.4", "::102:304"},
      {"0:0:0:0:0:ffff:192.0.2.1", "192.0.2.1"},
      {"[::1]", "[::1]"},
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"Host.Example", "host.example"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeIP(c.in), c.want) << c.in;
}

TEST(NormalizeIPTest, RejectsMalformedAddresses) {
  // None of these parse, so they only come back trimmed and lower-cased.
  for (const char* in : {"1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.-1", "1:2:3:4:5:6:7:8:9",
                         "1::2::3", ":1::", "1:", "12345::", "1:2:3:4:5:6:7:8::",
                         "::1.2.3", "1:2:3:4:5:6:1.2.3.4:1", "g::"}) {
    // The parser's refusal is seen from outside: not routable here, and version 4 on the next line
    // even for texts with colons.
    EXPECT_FALSE(IsRoutableRemote(in)) << in;
    EXPECT_EQ(IPVersion(in), 4) << in;
  }
}

// Only one final dot is removed, so "a.." keeps one and "." becomes empty.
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
  ASSERT_EQ(longest.size(), kMaxDomainLength);
  // The input has 256 characters, but the spaces and the final dot are gone before the length is
  // compared with 253.
  EXPECT_EQ(NormalizeFQDN(" " + longest + ". "), longest);
  // One character over the limit empties the name; it is not cut to fit.
  EXPECT_EQ(NormalizeFQDN("b" + longest), "");
  EXPECT_EQ(NormalizeFQDN(std::string(300, 'x')), "");
}

// Colons alone do not make version 6: the mapped address counts as 4, and so does the one with a
// zone, which does not parse.
TEST(IPVersionTest, Table) {
  const struct {
    const char* in;
    int want;
  } cases[] = {
      {"word", 4}, {"::ffff:1.2.3.4", 4}, {"::1", 6}, {"fe80::1%en0", 4},
      {"10.0.0.1", 4}, {"2001:db8::1", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(IPVersion(c.in), c.want) << c.in;
}

TEST(IsRoutableRemoteTest, Table) {
  const struct {
    const char* in;
    bool want;
  } cases[] = {
      {"", false}, {"*", false}, {"127.0.0.1", false}, {"127.255.0.9", false},
      {"::", false}, {"0.0.0.0", false}, {"169.254.1.1", false}, {"fe80::1", false},
      {"febf::1", false}, {"224.0.0.251", false}, {"ff02::fb", false}, {"ff12::1", false},
      {"::1", false}, {"::ffff:127.0.0.1", false},
      {"192.168.1.5", true}, {"10.0.0.1", true}, {"239.255.255.250", true},
      {"2001:db8::1", true}, {"100.64.0.1", true}, {"fc00::1", true}, {"ff05::1", true},
      {"255.255.255.255", true}, {"224.0.1.1", true}, {"fec0::1", true}, {"::2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRoutableRemote(c.in), c.want) << c.in;
}

// The numbers are spelled out because the database keeps them: renumbering the enumeration would
// change the meaning of stored rows.
TEST(AttributionTest, RanksAndLabels) {
  const struct {
    Attribution attribution;
    int rank;
    const char* label;
  } cases[] = {
      {Attribution::kDirectSni, 5, "direct_sni"},
      {Attribution::kDirectHttpHost, 4, "direct_http_host"},
      {Attribution::kDnsCorrelated, 3, "dns_correlated"},
      {Attribution::kReverseDns, 2, "reverse_dns"},
      {Attribution::kNone, 1, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AttributionRank(c.attribution), c.rank) << c.label;
    EXPECT_EQ(AttributionLabel(c.attribution), c.label) << c.rank;
    EXPECT_EQ(AttributionFromRank(c.rank), c.attribution) << c.rank;
  }
  // Ranks no attribution has, as a file written by another program may hold, read as none.
  for (const std::int64_t rank : std::initializer_list<std::int64_t>{0, -1, 6, 7, 1LL << 40}) {
    EXPECT_EQ(AttributionFromRank(rank), Attribution::kNone) << rank;
  }
}

// The protocol matters for port 443 alone, and there only the exact text "udp" gives "quic".
// Unlisted ports, 0 and 8443 among them, give an empty label.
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
  for (const auto& c : cases) EXPECT_EQ(GuessL7(c.port, c.proto), c.want) << c.port << c.proto;
}

}  // namespace
}  // namespace vantrel::model
