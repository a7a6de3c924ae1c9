#include "collector/quic_reassembly.h"

#include "names/quic.h"

namespace vantrel::collector {
namespace {

constexpr std::uint8_t kFramePadding = 0x00;
constexpr std::uint8_t kFramePing = 0x01;
constexpr std::uint8_t kFrameAck = 0x02;
constexpr std::uint8_t kFrameAckECN = 0x03;
constexpr std::uint8_t kFrameCrypto = 0x06;

// Steps over an ACK frame after its type byte (RFC 9000, section 19.3).
bool skipAck(ByteReader& r, bool ecn) {
  const auto largest = r.QUICVarint();
  const auto delay = r.QUICVarint();
  const auto ranges = r.QUICVarint();
  const auto firstRange = r.QUICVarint();
  if (!largest || !delay || !ranges || !firstRange) return false;
  // Each further range takes at least two bytes: a count beyond what is left is malformed.
  if (*ranges > r.Remaining() / 2) return false;
  for (std::uint64_t i = 0; i < 2 * *ranges; ++i) {
    if (!r.QUICVarint()) return false;
  }
  for (int i = 0; ecn && i < 3; ++i) {
    if (!r.QUICVarint()) return false;
  }
  return true;
}

}  // namespace

bool gatherCryptoFrames(Bytes plaintext, streamBuffer& crypto) {
  bool grew = false;
  ByteReader r(plaintext);
  while (const auto type = r.U8()) {
    if (*type == kFramePadding || *type == kFramePing) continue;
    if (*type == kFrameAck || *type == kFrameAckECN) {
      if (!skipAck(r, *type == kFrameAckECN)) break;
      continue;
    }
    if (*type != kFrameCrypto) break;
    const auto offset = r.QUICVarint();
    if (!offset) break;
    const auto length = r.QUICVarint();
    if (!length) break;
    const auto data = r.Take(*length);
    if (!data) break;
    // The buffer keeps only the first kMaxFirstFlight bytes of the stream, whatever the offset.
    grew = crypto.Add(*offset, *data) || grew;
  }
  return grew;
}

Evidence quicReassembly::Observe(Bytes source, Bytes destination, const TransportLayer& udp,
                                 model::TimePoint ts) {
  const auto packet = names::parseInitialHeader(udp.payload);
  if (!packet) return {};
  const connectionKey key =
      connectionKey::Of(source, destination, udp.sourcePort, udp.destinationPort);

  list::iterator it = order_.end();
  std::optional<std::vector<std::uint8_t>> plaintext;
  if (const auto found = index_.find(key); found != index_.end()) {
    it = found->second;
    if (ts > it->deadline) {
      erase(it);
      it = order_.end();
    } else {
      plaintext = names::openInitial(udp.payload, *packet, it->keys);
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
      if (it != order_.end()) erase(it);
      return std::move(flight.evidence);
    }
    if (flight.status == firstFlight::kNone) return {};
    if (it != order_.end()) erase(it);
    while (!order_.empty() && index_.size() >= limits_.maxConnections) erase(order_.begin());
    order_.push_back(connection{key, *keys, ts + limits_.maxAge, std::move(crypto)});
    it = std::prev(order_.end());
    index_.emplace(key, it);
    bytes_ += it->crypto.Allocated();
    budget(it);
    return {};
  }

  const std::size_t allocated = it->crypto.Allocated();
  const bool grew = gatherCryptoFrames(*plaintext, it->crypto);
  bytes_ += it->crypto.Allocated() - allocated;
  budget(it);
  if (!grew) return {};
  firstFlight flight = readClientHello(it->crypto.Prefix(), it->crypto.Full());
  if (flight.status == firstFlight::kIncomplete) return {};
  erase(it);
  if (flight.status == firstFlight::kFound) return std::move(flight.evidence);
  return {};
}

void quicReassembly::Expire(model::TimePoint now) {
  while (!order_.empty() && order_.front().deadline < now) erase(order_.begin());
}

void quicReassembly::erase(list::iterator it) {
  bytes_ -= it->crypto.Allocated();
  index_.erase(it->key);
  order_.erase(it);
}

void quicReassembly::budget(list::iterator current) {
  while (bytes_ > limits_.maxBytes) {
    list::iterator victim = order_.begin();
    if (victim == current) ++victim;
    if (victim == order_.end()) break;
    erase(victim);
  }
}

}  // namespace vantrel::collector
