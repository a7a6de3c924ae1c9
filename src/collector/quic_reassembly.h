// The server name of a QUIC ClientHello that spans several client Initial packets.
//
// Per connection (both addresses and ports, as the client sends) the keys are those of the
// Destination Connection ID of the client's first Initial: later Initials may carry the
// server's chosen connection ID but are still protected with them. Each Initial is decrypted,
// its CRYPTO frames (in any order, with PADDING, PING and ACK frames between, ranges possibly
// sent again) are placed by offset, and the ClientHello is read once it is complete or its
// server_name extension is all there. A ClientHello held whole in one Initial is answered at
// once, like any other.
//
// Bounded like the TCP side (reassemblyLimits): at most kMaxFirstFlight CRYPTO bytes per
// connection, a connection given up `maxAge` after it was first seen, a cap on connections
// and on bytes held, the oldest dropped first. Not thread-safe: the capture thread owns it.
#ifndef VANTREL_COLLECTOR_QUIC_REASSEMBLY_H_
#define VANTREL_COLLECTOR_QUIC_REASSEMBLY_H_

#include "base/bytes.h"
#include "collector/bounded_table.h"
#include "collector/evidence.h"
#include "collector/packet.h"
#include "collector/stream_buffer.h"
#include "collector/tcp_reassembly.h"
#include "model/ip.h"
#include "model/model.h"
#include "names/quic_crypto.h"

namespace vantrel::collector {

struct QuicConnection {
  names::InitialKeys keys;  // those of the client's first Destination Connection ID
  StreamBuffer crypto{kMaxFirstFlight};
};

class QuicReassembly : public FirstFlights<QuicConnection> {
 public:
  explicit QuicReassembly(ReassemblyLimits limits = {}) : FirstFlights(limits) {}

  // One UDP datagram sent from `source` to `destination`. The server name (kDirectSni) once
  // the Initials so far hold it; else kNone.
  Evidence Observe(const model::IPAddress& source, const model::IPAddress& destination,
                   const TransportLayer& udp, model::TimePoint ts);
};

// Places the CRYPTO frames of a decrypted Initial payload in `crypto`. PADDING, PING and ACK
// frames are stepped over; any other frame, or one cut off, ends the walk. True when the
// contiguous start of the CRYPTO stream grew.
bool GatherCryptoFrames(Bytes plaintext, StreamBuffer& crypto);

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_QUIC_REASSEMBLY_H_
