// DNS over TCP: the messages a DNS server (port 53) sends on a TCP connection, each after a
// two-byte length, several in one segment or one across several, put together in sequence
// order (segments may come out of order or again).
//
// A connection is followed from the server's SYN-ACK, or, when the capture missed it, from a
// segment that begins a response (its length and a DNS header with the QR flag), so a capture
// that starts in the middle of a long-lived connection still reads its next answer. It is
// forgotten on FIN or RST and when given up. Bounded like the first flights (ReassemblyLimits):
// a connection is given up `max_age` after it was first seen or last completed a message, at
// most `max_connections` are held at once and at most `max_bytes` bytes over all of them, the
// oldest dropped first; a connection holds at most one largest message (kMaxDnsTcpMessage
// bytes). Not thread-safe: the capture thread owns it.
#ifndef VANTREL_COLLECTOR_DNS_TCP_H_
#define VANTREL_COLLECTOR_DNS_TCP_H_

#include <cstdint>
#include <functional>

#include "base/bytes.h"
#include "collector/packet.h"
#include "collector/stream_buffer.h"
#include "collector/tcp_reassembly.h"
#include "model/ip.h"
#include "model/model.h"

namespace vantrel::collector {

// A length and the longest message it can give.
inline constexpr std::size_t kMaxDnsTcpMessage = 2 + 65535;

struct DnsTcpStream {
  std::uint32_t base = 0;  // the sequence number of the first byte held
  StreamBuffer stream{kMaxDnsTcpMessage};
};

class DnsTcpReassembly : public FirstFlights<DnsTcpStream> {
 public:
  using OnMessage = std::function<void(Bytes)>;

  explicit DnsTcpReassembly(ReassemblyLimits limits = {}) : FirstFlights(limits) {}

  // One segment sent from `source` (the server) to `destination`. Calls `on_message` with
  // each message it completes, in stream order, and returns how many it did.
  int Observe(const model::IPAddress& source, const model::IPAddress& destination,
              const TransportLayer& tcp, model::TimePoint ts, const OnMessage& on_message);
};

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_DNS_TCP_H_
