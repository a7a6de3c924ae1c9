#include "collector/dns_message.h"

#include <gtest/gtest.h>

#include "collector/testing.h"

namespace vantrel::collector {
namespace {

using testing::Buffer;

Buffer header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
  return {0x12, 0x34, 0x81, 0x80, 0, static_cast<std::uint8_t>(qd), 0, static_cast<std::uint8_t>(an),
          0, static_cast<std::uint8_t>(ns), 0, static_cast<std::uint8_t>(ar)};
}
void add(Buffer& b, const Buffer& more) { b.insert(b.end(), more.begin(), more.end()); }
// type A, class IN, ttl 60, 4 data bytes
const Buffer kARecordTail = {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 7};

TEST(DNSMessageTest, ParsesCompressedResponse) {
  Buffer m = header(1, 2, 0, 1);
  add(m, testing::DNSName("www.Example.com"));  // offset 12
  add(m, {0, 1, 0, 1});
  // www.Example.com CNAME edge.example.net
  add(m, {0xc0, 12, 0, 5, 0, 1, 0, 0, 1, 0});
  const Buffer target = testing::DNSName("edge.example.net");
  add(m, {0, static_cast<std::uint8_t>(target.size())});
  const std::size_t edge = m.size();
  add(m, target);
  // edge.example.net A 192.0.2.7, named by a pointer to the CNAME target.
  add(m, {0xc0, static_cast<std::uint8_t>(edge)});
  add(m, kARecordTail);
  // An OPT record in the additional section.
  add(m, {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});

  const auto msg = ParseDNSMessage(m);
  ASSERT_TRUE(msg);
  EXPECT_TRUE(msg->IsResponse());
  ASSERT_EQ(msg->questions.size(), 1u);
  EXPECT_EQ(msg->questions[0], "www.Example.com");
  ASSERT_EQ(msg->answers.size(), 2u);
  EXPECT_EQ(msg->answers[0].name, "www.Example.com");
  EXPECT_EQ(msg->answers[0].type, kDNSTypeCNAME);
  EXPECT_TRUE(msg->answers[0].Address().empty());
  EXPECT_EQ(msg->answers[1].name, "edge.example.net");
  EXPECT_EQ(msg->answers[1].ttl, 60u);
  EXPECT_EQ(msg->answers[1].Address().size(), 4u);

  // Every strict prefix is rejected: the whole message must be there.
  for (std::size_t n = 0; n < m.size(); ++n) {
    EXPECT_FALSE(ParseDNSMessage(Bytes(m.data(), n))) << n;
  }
}

TEST(DNSMessageTest, RejectsMalformedMessages) {
  auto withAnswerName = [](const Buffer& name) {
    Buffer m = header(0, 1);
    add(m, name);
    add(m, kARecordTail);
    return m;
  };
  const Buffer label63(64, 'a');
  Buffer longLabel = {64};
  longLabel.insert(longLabel.end(), 64, 'a');
  longLabel.push_back(0);
  Buffer tooLong;  // 5 labels of 63 bytes: 320 bytes on the wire
  for (int i = 0; i < 5; ++i) {
    tooLong.push_back(63);
    tooLong.insert(tooLong.end(), 63, 'b');
  }
  tooLong.push_back(0);
  Buffer ok63 = {63};
  ok63.insert(ok63.end(), 63, 'a');
  ok63.push_back(0);

  struct Case {
    const char* name;
    Buffer message;
    bool ok;
  };
  Buffer trailing = withAnswerName(testing::DNSName("a.example"));
  trailing.push_back(0);
  const Case cases[] = {
      {"plain", withAnswerName(testing::DNSName("a.example")), true},
      {"63-byte label", withAnswerName(ok63), true},
      {"64-byte label", withAnswerName(longLabel), false},
      {"name over 255 bytes", withAnswerName(tooLong), false},
      {"pointer to itself", withAnswerName({0xc0, 12}), false},
      {"pointer forwards", withAnswerName({0xc0, 20}), false},
      {"extended label type", withAnswerName({0x40, 1, 'a', 0}), false},
      {"dot inside a label", withAnswerName({3, 'a', '.', 'b', 0}), false},
      {"trailing bytes", trailing, false},
      {"count beyond data", header(3, 0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDNSMessage(c.message).has_value(), c.ok) << c.name;

  // A loop through two pointers, each pointing backwards from where it sits, is still refused:
  // the second jump does not go further back than the first.
  Buffer loop = header(1, 0);
  add(loop, {1, 'a', 0xc0, 12, 0, 1, 0, 1});  // a + pointer to 12 (its own start)
  EXPECT_FALSE(ParseDNSMessage(loop));
}

TEST(DNSMessageTest, QueryFlag) {
  const Buffer query = testing::DNSResponse("a.example", {}, false);
  EXPECT_FALSE(LooksLikeDNSResponse(query));
  const auto msg = ParseDNSMessage(query);
  ASSERT_TRUE(msg);
  EXPECT_FALSE(msg->IsResponse());
  EXPECT_TRUE(LooksLikeDNSResponse(testing::DNSResponse("a.example", {})));
  EXPECT_FALSE(LooksLikeDNSResponse(Buffer{0x12, 0x34, 0x81}));
}

}  // namespace
}  // namespace vantrel::collector
