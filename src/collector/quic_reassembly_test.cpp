#include "collector/quic_reassembly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/collector_testing.h"
#include "names/names_testing.h"
#include "names/quic.h"

namespace vantrel::collector {
namespace {

using model::Attribution;
using names::testing::Concat;
using names::testing::CryptoFrame;
using testing::At;
using testing::Buffer;

const Buffer kPing = {0x01};
const Buffer kPadding(7, 0x00);
const Buffer kAck = {0x02, 0x00, 0x00, 0x00, 0x00};  // largest 0, delay 0, no more ranges
const Buffer kClientDCID = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const Buffer kServerCID = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};

// A ClientHello message of about 1900 bytes (a browser's, with a post-quantum key share)
// whose server_name extension comes after 1500 bytes of other extensions.
Buffer BrowserHello(const std::string& host) {
  return names::testing::ClientHello(Concat({names::testing::Extension(51, Buffer(1500, 0x42)),
                                             names::testing::ServerNameExtension({{0, host}}),
                                             names::testing::Extension(21, Buffer(200, 0))}));
}

Bytes Part(const Buffer& b, std::size_t from, std::size_t to) {
  return Bytes(b).subspan(from, std::min(to, b.size()) - from);
}

Buffer Crypto(const Buffer& hello, std::size_t from, std::size_t to) {
  return CryptoFrame(from, Part(hello, from, to));
}

// A client Initial sealed with the keys of the client's first Destination Connection ID, but
// carrying `dcid` in its header.
Buffer Initial(const Buffer& frames, std::uint32_t packet_number,
               const Buffer& dcid = kClientDCID) {
  names::testing::InitialSpec spec;
  spec.dcid = dcid;
  spec.keys = names::DeriveClientInitial(kClientDCID);
  spec.packet_number = packet_number;
  return names::testing::SealInitial(spec, frames);
}

struct Client {
  model::IPAddress source = *model::ParseIP("2001:db8::10");
  model::IPAddress destination = *model::ParseIP("2001:db8::1");
  std::uint16_t port = 50000;

  Evidence Send(QuicReassembly& r, const Buffer& datagram, double at = 1) const {
    TransportLayer t;
    t.kind = Transport::kUDP;
    t.source_port = port;
    t.destination_port = 443;
    t.payload = datagram;
    return r.Observe(source, destination, t, At(at));
  }
};

TEST(QUICReassemblyTest, ClientHelloOverTwoInitialsInShuffledFrames) {
  const Buffer hello = BrowserHello("Quic.Split.Example");
  const std::size_t n = hello.size();
  // As a browser sends it: CRYPTO ranges out of order, PING and PADDING between them.
  const Buffer first = Initial(Concat({Crypto(hello, 700, 1000), kPing, Crypto(hello, 0, 300),
                                       kPadding, Crypto(hello, 300, 700), kPing}),
                               0);
  const Buffer second =
      Initial(Concat({kPadding, Crypto(hello, 1500, n), kPing, Crypto(hello, 1000, 1500)}), 1);
  // The second packet again, after the server answered: its connection id, an ACK first and
  // an already-sent range repeated.
  const Buffer again =
      Initial(Concat({kAck, Crypto(hello, 1000, n), Crypto(hello, 0, 100)}), 2, kServerCID);
  ASSERT_FALSE(names::SNIFromQUICInitial(first));
  ASSERT_FALSE(names::SNIFromQUICInitial(second));

  struct Case {
    std::string name;
    std::vector<const Buffer*> datagrams;  // the name comes with the last one
  };
  const std::vector<Case> cases = {
      {"in order", {&first, &second}},
      {"second Initial first", {&second, &first}},
      {"first, then the retransmission with the server's connection id", {&first, &again}},
      {"first twice", {&first, &first, &second}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuicReassembly r;
    Client cl;
    std::vector<Attribution> ranks;
    Evidence last;
    for (const Buffer* d : c.datagrams) {
      last = cl.Send(r, *d);
      ranks.push_back(last.rank);
    }
    std::vector<Attribution> want(c.datagrams.size(), Attribution::kNone);
    want.back() = Attribution::kDirectSni;
    EXPECT_EQ(ranks, want);
    EXPECT_EQ(last.domain, "quic.split.example");
    EXPECT_EQ(r.Pending(), 0u);
    EXPECT_EQ(r.BufferedBytes(), 0u);
  }

  // A whole ClientHello in one Initial is answered at once and leaves nothing behind.
  QuicReassembly r;
  EXPECT_EQ(Client{}.Send(r, names::testing::RFC9001ClientInitial()).domain, "example.com");
  EXPECT_EQ(r.Pending(), 0u);
}

TEST(QUICReassemblyTest, WhatDoesNotBelong) {
  const Buffer hello = BrowserHello("belong.example");
  const Buffer first = Initial(Crypto(hello, 0, 1000), 0);
  const Buffer second = Initial(Crypto(hello, 1000, hello.size()), 1, kServerCID);

  // Another port is another connection: the second half alone opens nothing (its connection
  // id is the server's, so its own keys do not open it).
  QuicReassembly r;
  Client a;
  Client b;
  b.port = 50001;
  EXPECT_EQ(a.Send(r, first).rank, Attribution::kNone);
  EXPECT_EQ(b.Send(r, second).rank, Attribution::kNone);
  EXPECT_EQ(r.Pending(), 1u);
  // Too late: given up.
  EXPECT_EQ(a.Send(r, second, 6.5).rank, Attribution::kNone);
  EXPECT_EQ(r.Pending(), 0u);

  // A new connection from the same port, with a new connection id, starts afresh.
  names::testing::InitialSpec other;
  other.dcid = {9, 9, 9, 9, 9, 9, 9, 9};
  const Buffer fresh = names::testing::SealInitial(other, Crypto(hello, 0, 1000));
  EXPECT_EQ(a.Send(r, first).rank, Attribution::kNone);
  EXPECT_EQ(a.Send(r, fresh).rank, Attribution::kNone);
  EXPECT_EQ(a.Send(r, second).rank, Attribution::kNone);  // the old keys are gone
  EXPECT_EQ(r.Pending(), 1u);

  // A complete ClientHello without a name, junk and unknown frames: nothing, nothing kept.
  QuicReassembly q;
  const Buffer no_name =
      names::testing::ClientHello(names::testing::Extension(21, Buffer(1500, 0)));
  EXPECT_EQ(a.Send(q, Initial(Crypto(no_name, 0, 800), 0)).rank, Attribution::kNone);
  EXPECT_EQ(a.Send(q, Initial(Crypto(no_name, 800, 9999), 1)).rank, Attribution::kNone);
  EXPECT_EQ(a.Send(q, Initial(Concat({Buffer{0x1c, 0, 0, 0}, Crypto(hello, 0, 500)}), 2)).rank,
            Attribution::kNone);
  EXPECT_EQ(a.Send(q, testing::Text("not a quic packet at all, really not")).rank,
            Attribution::kNone);
  EXPECT_EQ(q.Pending(), 0u);
}

TEST(QUICReassemblyTest, FloodStaysWithinTheCaps) {
  ReassemblyLimits limits;
  limits.max_connections = 50;
  limits.max_bytes = 32 * 1024;
  QuicReassembly r(limits);
  const Buffer hello = BrowserHello("flood.example");
  const Buffer first = Initial(Crypto(hello, 0, 1000), 0);
  std::vector<Client> clients(500);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    clients[i].port = static_cast<std::uint16_t>(20000 + i);
    clients[i].Send(r, first);
    ASSERT_LE(r.Pending(), limits.max_connections);
    ASSERT_LE(r.BufferedBytes(), limits.max_bytes);
  }
  const Buffer second = Initial(Crypto(hello, 1000, hello.size()), 1);
  EXPECT_EQ(clients.back().Send(r, second).domain, "flood.example");
  EXPECT_EQ(clients.front().Send(r, second).rank, Attribution::kNone);  // dropped long ago

  // CRYPTO data past 16 KiB is not kept: a ClientHello that never ends is given up.
  QuicReassembly one;
  const Buffer huge = names::testing::ClientHello(
      Concat({names::testing::Extension(21, Buffer(20000, 0)),
              names::testing::ServerNameExtension({{0, "x.example"}})}));
  std::uint32_t pn = 0;
  for (std::size_t at = 0; at < huge.size(); at += 1100) {
    EXPECT_EQ(Client{}.Send(one, Initial(Crypto(huge, at, at + 1100), pn++)).rank,
              Attribution::kNone);
    ASSERT_LE(one.BufferedBytes(), kMaxFirstFlight);
  }
  EXPECT_EQ(one.Pending(), 0u);
  r.Expire(At(100));
  EXPECT_EQ(r.Pending(), 0u);
}

TEST(QUICReassemblyTest, FrameWalk) {
  StreamBuffer b(kMaxFirstFlight);
  const Buffer data = testing::Text("abcdef");
  // ACK with one more range and ECN counts, then CRYPTO.
  const Buffer ack_ecn = {0x03, 0x05, 0x00, 0x01, 0x00, 0x01, 0x01, 0x07, 0x08, 0x09};
  EXPECT_TRUE(GatherCryptoFrames(Concat({ack_ecn, CryptoFrame(0, data)}), b));
  EXPECT_EQ(b.Prefix().size(), 6u);
  // An ACK claiming more ranges than bytes follow ends the walk.
  StreamBuffer c(kMaxFirstFlight);
  EXPECT_FALSE(
      GatherCryptoFrames(Concat({Buffer{0x02, 0x05, 0x00, 0x3f, 0x00}, CryptoFrame(0, data)}), c));
  // Offsets far past the buffer are dropped, not allocated.
  EXPECT_FALSE(GatherCryptoFrames(CryptoFrame(std::uint64_t{1} << 40, data), c));
  EXPECT_EQ(c.Allocated(), 0u);
}

}  // namespace
}  // namespace vantrel::collector
