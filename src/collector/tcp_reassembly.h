// The first flight of a TCP client, put together across segments: the server name of a TLS
// ClientHello that spans several segments, and the Host of an HTTP request whose head does.
//
// Per connection (both addresses and ports, as the client sends) the bytes are gathered in
// sequence order from the connection's first payload byte: the one after a SYN the capture
// saw, or, when it saw none, the first byte of a segment of more than one byte that begins a
// ClientHello record or a request (a single byte may be a keep-alive probe). Segments before
// the first payload byte (a probe after the SYN) are ignored. Segments may come out of order or again. A connection is done, and forgotten, when
// its first bytes are neither TLS nor HTTP, when the ClientHello is complete or its
// server_name extension is all there, when the request's Host line is, or on FIN or RST.
//
// Bounded: at most kMaxFirstFlight bytes per connection, a connection is given up
// `maxAge` of capture time after it was first seen, and at most `maxConnections` are pending
// at once and at most `maxBytes` bytes held over all of them, the oldest connection dropped
// first. Not thread-safe: the capture thread owns it.
#ifndef VANTREL_COLLECTOR_TCP_REASSEMBLY_H_
#define VANTREL_COLLECTOR_TCP_REASSEMBLY_H_

#include <chrono>
#include <cstdint>
#include <utility>

#include "base/bytes.h"
#include "collector/bounded_table.h"
#include "collector/evidence.h"
#include "collector/packet.h"
#include "collector/stream_buffer.h"
#include "model/ip.h"
#include "model/model.h"

namespace vantrel::collector {

inline constexpr std::size_t kMaxFirstFlight = 16 * 1024;

struct ReassemblyLimits {
  std::chrono::nanoseconds max_age = std::chrono::seconds(5);
  std::size_t max_connections = 4096;
  std::size_t max_bytes = 4 * 1024 * 1024;
};

// Both ends of a connection as the client sends.
struct ConnectionKey {
  model::IPAddress source;
  model::IPAddress destination;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  bool operator==(const ConnectionKey&) const = default;
};

struct ConnectionKeyHash {
  std::size_t operator()(const ConnectionKey& k) const;
};

// What TCP and QUIC reassembly share: the connections whose first flight is being put
// together, of type Connection, bounded by the limits.
template <class Connection>
class FirstFlights {
 public:
  explicit FirstFlights(const ReassemblyLimits& limits)
      : connections_(limits.max_connections, limits.max_bytes), max_age_(limits.max_age) {}

  // Forgets connections first seen more than the maximum age before `now`.
  void Expire(model::TimePoint now) { connections_.Expire(now); }

  std::size_t Pending() const { return connections_.Size(); }
  // True while the first flight of the connection `key` is held, waiting for more.
  bool Waiting(const ConnectionKey& key) {
    return !connections_.Empty() && connections_.Find(key) != connections_.End();
  }
  std::size_t BufferedBytes() const { return connections_.Bytes(); }

 protected:
  using Table = BoundedTable<ConnectionKey, Connection, ConnectionKeyHash>;

  // Adds `connection`, first seen at `ts`, as the newest, in place of any with the same key;
  // it is given up the maximum age later.
  typename Table::Iterator Start(const ConnectionKey& key, model::TimePoint ts,
                                 Connection connection) {
    return connections_.Insert(key, ts + max_age_, std::move(connection));
  }

  Table connections_;

 private:
  std::chrono::nanoseconds max_age_;
};

struct TcpConnection {
  std::uint32_t base = 0;  // the sequence number of the first payload byte
  StreamBuffer stream{kMaxFirstFlight};
};

class TcpReassembly : public FirstFlights<TcpConnection> {
 public:
  explicit TcpReassembly(ReassemblyLimits limits = {}) : FirstFlights(limits) {}

  // One segment sent from `source` to `destination` (as the packet's addresses give them). A
  // name found with it: the server name as kDirectSni, a Host as kDirectHttpHost; else kNone. A
  // ClientHello or request held whole in the segment is answered at once, like any other.
  Evidence Observe(const model::IPAddress& source, const model::IPAddress& destination,
                   const TransportLayer& tcp, model::TimePoint ts);

 private:
  // Accounts for what the stream of `it` holds now.
  void Account(Table::Iterator it) { connections_.Resize(it, it->value.stream.Allocated()); }
};

// What the first bytes of a TCP client stream tell so far.
// An incomplete flight may hold evidence already: a server name whose ClientHello is waited
// for only to see whether it offers ECH.
struct FirstFlight {
  enum Status { kFound, kIncomplete, kNone } status = kNone;
  Evidence evidence;
};

// Reads the server name of the ClientHello (in one or more handshake records) or the Host of
// the HTTP request that `prefix`, the first bytes a client sent, begins with.
FirstFlight ReadFirstFlight(Bytes prefix);

// Reads the server name of the ClientHello that `handshake`, the first bytes of a handshake
// message stream (TLS records' fragments joined, or QUIC CRYPTO data), begins with. `ended`
// says that no more bytes can follow.
FirstFlight ReadClientHello(Bytes handshake, bool ended = false);

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_TCP_REASSEMBLY_H_
