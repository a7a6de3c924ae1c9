#include "collector/tcp_reassembly.h"

#include <vector>

#include "base/hash.h"
#include "collector/http_host.h"
#include "names/ech.h"
#include "names/sni.h"
#include "names/tls_quic_constants.h"

namespace vantrel::collector {
namespace {

using names::kTLSContentHandshake;
using names::kTLSHandshakeClientHello;
using names::kTLSRecordHeaderSize;

// The handshake messages carried by the handshake records at the start of `prefix`, joined.
// `ended` is set when a record of another type follows, so the handshake cannot go on.
std::vector<std::uint8_t> HandshakeBytes(Bytes prefix, bool& ended) {
  std::vector<std::uint8_t> out;
  ByteReader r(prefix);
  ended = false;
  while (r.Remaining() >= kTLSRecordHeaderSize) {
    if (*r.PeekU8() != kTLSContentHandshake) {
      ended = true;
      break;
    }
    r.Skip(3);  // content type and the record version, which is not examined
    const std::uint16_t length = *r.U16();
    const Bytes fragment = r.TakeUpTo(length);
    out.insert(out.end(), fragment.begin(), fragment.end());
    if (fragment.size() < length) break;  // the record goes on past the prefix
  }
  return out;
}

FirstFlight ReadTls(Bytes prefix) {
  // The usual case, one record, is read in place; several are joined first.
  ByteReader r(prefix);
  r.Skip(3);
  const auto length = r.U16();
  std::vector<std::uint8_t> joined;
  bool ended = false;
  Bytes handshake;
  if (length && r.Remaining() <= *length) {
    handshake = r.Rest();
  } else {
    joined = HandshakeBytes(prefix, ended);
    handshake = joined;
  }
  return ReadClientHello(handshake, ended);
}

}  // namespace

FirstFlight ReadClientHello(Bytes handshake, bool ended) {
  if (handshake.empty()) return {ended ? FirstFlight::kNone : FirstFlight::kIncomplete, {}};
  if (handshake[0] != kTLSHandshakeClientHello) return {};
  ByteReader h(handshake);
  h.Skip(1);
  const auto message_length = h.U24();
  const bool whole = ended || (message_length && h.Remaining() >= *message_length);
  // A name found in a part of the message is final: the parser finds one only inside a
  // server_name extension that is wholly present. Whether the message offers ECH may still be
  // open, though (extensions come in any order): then the name waits for the rest, and is given
  // as it is if the rest never comes.
  const auto extensions = names::FindClientHelloExtensions(handshake);
  auto name = extensions ? names::SniFromExtensions(extensions->present) : std::nullopt;
  if (name) {
    bool known = false;
    FirstFlight flight{FirstFlight::kFound, {std::move(*name), model::Attribution::kDirectSni}};
    flight.evidence.ech_offer = names::EchOfferFromExtensions(*extensions, &known);
    if (!known && !whole) flight.status = FirstFlight::kIncomplete;
    return flight;
  }
  if (whole) return {};
  return {FirstFlight::kIncomplete, {}};
}

FirstFlight ReadFirstFlight(Bytes prefix) {
  if (prefix.empty()) return {FirstFlight::kIncomplete, {}};
  if (prefix[0] == kTLSContentHandshake) return ReadTls(prefix);
  if (!LooksLikeHttpRequest(prefix)) return {};
  HTTPHost host = HostFromHTTPRequest(prefix);
  switch (host.status) {
    case HostScan::kFound:
      return {FirstFlight::kFound, {std::move(host.host), model::Attribution::kDirectHttpHost}};
    case HostScan::kIncomplete:
      return {FirstFlight::kIncomplete, {}};
    case HostScan::kNone:
      break;
  }
  return {};
}

std::size_t ConnectionKeyHash::operator()(const ConnectionKey& k) const {
  const std::hash<model::IPAddress> hash;
  const std::size_t h = HashMix(hash(k.source), hash(k.destination));
  return HashMix(h, std::uint64_t{k.source_port} << 16 | k.destination_port);
}

Evidence TcpReassembly::Observe(const model::IPAddress& source, const model::IPAddress& destination,
                                const TransportLayer& tcp, model::TimePoint ts) {
  const bool closing = (tcp.flags & (kTCPFin | kTCPRst)) != 0;
  const bool opening = (tcp.flags & kTCPSyn) != 0 && (tcp.flags & kTCPAck) == 0;
  if (!opening && tcp.payload.empty() && (!closing || connections_.Empty())) return {};
  const ConnectionKey key{source, destination, tcp.source_port, tcp.destination_port};
  if (opening) {
    // The first payload byte follows the SYN's own sequence number.
    Start(key, ts, TcpConnection{tcp.sequence + 1});
    return {};
  }

  if (const Table::Iterator it = connections_.Find(key); it != connections_.End()) {
    if (ts > it->deadline || tcp.payload.empty()) {
      // Given up, or closed: a server name found in what was held (waiting to see whether the
      // ClientHello offers ECH) is given all the same.
      Evidence held = ReadFirstFlight(it->value.stream.Prefix()).evidence;
      connections_.Erase(it);
      if (held.rank != model::Attribution::kNone) return held;
    } else {
      // Sequence numbers wrap: the distance from the base is taken modulo 2^32.
      const auto relative = static_cast<std::int32_t>(tcp.sequence - it->value.base);
      Bytes data = tcp.payload;
      std::uint64_t offset = 0;
      if (relative < 0) {
        const auto before = static_cast<std::uint64_t>(-static_cast<std::int64_t>(relative));
        if (before >= data.size()) return {};  // all of it precedes the stream
        data = data.subspan(static_cast<std::size_t>(before));
      } else {
        offset = static_cast<std::uint64_t>(relative);
      }
      const bool grew = it->value.stream.Add(offset, data);
      Account(it);
      if (!grew) {
        if (!closing) return {};
        Evidence held = ReadFirstFlight(it->value.stream.Prefix()).evidence;
        connections_.Erase(it);
        return held;
      }
      FirstFlight flight = ReadFirstFlight(it->value.stream.Prefix());
      if (flight.status == FirstFlight::kIncomplete && !it->value.stream.Full() && !closing) {
        return {};
      }
      connections_.Erase(it);
      // An incomplete flight given up may still hold a name found in its first part.
      return std::move(flight.evidence);
    }
  }

  // No connection waits for this segment: it may begin a first flight of its own (the capture
  // missed the SYN). A single byte does not: it cannot be told from a keep-alive probe (the
  // byte before the next one to send, sent again), and the flight may begin right after it.
  if (tcp.payload.size() <= 1) return {};
  if (tcp.payload[0] != kTLSContentHandshake && !LooksLikeHttpRequest(tcp.payload)) return {};
  FirstFlight flight = ReadFirstFlight(tcp.payload);
  if (flight.status == FirstFlight::kFound) return std::move(flight.evidence);
  if (flight.status == FirstFlight::kIncomplete && !closing) {
    const Table::Iterator it = Start(key, ts, TcpConnection{tcp.sequence});
    it->value.stream.Add(0, tcp.payload);
    Account(it);
    return {};
  }
  return std::move(flight.evidence);
}

}  // namespace vantrel::collector
