#include "collector/quic_reassembly.h"

#include "names/quic.h"
#include "names/tls_quic_constants.h"

namespace vantrel::collector {

bool gatherCryptoFrames(Bytes plaintext, streamBuffer& crypto) {
  bool grew = false;
  names::InitialFrameReader frames(plaintext);
  while (const auto frame = frames.Next()) {
    if (frame->type != names::kQUICFrameCrypto) continue;  // PADDING, PING, ACK
    // The buffer keeps only the first kMaxFirstFlight bytes of the stream, whatever the offset.
    grew = crypto.Add(frame->offset, frame->data) || grew;
  }
  return grew;
}

Evidence quicReassembly::Observe(const model::IPAddress& source,
                                 const model::IPAddress& destination, const TransportLayer& udp,
                                 model::TimePoint ts) {
  const auto packet = names::parseInitialHeader(udp.payload);
  if (!packet) return {};
  const connectionKey key{source, destination, udp.sourcePort, udp.destinationPort};

  table::Iterator it = connections_.Find(key);
  std::optional<std::vector<std::uint8_t>> plaintext;
  if (it != connections_.End()) {
    if (ts > it->deadline) {
      connections_.Erase(it);
      it = connections_.End();
    } else {
      plaintext = names::openInitial(udp.payload, *packet, it->value.keys);
    }
  }

  if (!plaintext) {
    // A first Initial, or a new connection from the same address and port: its own connection
    // id gives its keys.
    const auto keys = names::deriveClientInitial(packet->dcid);
    if (!keys) return {};
    plaintext = names::openInitial(udp.payload, *packet, *keys);
    if (!plaintext) return {};  // a server's Initial, or no Initial at all
    streamBuffer crypto(kMaxFirstFlight);
    gatherCryptoFrames(*plaintext, crypto);
    // An Initial that carries only a later part of the ClientHello (its first part was lost or
    // comes later) still opens the connection.
    if (crypto.Allocated() == 0) return {};
    firstFlight flight = readClientHello(crypto.Prefix(), crypto.Full());
    if (flight.status == firstFlight::kFound) {
      if (it != connections_.End()) connections_.Erase(it);
      return std::move(flight.evidence);
    }
    if (flight.status == firstFlight::kNone) return {};
    // Replaces the connection of the same ends, if one is pending.
    it = Start(key, ts, quicConnection{*keys, std::move(crypto)});
    connections_.Resize(it, it->value.crypto.Allocated());
    return {};
  }

  const bool grew = gatherCryptoFrames(*plaintext, it->value.crypto);
  connections_.Resize(it, it->value.crypto.Allocated());
  if (!grew) return {};
  firstFlight flight = readClientHello(it->value.crypto.Prefix(), it->value.crypto.Full());
  if (flight.status == firstFlight::kIncomplete) return {};
  connections_.Erase(it);
  if (flight.status == firstFlight::kFound) return std::move(flight.evidence);
  return {};
}

}  // namespace vantrel::collector
