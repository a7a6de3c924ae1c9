/*
 * Plays a DNS server that sends slices of a prepared byte stream, and checks which messages come
 * out and which connections stay held. Server turns stream offsets into sequence numbers, passes
 * the segments to one DnsTcpReassembly and records the question name of each delivered message.
 * The tests cover cutting, reordering, resending and wrapping, then traffic that must not be
 * followed, then the limits on age and number of connections.
 */
#include "collector/dns_tcp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/collector_testing.h"
#include "collector/dns_message.h"

namespace vantrel::collector {
namespace {

using testing::At;
using testing::Buffer;

// A response for `name` with one A record, after its two-byte length.
Buffer Framed(const std::string& name, std::uint8_t last_octet = 1) {
  const Buffer m = testing::DNSResponse(name, {{.data = {192, 0, 2, last_octet}}});
  // The length goes high byte first and does not count its own two bytes.
  Buffer out = {static_cast<std::uint8_t>(m.size() >> 8), static_cast<std::uint8_t>(m.size())};
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

// One reassembly serves all client ports, so a test can hold several connections by changing the
// port. The list of names is shared by them and keeps the order of delivery.
struct Server {
  DnsTcpReassembly reassembly;
  // The sequence number of the first stream byte, not of the SYN.
  std::uint32_t isn = 0;
  model::IPAddress self = *model::ParseIP("192.0.2.53");
  model::IPAddress client = *model::ParseIP("192.0.2.10");
  std::vector<std::string> got;  // the first question of each message, or "?" when unreadable

  explicit Server(std::uint32_t sequence = 1000, ReassemblyLimits limits = {})
      : reassembly(limits), isn(sequence) {}

  void SynAck(std::uint16_t client_port = 40000) {
    TransportLayer t;
    t.kind = Transport::kTCP;
    t.source_port = 53;
    t.destination_port = client_port;
    // A SYN takes up one sequence number, so it is sent one below the first stream byte; Observe
    // adds the one back.
    t.sequence = isn - 1;
    t.flags = testing::kSYN | testing::kACK;
    reassembly.Observe(self, client, t, At(1), [](Bytes) {});
  }

  // The offset counts from the start of the stream and may pass the 32-bit end, where the sum
  // wraps as real sequence numbers do. The time is in seconds and matters for expiry alone.
  void Send(std::size_t offset, Bytes data, std::uint8_t flags = testing::kACK,
            std::uint16_t client_port = 40000, double at = 1) {
    TransportLayer t;
    t.kind = Transport::kTCP;
    t.source_port = 53;
    t.destination_port = client_port;
    t.sequence = isn + static_cast<std::uint32_t>(offset);
    t.flags = flags;
    t.payload = data;
    reassembly.Observe(self, client, t, At(at), [&](Bytes message) {
      const auto m = ParseDNSMessage(message);
      got.push_back(m && !m->questions.empty() ? m->questions[0] : "?");
    });
  }
};

// The end is clamped, so 999 stands for the rest of a short stream; the start must lie within the
// buffer.
Bytes Slice(const Buffer& b, std::size_t from, std::size_t to) {
  return Bytes(b).subspan(from, std::min(to, b.size()) - from);
}

TEST(DnsTcpTest, MessagesFromTheStream) {
  const Buffer one = Framed("one.example");
  const Buffer two = Framed("two.example");
  const Buffer three = Framed("three.example");
  const Buffer stream = testing::Concat({one, two, three});
  // a and b are the offsets where the second and the third message begin.
  const std::size_t a = one.size();
  const std::size_t b = one.size() + two.size();
  const std::vector<std::string> all = {"one.example", "two.example", "three.example"};

  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;  // [from, to) in sending order
    std::uint32_t isn = 1000;
    std::vector<std::string> want;
    bool syn_ack = false;  // the capture saw the connection open
  };
  // The cases with a SYN-ACK need it: a lone first byte, or a piece from the middle, cannot start
  // a connection by itself. In the stray case that piece is dropped, so it has to be sent again.
  // In the last case the base stands at a after the first message, so the resend from a - 4 loses
  // its first 4 bytes.
  const std::vector<Case> cases = {
      {"three messages in one segment", {{0, stream.size()}}, 1000, all},
      {"each length and message cut apart",
       {{0, 1}, {1, 2}, {2, a + 5}, {a + 5, b + 1}, {b + 1, 999}},
       1000,
       all,
       true},
      {"out of order and sent again",
       {{a + 5, b + 1}, {0, a + 5}, {0, a + 5}, {b + 1, 999}, {a, b}},
       1000,
       all,
       true},
      {"a stray piece before the start is not followed",
       {{a + 5, b + 1}, {0, a + 5}, {a + 5, 999}},
       1000,
       all},
      {"sequence numbers wrap", {{0, a + 3}, {a + 3, 999}}, 0xFFFFFFF0u, all},
      // A capture that starts inside a message waits for the next that begins a segment.
      {"begins mid-message", {{5, a}, {a, b}, {b, 999}}, 1000, {"two.example", "three.example"}},
      {"overlapping resend of the start", {{0, a + 10}, {a - 4, 999}}, 1000, all},
  };
  for (const Case& c : cases) {
    Server s(c.isn);
    if (c.syn_ack) s.SynAck();
    for (const auto& [from, to] : c.pieces) s.Send(from, Slice(stream, from, to));
    EXPECT_EQ(s.got, c.want) << c.what;
    // An empty segment with FIN erases the connection whatever its sequence number, so 999 need
    // not match the stream's end.
    s.Send(999, {}, testing::kACK | 0x01);  // FIN
    EXPECT_EQ(s.reassembly.Pending(), 0u) << c.what;
  }
}

TEST(DnsTcpTest, QueriesAndStraysAreNotFollowed) {
  Server s;
  const Buffer query = [] {
    Buffer m = testing::DNSResponse("q.example", {}, false);
    Buffer out = {0, static_cast<std::uint8_t>(m.size())};
    out.insert(out.end(), m.begin(), m.end());
    return out;
  }();
  s.Send(0, query);
  // Long enough to pass the size check, so the flags decide: the byte at index 4 is the letter d,
  // 0x64, whose top bit is clear.
  s.Send(0, testing::Text("not dns at all, not dns at all"));
  EXPECT_TRUE(s.got.empty());
  EXPECT_EQ(s.reassembly.Pending(), 0u);
  // A malformed message in the stream is stepped over by its length.
  Buffer bad = Framed("bad.example");
  bad.resize(bad.size() - 2);
  // The length is rewritten to match the cut message, so the framing stays right while the record
  // inside lacks its last 2 data bytes. Without this the reader would take 2 bytes of the next
  // message.
  bad[1] = static_cast<std::uint8_t>(bad.size() - 2);
  const Buffer stream = testing::Concat({bad, Framed("good.example")});
  s.Send(100, stream);
  EXPECT_EQ(s.got, (std::vector<std::string>{"?", "good.example"}));
}

TEST(DnsTcpTest, Limits) {
  ReassemblyLimits limits;
  limits.max_age = std::chrono::seconds(5);
  limits.max_connections = 3;
  limits.max_bytes = 100000;
  Server s(1000, limits);
  // A partial message of the largest size is held; more connections than allowed push out the
  // oldest.
  const Buffer big = testing::DNSResponse(
      "big.example", std::vector<testing::DNSAnswerSpec>(3000, {.data = {192, 0, 2, 9}}));
  // The message must be far larger than the first 1000 bytes sent, so that each connection is left
  // waiting.
  ASSERT_GT(big.size(), 40000u);
  Buffer framed = {static_cast<std::uint8_t>(big.size() >> 8),
                   static_cast<std::uint8_t>(big.size())};
  framed.insert(framed.end(), big.begin(), big.end());
  // Five connections against a limit of three leave ports 40002 to 40004. The first 1000 bytes
  // hold the length and header, so each is followed without a SYN-ACK.
  for (std::uint16_t port = 40000; port < 40005; ++port) {
    s.Send(0, Slice(framed, 0, 1000), testing::kACK, port);
  }
  EXPECT_EQ(s.reassembly.Pending(), 3u);
  // The newest complete.
  s.Send(1000, Slice(framed, 1000, framed.size()), testing::kACK, 40004);
  EXPECT_EQ(s.got, std::vector<std::string>{"big.example"});
  EXPECT_LE(s.reassembly.BufferedBytes(), limits.max_bytes);
  // The oldest was dropped: its rest completes nothing.
  s.Send(1000, Slice(framed, 1000, framed.size()), testing::kACK, 40000);
  EXPECT_EQ(s.got.size(), 1u);
  // A connection is given up after its maximum age, and FIN ends it.
  s.Send(1000, Slice(framed, 1000, framed.size()), testing::kACK, 40003, 7);
  EXPECT_EQ(s.got.size(), 1u);
  s.Send(1000, {}, testing::kACK | 0x01, 40002);
  s.Send(1000, Slice(framed, 1000, framed.size()), testing::kACK, 40002);
  EXPECT_EQ(s.got.size(), 1u);
  // This connection completed its message but is still held, ready for another, until the RST
  // removes it as the last one.
  s.Send(framed.size(), {}, testing::kACK | 0x04, 40004);  // RST
  EXPECT_EQ(s.reassembly.Pending(), 0u);
}

}  // namespace
}  // namespace vantrel::collector
