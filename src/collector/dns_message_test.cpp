/*
 * Builds DNS messages and service binding data byte by byte and checks what the parser returns or
 * refuses. Messages made with Header put their first name at offset 12, so compression pointers
 * can be written as plain numbers. The binding tests pass record data alone, with no message
 * around it, and compare one line of text per case. In both halves a valid input is also cut at
 * each shorter length, to show that a partial input is not taken for a whole one.
 */
#include "collector/dns_message.h"

#include <gtest/gtest.h>

#include "collector/collector_testing.h"
#include "model/ip.h"

namespace vantrel::collector {
namespace {

using testing::Buffer;

// The id is fixed at 0x1234 and the flags at 0x8180, whose top bit marks a response. Each count
// goes into the low byte of its 16-bit field, so a count above 255 would be cut. Nothing ties the
// counts to what a test appends, which lets a test claim more records than it holds.
Buffer Header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
  return {0x12, 0x34, 0x81, 0x80, 0, static_cast<std::uint8_t>(qd), 0, static_cast<std::uint8_t>(an),
          0, static_cast<std::uint8_t>(ns), 0, static_cast<std::uint8_t>(ar)};
}
// The appended buffer must not be b itself, since insert may move the bytes it is reading from.
void Add(Buffer& b, const Buffer& more) { b.insert(b.end(), more.begin(), more.end()); }
// type A, class IN, ttl 60, 4 data bytes
const Buffer kARecordTail = {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 7};

// The two pointers lead to a question name and into the data of an earlier record. The letter case
// of the question must survive the jump.
TEST(DNSMessageTest, ParsesCompressedResponse) {
  Buffer m = Header(1, 2, 0, 1);
  Add(m, testing::DNSName("www.Example.com"));  // offset 12
  Add(m, {0, 1, 0, 1});
  // www.Example.com CNAME edge.example.net
  Add(m, {0xc0, 12, 0, 5, 0, 1, 0, 0, 1, 0});
  const Buffer target = testing::DNSName("edge.example.net");
  Add(m, {0, static_cast<std::uint8_t>(target.size())});
  // Taken before the target is appended, so it is the target's offset: 12 header bytes, 17 of
  // question name, 4 of type and class and 12 of record fields give 45. It must stay below 256 to
  // fit the pointer's low byte.
  const std::size_t edge = m.size();
  Add(m, target);
  // edge.example.net A 192.0.2.7, named by a pointer to the CNAME target.
  Add(m, {0xc0, static_cast<std::uint8_t>(edge)});
  Add(m, kARecordTail);
  // An OPT record in the additional section.
  Add(m, {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});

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
  // There is no question, so the answer name under test starts at offset 12: a pointer written as
  // 0xc0, 12 points at itself and 0xc0, 20 points ahead.
  auto with_answer_name = [](const Buffer& name) {
    Buffer m = Header(0, 1);
    Add(m, name);
    Add(m, kARecordTail);
    return m;
  };
  const Buffer label63(64, 'a');
  // 64 is 0x40, so the top bits of the length byte are 01 and ReadName refuses it as an extended
  // label type, before adding up any length.
  Buffer long_label = {64};
  long_label.insert(long_label.end(), 64, 'a');
  long_label.push_back(0);
  Buffer too_long;  // 5 labels of 63 bytes: 320 bytes on the wire
  // Each label adds 64 to the wire length, so the fourth brings it to 256 and the name is refused
  // there.
  for (int i = 0; i < 5; ++i) {
    too_long.push_back(63);
    too_long.insert(too_long.end(), 63, 'b');
  }
  too_long.push_back(0);
  Buffer ok63 = {63};
  ok63.insert(ok63.end(), 63, 'a');
  ok63.push_back(0);

  struct Case {
    const char* name;
    Buffer message;
    bool ok;
  };
  Buffer trailing = with_answer_name(testing::DNSName("a.example"));
  trailing.push_back(0);
  // A bad name fails the whole message, since no partial result is given. The trailing case reads
  // its record fully and fails at the final AtEnd check; the count case finds no byte for the
  // first of its three questions.
  const Case cases[] = {
      {"plain", with_answer_name(testing::DNSName("a.example")), true},
      {"63-byte label", with_answer_name(ok63), true},
      {"64-byte label", with_answer_name(long_label), false},
      {"name over 255 bytes", with_answer_name(too_long), false},
      {"pointer to itself", with_answer_name({0xc0, 12}), false},
      {"pointer forwards", with_answer_name({0xc0, 20}), false},
      {"extended label type", with_answer_name({0x40, 1, 'a', 0}), false},
      {"dot inside a label", with_answer_name({3, 'a', '.', 'b', 0}), false},
      {"trailing bytes", trailing, false},
      {"count beyond data", Header(3, 0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDNSMessage(c.message).has_value(), c.ok) << c.name;

  // A loop through two pointers, each pointing backwards from where it sits, is still refused:
  // the second jump does not go further back than the first.
  Buffer loop = Header(1, 0);
  // The label starts at 12 and the pointer sits at 14. Its target 12 lies before the pointer but
  // not before the current run of labels, so the test against segment_start refuses it.
  Add(loop, {1, 'a', 0xc0, 12, 0, 1, 0, 1});  // a + pointer to 12 (its own start)
  EXPECT_FALSE(ParseDNSMessage(loop));
}

// ParseDNSMessage accepts queries too, so a caller that wants responses must ask IsResponse. The
// 3-byte buffer is shorter than a header and is refused before its flags are read.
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

namespace vantrel::collector {
namespace {

// A binding as "priority target addresses ech-bytes", for comparing.
std::string Describe(const std::optional<ServiceBinding>& b) {
  if (!b) return "malformed";
  // The brackets keep an empty target, the root, visible as [].
  std::string out = std::to_string(b->priority) + " [" + b->target + "]";
  for (const Bytes a : b->addresses) out += " " + model::IPFromBytes(a).ToString();
  return out + " ech:" + std::to_string(b->ech.size());
}

TEST(ServiceBindingTest, Records) {
  using testing::Addr;
  using testing::Concat;
  using testing::ServiceBindingData;
  const Buffer alpn = {2, 'h', '2'};
  const Buffer ech(40, 0xaa);
  const Buffer v4 = Concat({Addr("192.0.2.1"), Addr("192.0.2.2")});
  const Buffer v6 = Addr("2001:db8::1");
  struct Case {
    const char* name;
    std::uint16_t type;
    Buffer data;
    std::string want;
  };
  // Keys 1 and 65000 are read past without being stored, yet still count for the increasing order.
  // A 6-byte value is not a multiple of 4, and the compressed target's offset 12 is not before the
  // name at offset 2, so both are refused. The last case declares 9 value bytes and holds 1.
  const std::vector<Case> cases = {
      {"service form, every parameter", kDNSTypeHTTPS,
       ServiceBindingData(1, "", {{1, alpn}, {4, v4}, {5, ech}, {6, v6}}),
       "1 [] 192.0.2.1 192.0.2.2 2001:db8::1 ech:40"},
      {"alias form", kDNSTypeSVCB, ServiceBindingData(0, "Pool.Example", {}),
       "0 [Pool.Example] ech:0"},
      {"unknown key kept out", kDNSTypeHTTPS, ServiceBindingData(1, "", {{65000, alpn}}),
       "1 [] ech:0"},
      {"not a binding", kDNSTypeA, Addr("192.0.2.1"), "malformed"},
      {"keys out of order", kDNSTypeHTTPS, ServiceBindingData(1, "", {{5, ech}, {4, v4}}),
       "malformed"},
      {"key twice", kDNSTypeHTTPS, ServiceBindingData(1, "", {{4, v4}, {4, v4}}), "malformed"},
      {"hint not whole addresses", kDNSTypeHTTPS, ServiceBindingData(1, "", {{4, Buffer(6, 1)}}),
       "malformed"},
      {"empty hint", kDNSTypeHTTPS, ServiceBindingData(1, "", {{6, {}}}), "malformed"},
      {"compressed target", kDNSTypeHTTPS, Buffer{0, 1, 0xc0, 0x0c}, "malformed"},
      {"value past the end", kDNSTypeHTTPS,
       Concat({ServiceBindingData(1, "", {}), Buffer{0, 5, 0, 9, 1}}), "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DNSRecord record;
    record.type = c.type;
    // The record holds a view, so the case's buffer must outlive it.
    record.data = c.data;
    EXPECT_EQ(Describe(ParseServiceBinding(record)), c.want);
  }
  // A cut record is refused, or read as one with fewer parameters where the cut falls between
  // two: never as one with a part of a parameter.
  const Buffer whole = ServiceBindingData(1, "", {{4, v4}, {5, ech}});
  // Priority and root target take 3 bytes and the first parameter 4 + 8, so the data can end
  // cleanly at 3 and at 15. Any other cut falls inside a field.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    DNSRecord record;
    record.type = kDNSTypeHTTPS;
    record.data = Bytes(whole).first(n);
    const std::string got = Describe(ParseServiceBinding(record));
    EXPECT_TRUE(got == "malformed" || (n == 3 && got == "1 [] ech:0") ||
                (n == 15 && got == "1 [] 192.0.2.1 192.0.2.2 ech:0"))
        << n << " " << got;
  }
}

}  // namespace
}  // namespace vantrel::collector
