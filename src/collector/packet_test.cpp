/*
 * Builds frames byte by byte and checks what Packet and the PKTAP parser make of them. The packet
 * tests start from two constant IP packets, wrap them in link headers through the testing helpers,
 * and often patch single bytes at fixed offsets to turn a good packet into a contradictory one.
 * Decoding runs in two stages, Packet::Decode or Packet::FromIP and then DecodeTransport, so a
 * test can tell a refused IP header from a refused transport header. A Packet only views its
 * frame, so a buffer must live as long as addresses or payload are read from it.
 */
#include "collector/packet.h"

#include <gtest/gtest.h>

#include <bit>

#include "collector/collector_testing.h"
#include "collector/pktap.h"
#include "collector/record.h"
#include "model/ip.h"

namespace vantrel::collector {
namespace {

using testing::Buffer;

// The number of bytes, 4 or 16, is all that tells the two address families apart here.
std::string Text(Bytes addr) { return model::IPFromBytes(addr).ToString(); }

// 45 bytes: 20 of IPv4 header, 20 of TCP header, 5 of payload. Tests below patch copies at
// absolute offsets (2-3 total length, 6-7 fragment offset, 32 TCP data offset), so they depend on
// the IP header carrying no options.
const Buffer kTCP4 = testing::IP("192.0.2.1", "203.0.113.9", kProtoTCP,
                                 testing::TCP(1234, 443, testing::Text("hello")));
// 49 bytes: 40 of IPv6 header, 8 of UDP header, 1 of payload. Byte 5 is the low byte of the
// payload length (9) and byte 6 the next header, both patched below.
const Buffer kUDP6 = testing::IP("2001:db8::1", "2001:db8::2", kProtoUDP,
                                 testing::UDP(5353, 53, testing::Text("q")));

// Puts the family word in front of the packet in a chosen byte order, whatever the host's own:
// family 30 becomes 1e 00 00 00, or 00 00 00 1e when big_endian is set.
Buffer Loopback(std::uint32_t family, bool big_endian, const Buffer& ip) {
  Buffer b(4);
  // i counts from the least significant byte, so only the index, not the shift, depends on the
  // byte order.
  for (int i = 0; i < 4; ++i)
    b[big_endian ? 3 - i : i] = static_cast<std::uint8_t>(family >> (8 * i));
  b.insert(b.end(), ip.begin(), ip.end());
  return b;
}

Buffer Vlan(const Buffer& ip) {
  Buffer b = testing::Ethernet(ip);
  const Buffer tag = {0x81, 0x00, 0x00, 0x05};
  // Offset 12 is right behind the two 6-byte MAC addresses. The tag goes in front of the original
  // EtherType, which moves to offset 16 and still names the IP packet.
  b.insert(b.begin() + 12, tag.begin(), tag.end());
  return b;
}

// Each row wraps one of the two constant packets and says whether Decode must take it. A row that
// names no type expects kUnknown, so links without direction information are checked for not
// inventing one.
TEST(PacketTest, DecodesEveryLinkType) {
  struct Case {
    const char* name;
    std::uint32_t link_type;
    Buffer frame;
    bool ok;
    PacketType type = PacketType::kUnknown;
  };
  // The limits are tested one step past their end: kMaxVLANTags + 1 is 5 tags and kMaxMPLSLabels +
  // 1 is 9 labels, and both must be refused. BSD loopback appears in both byte orders because a
  // file may come from a machine of the other order.
  const Case cases[] = {
      {"ethernet", kLinkEthernet, testing::Ethernet(kTCP4), true},
      {"vlan", kLinkEthernet, Vlan(kTCP4), true},
      {"raw", kLinkRaw, kTCP4, true},
      {"raw openbsd", kLinkRawOpenBSD, kTCP4, true},
      {"raw file", kLinkRawFile, kTCP4, true},
      {"ipv4 link", kLinkIPv4, kTCP4, true},
      {"ipv4 link, ipv6 packet", kLinkIPv4, kUDP6, false},
      {"bsd loopback le", kLinkNull, Loopback(2, false, kTCP4), true},
      {"bsd loopback be", kLinkNull, Loopback(2, true, kTCP4), true},
      {"darwin inet6", kLinkNull, Loopback(30, false, kUDP6), true},
      {"family/version mismatch", kLinkNull, Loopback(2, false, kUDP6), false},
      {"unknown family", kLinkNull, Loopback(7, false, kTCP4), false},
      {"openbsd loop", kLinkLoop, Loopback(2, true, kTCP4), true},
      {"sll outgoing", kLinkLinuxSLL, testing::LinuxSLL(4, kTCP4), true, PacketType::kOutgoing},
      {"sll2 to us", kLinkLinuxSLL2, testing::LinuxSLL2(0, kUDP6), true, PacketType::kToUs},
      {"802.1q", kLinkEthernet, testing::EthernetVLAN(kTCP4, 1), true},
      {"qinq", kLinkEthernet, testing::EthernetVLAN(kUDP6, 2), true},
      {"too many vlan tags", kLinkEthernet, testing::EthernetVLAN(kTCP4, kMaxVLANTags + 1), false},
      {"pppoe", kLinkEthernet, testing::EthernetPPPoE(kTCP4), true},
      {"pppoe ipv6", kLinkEthernet, testing::EthernetPPPoE(kUDP6), true},
      {"pppoe link", kLinkPPPoE, testing::PPPoESession(kUDP6), true},
      {"mpls one label", kLinkEthernet, testing::EthernetMPLS(kTCP4, 1), true},
      {"mpls stack", kLinkEthernet, testing::EthernetMPLS(kUDP6, 3), true},
      {"mpls too deep", kLinkEthernet, testing::EthernetMPLS(kTCP4, kMaxMPLSLabels + 1), false},
      {"ppp hdlc framing", kLinkPPP, testing::PPP(kTCP4, true), true},
      {"ppp bare", kLinkPPP, testing::PPP(kUDP6, false), true},
      {"ppp compressed protocol", kLinkPPP, testing::PPP(kTCP4, false, true), true},
      {"ppp serial", kLinkPPPSerial, testing::PPP(kTCP4, true), true},
      {"cisco hdlc", kLinkCiscoHDLC, testing::CiscoHDLC(kUDP6), true},
      {"cisco hdlc on serial", kLinkPPPSerial, testing::CiscoHDLC(kTCP4), true},
      {"nflog output", kLinkNFLOG, testing::NFLOG(kTCP4, 3), true, PacketType::kOutgoing},
      {"nflog input", kLinkNFLOG, testing::NFLOG(kUDP6, 1), true, PacketType::kToUs},
      {"nflog forward", kLinkNFLOG, testing::NFLOG(kTCP4, 2), true},
      {"unknown link", 105, testing::Ethernet(kTCP4), false},
      {"raw version 0", kLinkRaw, Buffer{0x00, 1, 2, 3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Packet views c.frame, which lives in the table and so outlasts the reads below.
    const auto p = Packet::Decode(c.link_type, c.frame);
    ASSERT_EQ(p.has_value(), c.ok);
    // A row that expects a refusal ends here, since the line above has already compared the
    // outcome and there is no packet to look into.
    if (!p) continue;
    EXPECT_EQ(p->Link().type, c.type);
    const auto t = p->DecodeTransport();
    ASSERT_TRUE(t.has_value());
    // The version is enough to know the expected contents: the IPv4 rows that decode all carry
    // kTCP4 and the IPv6 ones kUDP6.
    if (p->Version() == 4) {
      EXPECT_EQ(Text(p->Source()), "192.0.2.1");
      EXPECT_EQ(Text(p->Destination()), "203.0.113.9");
      EXPECT_EQ(t->kind, Transport::kTCP);
      EXPECT_EQ(t->source_port, 1234);
      EXPECT_EQ(t->destination_port, 443);
      EXPECT_EQ(std::string(t->payload.begin(), t->payload.end()), "hello");
    } else {
      EXPECT_EQ(Text(p->Destination()), "2001:db8::2");
      EXPECT_EQ(t->kind, Transport::kUDP);
      EXPECT_EQ(std::string(t->payload.begin(), t->payload.end()), "q");
    }
  }
}

TEST(PacketTest, LoopbackCookedHeadersAreMarked) {
  // The frame is a temporary that is gone after this statement. Only Link(), which holds plain
  // values and no view, may be read from p in this test.
  const auto p = Packet::Decode(kLinkLinuxSLL2, testing::LinuxSLL2(0, kTCP4, 772));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Link().loopback);
  EXPECT_EQ(p->Link().ifindex, 2u);
  // The header says kToUs, yet the loopback mark wins and no direction is given. The next line
  // shows that the same type without the mark means arriving.
  EXPECT_EQ(CookedDirection(p->Link()), Direction::kUnknown);
  EXPECT_EQ(CookedDirection({PacketType::kToUs, false, 0}), Direction::kArriving);
  EXPECT_EQ(CookedDirection({PacketType::kOutgoing, false, 0}), Direction::kLeaving);
  EXPECT_EQ(CookedDirection({PacketType::kOtherHost, false, 0}), Direction::kUnknown);
}

TEST(PacketTest, IPv6ExtensionHeadersAndFragments) {
  // Hop-by-hop (8 bytes) then destination options (16 bytes) then UDP.
  Buffer ip = kUDP6;
  // The second byte of an extension header counts 8-byte units beyond the first: 0 here makes 8
  // bytes, and 1 in the next header makes 16. The rest is a single padding option that fills the
  // header exactly.
  const Buffer hop = {60, 0, 1, 4, 0, 0, 0, 0};
  const Buffer dest = {kProtoUDP, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ip[6] = 0;  // next header: hop-by-hop
  // Both inserts are at offset 40, so the later one ends up in front: hop-by-hop at 40,
  // destination options at 48, UDP at 64. That matches the chain of next-header values 0, 60, 17.
  ip.insert(ip.begin() + 40, dest.begin(), dest.end());
  ip.insert(ip.begin() + 40, hop.begin(), hop.end());
  // The payload length must grow with the inserted headers, from 9 to 33. Left at 9, it would end
  // the packet at byte 49, inside the destination options.
  ip[5] = static_cast<std::uint8_t>(ip[5] + 24);
  auto p = Packet::FromIP(ip);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Protocol(), kProtoUDP);
  ASSERT_TRUE(p->DecodeTransport());
  EXPECT_EQ(p->DecodeTransport()->destination_port, 53);

  // A fragment header with a non-zero offset: no transport header in this packet.
  Buffer frag = kUDP6;
  // Bytes 2-3 hold the fragment offset above three low bits: 0x0008 >> 3 is 1, counted in 8-byte
  // units, so this fragment starts at byte 8 of the original payload.
  const Buffer fh = {kProtoUDP, 0, 0x00, 0x08, 0, 0, 0, 1};
  frag[6] = 44;
  frag.insert(frag.begin() + 40, fh.begin(), fh.end());
  frag[5] = static_cast<std::uint8_t>(frag[5] + 8);
  p = Packet::FromIP(frag);
  ASSERT_TRUE(p);
  // The IP layer alone is still valid, so the packet decodes and only its transport is missing.
  // Reading ports here would take payload bytes for a header.
  EXPECT_FALSE(p->DecodeTransport());

  // IPv4: a later fragment has no transport header either.
  Buffer frag4 = kTCP4;
  // The low 13 bits of bytes 6-7 are the offset in 8-byte units: 0x0010 is 16 units, or byte 128.
  frag4[6] = 0x00;
  frag4[7] = 0x10;
  p = Packet::FromIP(frag4);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->DecodeTransport());

  // A chain longer than the limit is refused.
  Buffer chain = kUDP6;
  chain[6] = 60;
  for (int i = 0; i <= kMaxIPv6ExtensionHeaders; ++i) {
    const Buffer opt = {60, 0, 1, 4, 0, 0, 0, 0};
    chain.insert(chain.begin() + 40, opt.begin(), opt.end());
  }
  EXPECT_FALSE(Packet::FromIP(chain));
}

TEST(PacketTest, LengthFieldsAreCheckedAndTruncationTolerated) {
  // Total length below the header length: invalid.
  Buffer bad = kTCP4;
  // The total length becomes 10, less than the 20 bytes of the header that holds it. This
  // contradicts itself, unlike a length that merely exceeds what was captured.
  bad[2] = 0;
  bad[3] = 10;
  EXPECT_FALSE(Packet::FromIP(bad));
  // Trailing link padding beyond the total length is not payload.
  Buffer padded = kTCP4;
  padded.insert(padded.end(), 6, 0);
  auto p = Packet::FromIP(padded);
  ASSERT_TRUE(p);
  // The total length still says 45, so the six added bytes lie outside the packet and the payload
  // stays at 5 bytes.
  EXPECT_EQ(p->DecodeTransport()->payload.size(), 5u);
  // A snapshot cut inside the payload keeps what there is.
  Buffer cut(kTCP4.begin(), kTCP4.end() - 2);
  // The total length says 45 but only 43 bytes are there, so 3 of the 5 payload bytes remain. The
  // missing rest is no reason to refuse the packet.
  p = Packet::FromIP(cut);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->DecodeTransport()->payload.size(), 3u);
  // TCP data offset below 5 words: no transport.
  Buffer offset = kTCP4;
  // The high four bits count 32-bit words: 4 words are 16 bytes, less than the 20 of a TCP header
  // without options.
  offset[20 + 12] = 0x40;
  EXPECT_FALSE(Packet::FromIP(offset)->DecodeTransport());
  // UDP length below its header: no transport.
  Buffer udp = testing::IP("192.0.2.1", "192.0.2.2", kProtoUDP, testing::UDP(1, 2, {}));
  // Bytes 4-5 of the UDP header are its length, header included, so 4 is less than the 8 bytes the
  // header itself takes.
  udp[20 + 5] = 4;
  EXPECT_FALSE(Packet::FromIP(udp)->DecodeTransport());
}

// Headers that announce one thing and carry another are refused, not misread.
TEST(PacketTest, EncapsulationsThatContradictThemselves) {
  // Takes the buffer by value, so every row gets its own changed copy. at() throws on an offset
  // outside the frame, so a helper that builds shorter frames shows up as a failure instead of a
  // stray write.
  auto with = [](Buffer b, std::size_t at, std::uint8_t value) {
    b.at(at) = value;
    return b;
  };
  const Buffer pppoe = testing::EthernetPPPoE(kTCP4);
  const Buffer nflog = testing::NFLOG(kTCP4, 3);
  // The offsets follow from the layouts. Ethernet takes 14 bytes, so 14 is the PPPoE version and
  // type, 15 its code and 21 the low byte of the PPP protocol, while 18 is the first IP byte
  // behind a single 4-byte MPLS label.
  const std::pair<const char*, std::pair<std::uint32_t, Buffer>> cases[] = {
      {"pppoe discovery code", {kLinkEthernet, with(pppoe, 15, 0x09)}},
      {"pppoe version 2", {kLinkEthernet, with(pppoe, 14, 0x21)}},
      {"pppoe carrying another protocol", {kLinkEthernet, with(pppoe, 21, 0x23)}},
      {"ppp ipv4 protocol, ipv6 packet", {kLinkPPP, with(testing::PPP(kUDP6, true), 3, 0x21)}},
      {"mpls payload neither ipv4 nor ipv6",
       {kLinkEthernet, with(testing::EthernetMPLS(kTCP4, 1), 18, 0x00)}},
      {"cisco hdlc address", {kLinkCiscoHDLC, with(testing::CiscoHDLC(kTCP4), 0, 0x03)}},
      {"nflog family ipv6, ipv4 packet", {kLinkNFLOG, with(nflog, 0, 10)}},
      {"nflog unknown family", {kLinkNFLOG, with(nflog, 0, 7)}},
      {"nflog tlv shorter than its header",
       {kLinkNFLOG,
        [&] {
          // NFLOG writes its TLV lengths in the byte order of the capturing host, so the value 3
          // is laid out for the machine running the test. A TLV header alone takes 4 bytes.
          Buffer b = nflog;
          b[4] = std::endian::native == std::endian::little ? 3 : 0;
          b[5] = std::endian::native == std::endian::little ? 0 : 3;
          return b;
        }()}},
      {"nflog without payload", {kLinkNFLOG, Buffer(nflog.begin(), nflog.begin() + 12)}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Packet::Decode(c.first, c.second));
  }
}

// A segment handed to the capture before segmentation offload cut it up: its IPv4 total length
// is 0, and it ends where the captured bytes do.
TEST(PacketTest, OffloadedSegmentsWithoutTotalLength) {
  const Buffer payload(3000, 'x');
  Buffer ip = testing::IP("192.0.2.1", "203.0.113.9", kProtoTCP, testing::TCP(1234, 443, payload));
  // Only the length field is cleared after the packet was built, so the headers and all 3000
  // payload bytes stay in place.
  ip[2] = 0;
  ip[3] = 0;
  const Buffer frame = testing::Ethernet(ip);
  const auto p = Packet::Decode(kLinkEthernet, frame);
  ASSERT_TRUE(p);
  const auto t = p->DecodeTransport();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->payload.size(), payload.size());
  // With no declared length to go by, the count is the wire length less the bytes in front of the
  // IP header: 3054 - 14 = 3040.
  EXPECT_EQ(p->LengthOnWire(frame, static_cast<std::uint32_t>(frame.size())), ip.size());
}

// The bytes a packet counts are those of its IP packet, however the recording framed it.
TEST(PacketTest, LengthOnWireLeavesOutCaptureHeaders) {
  const std::pair<std::uint32_t, Buffer> frames[] = {
      {kLinkEthernet, testing::Ethernet(kTCP4)},
      {kLinkEthernet, testing::EthernetVLAN(kUDP6, 2)},
      {kLinkLinuxSLL2, testing::LinuxSLL2(4, kTCP4)},
      {kLinkNFLOG, testing::NFLOG(kTCP4, 3)},  // padded after the packet
      {kLinkRaw, kUDP6},
  };
  for (const auto& [link_type, frame] : frames) {
    SCOPED_TRACE(link_type);
    const auto p = Packet::Decode(link_type, frame);
    ASSERT_TRUE(p);
    const std::size_t want = p->Version() == 4 ? kTCP4.size() : kUDP6.size();
    const auto size = static_cast<std::uint32_t>(frame.size());
    // Whatever the framing, the result is 45 for kTCP4 and 49 for kUDP6.
    EXPECT_EQ(p->LengthOnWire(frame, size), want);
    // Link padding after the packet.
    Buffer padded = frame;
    padded.resize(frame.size() + 6);
    // The wire length grows with the padding, as it would in a real record, so only the length
    // declared in the IP header can keep the six bytes out of the count.
    EXPECT_EQ(Packet::Decode(link_type, padded)->LengthOnWire(padded, size + 6), want);
    // A snapshot cut inside the packet: the wire length tells the rest.
    const Buffer cut(frame.begin(), frame.end() - 2);
    // The record is two bytes shorter but the wire length is still that of the whole frame.
    // Counting only captured bytes would come out too low for a frame that ends with its packet.
    EXPECT_EQ(Packet::Decode(link_type, cut)->LengthOnWire(cut, size), want);
  }
  // An IPv4 header that declares more than the wire carried.
  Buffer liar = kTCP4;
  // Only the high byte changes, so the declared length is 0x102d, or 4141 bytes, against 45 on the
  // wire. The smaller number counts.
  liar[2] = 0x10;
  EXPECT_EQ(Packet::FromIP(liar)->LengthOnWire(liar, static_cast<std::uint32_t>(liar.size())),
            kTCP4.size());
}

// What a packet counts as traffic is its transport payload on the wire: the length the wire
// carried less every header before the payload, options and extension headers included,
// whatever of it the snapshot kept.
TEST(PacketTest, PayloadOnWireLeavesOutEveryHeader) {
  Buffer with_options = testing::TCP(50000, 443, Buffer(100, 'x'));
  with_options.insert(with_options.begin() + 20, 12, 0x01);  // twelve NOP options
  // The data offset must cover the inserted options: 20 + 12 = 32 bytes are 8 words, kept in the
  // high four bits. Without this the options would count as payload.
  with_options[12] = 8 << 4;
  const Buffer options4 = testing::IP("192.0.2.1", "203.0.113.9", kProtoTCP, with_options);
  constexpr std::uint8_t kDestinationOptions = 60;
  // 106 bytes: 40 of IPv6 header, 8 of destination options, 8 of UDP header and 50 of payload. The
  // options name UDP as the next header, so the transport is found only by walking them.
  const Buffer extension6 =
      testing::IP("2001:db8::1", "2001:db8::2", kDestinationOptions,
                  testing::Concat({Buffer{kProtoUDP, 0, 1, 4, 0, 0, 0, 0},
                                   testing::UDP(50000, 443, Buffer(50, 'y'))}));
  Buffer offload = testing::IP("192.0.2.1", "203.0.113.9", kProtoTCP,
                               testing::TCP(50000, 443, Buffer(3000, 'z')));
  offload[2] = 0;  // a segmentation-offload segment: no total length
  offload[3] = 0;
  struct Case {
    const char* name;
    std::uint32_t link;
    Buffer frame;
    std::size_t cut;           // bytes the snapshot left off the end
    std::int64_t wire_change;  // added to the record's own length for its wire length
    std::uint32_t want;
  };
  // In the last row the frame is 14 + 20 + 32 + 100 = 166 bytes and the wire length 56. That
  // leaves 42 bytes of IP packet for 52 bytes of headers, and the result must be 0 rather than
  // wrap around.
  const Case cases[] = {
      {"tcp with options", kLinkEthernet, testing::Ethernet(options4), 0, 0, 100},
      {"tcp cut after its header", kLinkEthernet, testing::Ethernet(options4), 100, 0, 100},
      {"udp after an ipv6 extension header", kLinkEthernet, testing::Ethernet(extension6), 0, 0,
       50},
      {"udp cut inside its payload", kLinkEthernet, testing::Ethernet(extension6), 20, 0, 50},
      {"link padding after the packet", kLinkLinuxSLL2, testing::LinuxSLL2(4, options4), 0, 6, 100},
      {"segmentation offload", kLinkEthernet, testing::Ethernet(offload), 0, 0, 3000},
      {"wire length short of the headers", kLinkEthernet, testing::Ethernet(options4), 0, -110, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer record = c.frame;
    // Taken from the whole frame before anything is cut, because the wire length must still cover
    // bytes the snapshot dropped. The sum is signed since wire_change may be negative.
    const auto wire =
        static_cast<std::uint32_t>(static_cast<std::int64_t>(record.size()) + c.wire_change);
    // A positive change stands for real padding bytes, so the record grows too. A negative one
    // alters only the stated wire length.
    if (c.wire_change > 0) record.resize(record.size() + static_cast<std::size_t>(c.wire_change));
    record.resize(record.size() - c.cut);
    const auto p = Packet::Decode(c.link, record);
    ASSERT_TRUE(p);
    const auto t = p->DecodeTransport();
    ASSERT_TRUE(t);
    EXPECT_EQ(p->PayloadOnWire(record, wire, *t), c.want);
  }
}

// Every strict prefix of a good frame is either rejected or decoded within its bounds.
TEST(PacketTest, EveryPrefixIsHandled) {
  for (const auto& [linkType, frame] : {std::pair{kLinkEthernet, Vlan(kTCP4)},
                                        std::pair{kLinkLinuxSLL2, testing::LinuxSLL2(4, kUDP6)},
                                        std::pair{kLinkLinuxSLL, testing::LinuxSLL(0, kTCP4)},
                                        std::pair{kLinkEthernet, testing::EthernetPPPoE(kTCP4)},
                                        std::pair{kLinkEthernet, testing::EthernetMPLS(kUDP6, 2)},
                                        std::pair{kLinkPPP, testing::PPP(kTCP4, true)},
                                        std::pair{kLinkCiscoHDLC, testing::CiscoHDLC(kTCP4)},
                                        std::pair{kLinkNFLOG, testing::NFLOG(kUDP6, 1)}}) {
    // Starts with the empty frame and stops one byte short of the full one.
    for (std::size_t n = 0; n < frame.size(); ++n) {
      // An exact copy rather than a view of the longer frame, so that the bytes past the cut do
      // not exist and the end of prefix is the bound to compare with.
      const Buffer prefix(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
      if (const auto p = Packet::Decode(linkType, prefix)) {
        if (const auto t = p->DecodeTransport()) {
          EXPECT_LE(t->payload.data() + t->payload.size(), prefix.data() + prefix.size());
        }
      }
    }
  }
}

TEST(PktapTest, HeaderEdges) {
  const Buffer frame = testing::Ethernet(kTCP4);
  auto make = [&](testing::PktapSpec spec, const Buffer& f) { return testing::Pktap(spec, f); };

  // 72 and 73 bracket the smallest header: a record of 72 bytes is refused, while one of 73 with
  // no frame behind it parses.
  EXPECT_FALSE(ParsePktap(Buffer(72, 0)));
  Buffer empty = make({.header_length = 73}, {});
  ASSERT_EQ(empty.size(), 73u);
  auto r = ParsePktap(empty);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->frame.empty());
  // The record is valid but its frame is empty, so the refusal comes from the second step.
  EXPECT_FALSE(DecodeInner(r->link_type, r->frame));

  Buffer h72 = make({.header_length = 73}, frame);
  // Byte 0 is the low byte of the header length. The record itself stays long enough, so it is the
  // stated length of 72 that must be refused.
  h72[0] = 72;
  EXPECT_FALSE(ParsePktap(h72));
  Buffer too_long = make({}, frame);
  // Little-endian 0x0fff claims a header of 4095 bytes, far more than the record holds.
  too_long[0] = 0xff;
  too_long[1] = 0x0f;
  EXPECT_FALSE(ParsePktap(too_long));

  // The name starts at byte 56 and its 17 characters run to byte 72, the last of the smallest
  // header. It has no terminating NUL, so the parser has to stop at the end of the field. The
  // negative pid shows that the value is read as signed.
  const Buffer full = make({.pid = -5, .comm = "a-name-of-17-char", .flags = 1}, frame);
  r = ParsePktap(full);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pid, -5);
  EXPECT_EQ(r->process_name, "a-name-of-17-char");
  EXPECT_EQ(r->flags, 1u);
  EXPECT_EQ(r->link_type, 1u);
  EXPECT_TRUE(DecodeInner(r->link_type, r->frame));

  Buffer nul = make({.comm = "x"}, frame);
  // Byte 56 is the first of the name, so a NUL there means an empty name.
  nul[56] = 0;
  EXPECT_EQ(ParsePktap(nul)->process_name, "");

  // The high four bits of the first byte choose the IP version. All three records parse as PKTAP,
  // and only the one with version 0 is refused when its inner frame is decoded.
  for (const auto& [first, ok] : {std::pair{0x45, true}, std::pair{0x60, true}, std::pair{0x00, false}}) {
    Buffer ip = first == 0x60 ? kUDP6 : kTCP4;
    ip[0] = static_cast<std::uint8_t>(first);
    const Buffer record = make({.link_type = 12}, ip);
    const auto rec = ParsePktap(record);
    ASSERT_TRUE(rec);
    EXPECT_EQ(DecodeInner(rec->link_type, rec->frame).has_value(), ok) << first;
  }
  // Link types a PKTAP device does not produce are not decoded, even ones known elsewhere.
  EXPECT_FALSE(DecodeInner(kLinkLinuxSLL, testing::LinuxSLL(0, kTCP4)));
}

TEST(PktapTest, RecordParserReadsDirection) {
  PktapRecordParser parser;
  Record rec;
  // Parser and record are reused from row to row, so a direction left over from the row before
  // would show. Neither flag and both flags together give kUnknown alike.
  for (const auto& [flags, want] :
       {std::pair{0x1u, Direction::kArriving}, std::pair{0x2u, Direction::kLeaving},
        std::pair{0x0u, Direction::kUnknown}, std::pair{0x3u, Direction::kUnknown}}) {
    const Buffer b = testing::Pktap({.pid = 3, .comm = "curl", .flags = flags}, testing::Ethernet(kTCP4));
    ASSERT_TRUE(parser.Parse(b, rec));
    EXPECT_EQ(rec.direction, want);
    EXPECT_EQ(rec.pid, 3);
    EXPECT_EQ(rec.process_name, "curl");
  }
}

}  // namespace
}  // namespace vantrel::collector
