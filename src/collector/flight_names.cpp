/*
 * Sorts packets by transport and port and hands them to the assembler that can name their
 * connection: TCP flights, QUIC flights or DNS streams. The assemblers keep state between packets,
 * so a connection's packets must go through the same object, and Expire passes the time to all
 * three.
 */
#include "collector/flight_names.h"

#include "names/tls_quic_constants.h"

namespace vantrel::collector {

Evidence FlightNames::FirstFlight(const model::IPAddress& source,
                                  const model::IPAddress& destination,
                                  const TransportLayer& transport, model::TimePoint ts) {
  if (transport.kind == Transport::kTCP) {
    return tcp_flights_.Observe(source, destination, transport, ts);
  }
  if (transport.destination_port == names::kQUICPort) {
    return quic_flights_.Observe(source, destination, transport, ts);
  }
  return {};
}

bool FlightNames::Waiting(const model::IPAddress& source, const model::IPAddress& destination,
                          const TransportLayer& transport) {
  // Source comes first, so the caller must pass the ends in the same direction as to FirstFlight.
  const ConnectionKey key{source, destination, transport.source_port, transport.destination_port};
  if (transport.kind == Transport::kTCP) return tcp_flights_.Waiting(key);
  if (transport.destination_port == names::kQUICPort) return quic_flights_.Waiting(key);
  return false;
}

int FlightNames::Dns(const TransportLayer& transport, const model::IPAddress& source,
                     const model::IPAddress& destination, const LocalProcess& receiver,
                     model::TimePoint ts, DnsCache& cache, Sink& sink, std::string* question) {
  std::string asked;
  // Keeps the first question that is not empty; later messages in the same segment leave it alone.
  const auto take_question = [&] {
    if (question != nullptr && question->empty()) *question = model::NormalizeFQDN(asked);
  };
  if (transport.kind == Transport::kUDP) {
    const int handled = HandleDns(transport, receiver, ts, cache, sink, &asked);
    take_question();
    return handled;
  }
  // Over TCP only the server's side is followed; client segments add nothing.
  if (transport.source_port != kDNSPort) return 0;
  int handled = 0;
  // One segment may complete several messages or none, so the counts are summed. Each message
  // replaces the payload in a copy of the packet, because HandleDns takes a whole message, not a
  // piece of the stream.
  dns_streams_.Observe(source, destination, transport, ts, [&](Bytes message) {
    TransportLayer carried = transport;
    carried.payload = message;
    handled += HandleDns(carried, receiver, ts, cache, sink, &asked);
    take_question();
  });
  return handled;
}

void FlightNames::BeginDnsStream(const model::IPAddress& source,
                                 const model::IPAddress& destination,
                                 const TransportLayer& transport, model::TimePoint ts) {
  TransportLayer syn_ack = transport;
  syn_ack.flags = kTCPSyn | kTCPAck;
  // A SYN takes up one sequence number, so a payload starting at 1000 needs a SYN-ACK at 999. The
  // payload itself is not consumed here: the packet still has to go through Dns afterwards.
  syn_ack.sequence = transport.sequence - 1;
  syn_ack.payload = {};
  dns_streams_.Observe(source, destination, syn_ack, ts, [](Bytes) {});
}

void FlightNames::Expire(model::TimePoint now) {
  tcp_flights_.Expire(now);
  quic_flights_.Expire(now);
  dns_streams_.Expire(now);
}

}  // namespace vantrel::collector
