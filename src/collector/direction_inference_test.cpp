/*
 * Builds IP packets in memory and checks which direction DirectionInference gives each one. The
 * table test feeds every recording to an instance of its own, packet by packet, because an answer
 * can depend on what earlier packets taught. A second test checks the port ranking that decides
 * when neither addresses nor openings do. The last one shrinks both tables to two entries and
 * checks what remains known after a third host appears.
 */
#include "collector/direction_inference.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/collector_testing.h"

namespace vantrel::collector {
namespace {

using testing::Buffer;
using testing::kACK;
using testing::kSYN;

constexpr Direction kOut = Direction::kLeaving;
constexpr Direction kIn = Direction::kArriving;
constexpr Direction kNone = Direction::kUnknown;

struct Seen {
  Buffer ip;
  Direction want;
};

Seen Tcp(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport,
         std::uint8_t flags, Direction want) {
  return {testing::IP(src, dst, kProtoTCP, testing::TCP(sport, dport, {}, flags)), want};
}
// With both ports 53 the payload must be given: one shorter than three bytes does not count as a
// query, so the destination would be taken for the client.
Seen Udp(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport, Direction want,
         Buffer payload = {}) {
  return {testing::IP(src, dst, kProtoUDP, testing::UDP(sport, dport, payload)), want};
}

// Each case is one recording, packet by packet, with the direction each must get.
TEST(DirectionInferenceTest, InfersTheLocalEndPacketByPacket) {
  // The third byte tells the two apart: 0x01 has the top bit clear, 0x81 has it set. Infer reads
  // it only when both ports are 53; otherwise the side using port 53 is the server.
  const Buffer query = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  const Buffer answer = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::vector<Seen> packets;
  };
  const Case cases[] = {
      {"the reply of a connection whose SYN was seen",
       {Tcp("192.0.2.10", 50000, "203.0.113.5", 443, kSYN, kOut),
        Tcp("203.0.113.5", 443, "192.0.2.10", 50000, kSYN | kACK, kIn),
        Tcp("203.0.113.5", 443, "192.0.2.10", 50000, kACK, kIn)}},
      // Both ends use ports that say nothing: only the SYN tells, for the whole connection.
      {"a connection between unremarkable ports",
       {Tcp("192.0.2.10", 40000, "203.0.113.5", 45000, kSYN, kOut),
        Tcp("203.0.113.5", 45000, "192.0.2.10", 40000, kACK, kIn),
        Tcp("192.0.2.10", 40000, "203.0.113.5", 45000, kACK, kOut)}},
      {"a SYN-ACK first: its receiver opened the connection",
       {Tcp("203.0.113.5", 45000, "192.0.2.10", 40000, kSYN | kACK, kIn),
        Tcp("192.0.2.10", 40000, "203.0.113.5", 45000, kACK, kOut)}},
      {"a DNS exchange, then a flow to another address between unremarkable ports",
       {Udp("192.0.2.10", 40001, "198.51.100.53", 53, kOut, query),
        Udp("198.51.100.53", 53, "192.0.2.10", 40001, kIn, answer),
        Udp("203.0.113.7", 45000, "192.0.2.10", 46000, kIn)}},
      {"DNS between two servers' port 53: the query's sender",
       {Udp("198.51.100.53", 53, "203.0.113.53", 53, kIn, answer),
        Udp("203.0.113.53", 53, "198.51.100.53", 53, kOut, query)}},
      {"a server port against an ephemeral one, no SYN seen",
       {Tcp("203.0.113.5", 443, "192.0.2.10", 50000, kACK, kIn),
        Udp("192.0.2.10", 51000, "203.0.113.6", 443, kOut),
        Tcp("192.0.2.10", 52000, "203.0.113.8", 8443, kACK, kOut),
        Tcp("203.0.113.9", 3000, "192.0.2.10", 60000, kACK, kIn)}},
      {"nothing tells",
       {Udp("192.0.2.10", 40000, "203.0.113.5", 45000, kNone),
        Udp("192.0.2.10", 123, "203.0.113.5", 123, kNone)}},
      // The recording host learned from its own SYN serves a peer that connects to it: the
      // peer's SYN arrives.
      {"a connection to a learned address",
       {Tcp("192.0.2.10", 50000, "203.0.113.5", 443, kSYN, kOut),
        Tcp("203.0.113.77", 51000, "192.0.2.10", 22, kSYN, kIn),
        Tcp("192.0.2.10", 22, "203.0.113.77", 51000, kSYN | kACK, kOut),
        Tcp("203.0.113.77", 61000, "192.0.2.10", 62000, kACK, kIn)}},
      {"IPv6",
       {Tcp("2001:db8::10", 50000, "2001:db8:1::5", 443, kSYN, kOut),
        Tcp("2001:db8:1::5", 443, "2001:db8::10", 50000, kACK, kIn)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirectionInference inference;
    int n = 0;
    for (const Seen& seen : c.packets) {
      const auto packet = Packet::FromIP(seen.ip);
      ASSERT_TRUE(packet);
      EXPECT_EQ(inference.Infer(*packet), seen.want) << "packet " << n;
      ++n;
    }
  }
}

TEST(DirectionInferenceTest, ServerPortRanks) {
  // 8443 and 5432 get rank 2 from the list of service ports, not from being below 1024. Port 0 is
  // kept out of the well-known range and falls through to 1.
  for (const auto& [port, rank] : {std::pair{443, 2}, std::pair{53, 2}, std::pair{8443, 2},
                                   std::pair{5432, 2}, std::pair{3000, 1}, std::pair{32767, 1},
                                   std::pair{32768, 0}, std::pair{65535, 0}, std::pair{0, 1}}) {
    EXPECT_EQ(ServerPortRank(static_cast<std::uint16_t>(port)), rank) << port;
  }
}

// Memory stays bounded: the oldest learned addresses and decided connections are let go, and
// what is let go is decided again by what remains.
TEST(DirectionInferenceTest, ForgetsTheOldestBeyondItsBounds) {
  DirectionInference inference(2, 2);
  // Ports 40000 and 45000 both rank 0, so without the SYN flag only a remembered address or
  // connection can decide.
  auto syn = [](const std::string& src, std::uint16_t sport) {
    return testing::IP(src, "203.0.113.5", kProtoTCP, testing::TCP(sport, 45000, {}, kSYN));
  };
  // Each SYN teaches its source and records its connection, so the third host pushes the first out
  // of both tables. The shared destination is never learned.
  for (const char* host : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    const Buffer ip = syn(host, 40000);
    ASSERT_EQ(inference.Infer(*Packet::FromIP(ip)), kOut);
  }
  EXPECT_FALSE(inference.IsLocal(*model::ParseIP("192.0.2.1")));
  EXPECT_TRUE(inference.IsLocal(*model::ParseIP("192.0.2.2")));
  EXPECT_TRUE(inference.IsLocal(*model::ParseIP("192.0.2.3")));
  // The first host's connection was forgotten with its address: its later packets between
  // unremarkable ports tell nothing any more.
  const Buffer later =
      testing::IP("192.0.2.1", "203.0.113.5", kProtoTCP, testing::TCP(40000, 45000, {}, kACK));
  // Unknown needs both entries gone: either the address or the connection, if still held, would
  // give kOut.
  EXPECT_EQ(inference.Infer(*Packet::FromIP(later)), kNone);
}

}  // namespace
}  // namespace vantrel::collector
