// The direction of packets whose recording does not say it (Ethernet, raw IP, loopback):
// which end of each connection is the recording host's, inferred from the traffic itself.
//
// For each packet, in this order:
//   1. an address learned as local earlier in the recording, when only one end has one;
//   2. what was decided for the connection before (from its SYN);
//   3. a TCP SYN comes from the local end, a SYN-ACK goes to it;
//   4. a DNS query comes from the local end, its answer goes to it;
//   5. a well-known server port against an ephemeral one: the ephemeral end is local.
// Rules 3 and 4 teach the local address for the rest of the recording. Where no rule decides,
// the direction stays unknown. Memory is bounded: at most kMaxLocalAddresses addresses and
// kMaxDecidedConnections connections are kept, the oldest let go first.
//
// Not thread-safe; one per capture run. No <expected> (reached by the fuzz targets).
#ifndef VANTREL_COLLECTOR_DIRECTION_INFERENCE_H_
#define VANTREL_COLLECTOR_DIRECTION_INFERENCE_H_

#include <cstddef>
#include <cstdint>

#include "collector/bounded_table.h"
#include "collector/packet.h"
#include "collector/record.h"
#include "model/ip.h"

namespace vantrel::collector {

inline constexpr std::size_t kMaxLocalAddresses = 1024;
inline constexpr std::size_t kMaxDecidedConnections = 16384;

// How strongly a port marks its end as the server: 2 for well-known service ports, 1 for other
// registered ports, 0 for the ephemeral range (32768 and up) that clients bind.
int ServerPortRank(std::uint16_t port);

class DirectionInference {
 public:
  explicit DirectionInference(std::size_t max_addresses = kMaxLocalAddresses,
                              std::size_t max_connections = kMaxDecidedConnections)
      : local_(max_addresses, max_addresses), decided_(max_connections, max_connections) {}

  // The direction of `packet` seen from the recording host: kLeaving when its source is the
  // local end, kArriving when its destination is, kUnknown when nothing tells.
  Direction Infer(const Packet& packet);

  // True when `address` has been learned as local.
  bool IsLocal(const model::IPAddress& address);

 private:
  struct Endpoint {
    model::IPAddress ip;
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
  };
  // A connection with its ends in a fixed order (the lower first), so both directions meet.
  struct ConnectionKey {
    Endpoint low;
    Endpoint high;
    Transport proto = Transport::kTCP;
    bool operator==(const ConnectionKey&) const = default;
  };
  struct ConnectionHash {
    std::size_t operator()(const ConnectionKey& k) const;
  };
  struct Empty {};

  void Learn(const model::IPAddress& address);

  BoundedTable<model::IPAddress, Empty> local_;
  BoundedTable<ConnectionKey, bool, ConnectionHash> decided_;  // true: the low end is local
};

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_DIRECTION_INFERENCE_H_
