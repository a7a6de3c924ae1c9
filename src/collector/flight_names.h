// What names a connection from its own packets, for every capturer: the first flight of a
// client (a TLS ClientHello or HTTP request head over TCP, gathered across segments; a QUIC
// Initial to port 443) and the DNS answers it receives (over UDP, or from the server's side of
// a TCP connection), which go into the DNS cache and to the sink.
//
// Not thread-safe: the capture thread owns it.
#ifndef VANTREL_COLLECTOR_FLIGHT_NAMES_H_
#define VANTREL_COLLECTOR_FLIGHT_NAMES_H_

#include <cstdint>

#include "collector/capturer.h"
#include "collector/dns_cache.h"
#include "collector/dns_tcp.h"
#include "collector/evidence.h"
#include "collector/packet.h"
#include "collector/quic_reassembly.h"
#include "collector/tcp_reassembly.h"
#include "model/ip.h"
#include "model/model.h"

namespace vantrel::collector {

class FlightNames {
 public:
  // The name the first flight of a packet sent from `source` to `destination` gives, once
  // its bytes are all there; no evidence before then, or when it gives none.
  Evidence FirstFlight(const model::IPAddress& source, const model::IPAddress& destination,
                       const TransportLayer& transport, model::TimePoint ts);
  // True while the first flight of the packet's connection is being gathered.
  bool Waiting(const model::IPAddress& source, const model::IPAddress& destination,
               const TransportLayer& transport);
  // Hands the DNS answers a packet from or to port 53 carries to `cache` and `sink`, as
  // received by `receiver`; returns how many addresses it handled. `question`, when given and
  // empty, is set to the first question of the first response the packet completed
  // (canonical; empty for none).
  int Dns(const TransportLayer& transport, const model::IPAddress& source,
          const model::IPAddress& destination, const LocalProcess& receiver,
          model::TimePoint ts, DnsCache& cache, Sink& sink, std::string* question = nullptr);
  // Reads the DNS server's TCP stream of the packet's connection from the packet's first
  // payload byte on, as though its SYN-ACK had been seen (for a capture that sees only
  // payloads).
  void BeginDnsStream(const model::IPAddress& source, const model::IPAddress& destination,
                      const TransportLayer& transport, model::TimePoint ts);
  // Gives up what has waited too long at `now`.
  void Expire(model::TimePoint now);

 private:
  TcpReassembly tcp_flights_;
  QuicReassembly quic_flights_;
  DnsTcpReassembly dns_streams_;
};

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_FLIGHT_NAMES_H_
