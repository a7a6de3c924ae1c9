#include "collector/quic_reassembly.h"

#include "names/quic.h"
#include "names/tls_quic_constants.h"

namespace vantrel::collector {

bool GatherCryptoFrames(Bytes plaintext, StreamBuffer& crypto) {
  bool grew = false;
  names::InitialFrameReader frames(plaintext);
  while (const auto frame = frames.Next()) {
    if (frame->type != names::kQUICFrameCrypto) continue;  // PADDING, PING, ACK
    // The buffer keeps only the first kMaxFirstFlight bytes of the stream, whatever the offset.
    grew = crypto.Add(frame->offset, frame->data) || grew;
  }
  return grew;
}

Evidence QuicReassembly::Observe(const model::IPAddress& source,
                                 const model::IPAddress& destination, const TransportLayer& udp,
                                 model::TimePoint ts) {
  const auto packet = names::ParseInitialHeader(udp.payload);
  if (!packet) return {};
  const ConnectionKey key{source, destination, udp.source_port, udp.destination_port};

  Table::Iterator it = connections_.Find(key);
  std::optional<std::vector<std::uint8_t>> plaintext;
  if (it != connections_.End()) {
    if (ts > it->deadline) {
      connections_.Erase(it);
      it = connections_.End();
    } else {
      plaintext = names::OpenInitial(udp.payload, *packet, it->value.keys);
    }
  }

  if (!plaintext) {
    // A first Initial, or a new connection from the same address and port: its own connection
    // id gives its keys.
    const auto keys = names::DeriveClientInitial(packet->dcid);
    if (!keys) return {};
    plaintext = names::OpenInitial(udp.payload, *packet, *keys);
    if (!plaintext) return {};  // a server's Initial, or no Initial at all
    StreamBuffer crypto(kMaxFirstFlight);
    GatherCryptoFrames(*plaintext, crypto);
    // An Initial that carries only a later part of the ClientHello (its first part was lost or
    // comes later) still opens the connection.
    if (crypto.Allocated() == 0) return {};
    FirstFlight flight = ReadClientHello(crypto.Prefix(), crypto.Full());
    if (flight.status == FirstFlight::kFound) {
      if (it != connections_.End()) connections_.Erase(it);
      return std::move(flight.evidence);
    }
    if (flight.status == FirstFlight::kNone) return {};
    // Replaces the connection of the same ends, if one is pending.
    it = Start(key, ts, QuicConnection{*keys, std::move(crypto)});
    connections_.Resize(it, it->value.crypto.Allocated());
    return {};
  }

  const bool grew = GatherCryptoFrames(*plaintext, it->value.crypto);
  connections_.Resize(it, it->value.crypto.Allocated());
  if (!grew) return {};
  FirstFlight flight = ReadClientHello(it->value.crypto.Prefix(), it->value.crypto.Full());
  if (flight.status == FirstFlight::kIncomplete) return {};
  connections_.Erase(it);
  return std::move(flight.evidence);
}

}  // namespace vantrel::collector
