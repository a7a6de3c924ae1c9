// The connection-table snapshot: the internet sockets the system reports at this moment that
// have a routable remote end, each with its owning process. Needs no special rights, but
// without root the system shows only the invoking user's processes.
#ifndef VANTREL_COLLECTOR_SNAPSHOT_H_
#define VANTREL_COLLECTOR_SNAPSHOT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/model.h"

namespace vantrel::collector {

// One row of the system's socket listing.
struct SocketRow {
  std::int32_t pid = 0;
  int type = 0;  // 1 for stream (TCP), 2 for datagram (UDP)
  model::IPAddress local_ip;
  std::uint16_t local_port = 0;
  model::IPAddress remote_ip;  // the unspecified address when the socket has no remote end
  std::uint16_t remote_port = 0;
  std::string state;  // the TCP state, such as "ESTABLISHED"; may be empty
};

// Every TCP and UDP socket over IPv4 and IPv6 whose owning process this process can see, in
// the system's order. Sockets without a visible owner (another user's without root, TIME_WAIT
// remnants) are not listed. Fails when the system's listing facility fails.
Result<std::vector<SocketRow>> ListSockets();

// The rows worth recording, as connections: a routable remote address and a non-zero remote
// port; the state plays no part. Order kept, nothing merged.
std::vector<model::Connection> ConnectionsFromRows(const std::vector<SocketRow>& rows);

class Snapshotter {
 public:
  // The current connections (process name and path left empty for identity resolution to
  // fill); the listing's error unchanged on failure.
  Result<std::vector<model::Connection>> Snapshot() const;
};

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_SNAPSHOT_H_
