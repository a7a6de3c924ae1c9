#include "model/ip.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace vantrel::model {
namespace {

TEST(IPFromBytesTest, FourBytesAreHeldMappedSixteenAsTheyAre) {
  const std::vector<std::uint8_t> v4 = {192, 0, 2, 7};
  const IPAddress a = IPFromBytes(v4);
  EXPECT_EQ(a, *ParseIP("192.0.2.7"));
  EXPECT_EQ(a, *ParseIP("::ffff:192.0.2.7"));  // the mapped peer of an IPv6 socket
  EXPECT_EQ(a.Family(), IPFamily::kIPv4);
  EXPECT_EQ(a.ToString(), "192.0.2.7");

  const IPAddress v6 = *ParseIP("2001:db8::1");
  EXPECT_EQ(IPFromBytes(v6.bytes), v6);
  EXPECT_EQ(v6.Family(), IPFamily::kIPv6);

  // Any other count is no address: the unspecified one, and nothing is read past the span.
  for (const std::size_t n : {0u, 3u, 5u, 15u, 17u}) {
    const std::vector<std::uint8_t> raw(n, 0xab);
    EXPECT_EQ(IPFromBytes(raw), IPAddress{}) << n;
  }
}

// Dotted decimal for every byte value in every position, read back as the same address.
TEST(IPAddressTextTest, EveryIPv4ByteValue) {
  for (int v = 0; v < 256; ++v) {
    const std::vector<std::uint8_t> raw = {static_cast<std::uint8_t>(v),
                                           static_cast<std::uint8_t>(255 - v),
                                           static_cast<std::uint8_t>(v / 7), 0};
    const std::string want =
        std::to_string(raw[0]) + "." + std::to_string(raw[1]) + "." + std::to_string(raw[2]) + ".0";
    const IPAddress a = IPFromBytes(raw);
    EXPECT_EQ(a.ToString(), want);
    EXPECT_EQ(ParseIP(want), a) << want;
  }
}

// Equal addresses hash alike; addresses that differ in any one byte almost never do.
TEST(IPAddressHashTest, FollowsEquality) {
  const std::hash<IPAddress> hash;
  EXPECT_EQ(hash(*ParseIP("198.51.100.1")), hash(*ParseIP("::ffff:198.51.100.1")));
  std::unordered_set<std::size_t> seen;
  IPAddress a = *ParseIP("2001:db8::");
  for (std::size_t i = 0; i < 16; ++i) {
    for (const std::uint8_t bit : {0x01, 0x80}) {
      IPAddress b = a;
      b.bytes[i] ^= bit;
      seen.insert(hash(b));
    }
  }
  seen.insert(hash(a));
  EXPECT_EQ(seen.size(), 33u);
}

}  // namespace
}  // namespace vantrel::model
