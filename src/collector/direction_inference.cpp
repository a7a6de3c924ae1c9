#include "collector/direction_inference.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <tuple>

#include "base/hash.h"

namespace vantrel::collector {
namespace {

constexpr std::uint16_t kDNSPort = 53;
constexpr std::uint16_t kFirstEphemeralPort = 32768;

// Registered ports above 1023 that are as surely a server's as the well-known ones: databases,
// proxies, messaging, remote desktops, alternative web ports.
constexpr std::array<std::uint16_t, 24> kServicePorts = {
    1433, 1521, 1883, 2049, 3128, 3306, 3389, 3478, 5060, 5061, 5222, 5223,
    5228, 5349, 5432, 5900, 6379, 6443, 8000, 8080, 8443, 8883, 9418, 27017};

std::uint64_t Half(const model::IPAddress& ip, std::size_t offset) {
  std::uint64_t value = 0;
  std::memcpy(&value, ip.bytes.data() + offset, sizeof value);
  return value;
}

bool Before(const model::IPAddress& a, std::uint16_t a_port, const model::IPAddress& b,
            std::uint16_t b_port) {
  return std::tie(a.bytes, a_port) < std::tie(b.bytes, b_port);
}

// Whether a DNS message on UDP is a query: the QR bit of its third byte is clear.
bool IsDNSQuery(Bytes payload) { return payload.size() >= 3 && (payload[2] & 0x80) == 0; }

}  // namespace

int ServerPortRank(std::uint16_t port) {
  if (port != 0 && port < 1024) return 2;
  if (std::find(kServicePorts.begin(), kServicePorts.end(), port) != kServicePorts.end()) return 2;
  return port < kFirstEphemeralPort ? 1 : 0;
}

std::size_t DirectionInference::ConnectionHash::operator()(const ConnectionKey& k) const {
  std::size_t h = HashMix(0, Half(k.low.ip, 0));
  h = HashMix(h, Half(k.low.ip, 8));
  h = HashMix(h, Half(k.high.ip, 0));
  h = HashMix(h, Half(k.high.ip, 8));
  return HashMix(h, std::uint64_t{k.low.port} << 24 | std::uint64_t{k.high.port} << 8 |
                        static_cast<std::uint64_t>(k.proto));
}

bool DirectionInference::IsLocal(const model::IPAddress& address) {
  return !local_.Empty() && local_.Find(address) != local_.End();
}

void DirectionInference::Learn(const model::IPAddress& address) {
  if (local_.Find(address) == local_.End()) local_.Insert(address, {}, Empty{});
}

Direction DirectionInference::Infer(const Packet& packet) {
  const auto transport = packet.DecodeTransport();
  if (!transport) return Direction::kUnknown;
  const model::IPAddress source = model::IPFromBytes(packet.Source());
  const model::IPAddress destination = model::IPFromBytes(packet.Destination());

  // 1. One end is an address this recording has shown to be local.
  const bool source_local = IsLocal(source);
  if (source_local != IsLocal(destination)) {
    return source_local ? Direction::kLeaving : Direction::kArriving;
  }

  // 2. The connection was decided before.
  const bool source_low =
      Before(source, transport->source_port, destination, transport->destination_port);
  ConnectionKey key;
  key.low = source_low ? Endpoint{source, transport->source_port}
                       : Endpoint{destination, transport->destination_port};
  key.high = source_low ? Endpoint{destination, transport->destination_port}
                        : Endpoint{source, transport->source_port};
  key.proto = transport->kind;
  if (const auto it = decided_.Find(key); it != decided_.End()) {
    return it->value == source_low ? Direction::kLeaving : Direction::kArriving;
  }

  // 3 and 4: a connection's opening or a DNS exchange names its client, which is local; the
  // address is then known for the rest of the recording.
  std::optional<bool> source_is_client;
  if (transport->kind == Transport::kTCP && (transport->flags & kTCPSyn) != 0) {
    source_is_client = (transport->flags & kTCPAck) == 0;
  } else if (transport->source_port == kDNSPort && transport->destination_port != kDNSPort) {
    source_is_client = false;
  } else if (transport->destination_port == kDNSPort && transport->source_port != kDNSPort) {
    source_is_client = true;
  } else if (transport->kind == Transport::kUDP && transport->source_port == kDNSPort &&
             transport->destination_port == kDNSPort) {
    source_is_client = IsDNSQuery(transport->payload);
  }
  if (source_is_client) {
    Learn(*source_is_client ? source : destination);
    if (transport->kind == Transport::kTCP) {
      decided_.Insert(key, {}, *source_is_client == source_low);
    }
    return *source_is_client ? Direction::kLeaving : Direction::kArriving;
  }

  // 5. A server's port against a client's.
  const int source_rank = ServerPortRank(transport->source_port);
  const int destination_rank = ServerPortRank(transport->destination_port);
  if (source_rank == destination_rank) return Direction::kUnknown;
  return source_rank < destination_rank ? Direction::kLeaving : Direction::kArriving;
}

}  // namespace vantrel::collector
