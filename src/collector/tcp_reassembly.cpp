#include "collector/tcp_reassembly.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "collector/http_host.h"
#include "names/sni.h"

namespace vantrel::collector {
namespace {

constexpr std::uint8_t kTLSHandshake = 22;
constexpr std::uint8_t kClientHello = 1;
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kHandshakeHeader = 4;

constexpr std::uint8_t kTCPFin = 0x01;
constexpr std::uint8_t kTCPSyn = 0x02;
constexpr std::uint8_t kTCPRst = 0x04;
constexpr std::uint8_t kTCPAck = 0x10;

constexpr int kRankServerName = 5;
constexpr int kRankHTTPHost = 4;

// The handshake messages carried by the handshake records at the start of `prefix`, joined.
// `ended` is set when a record of another type follows, so the handshake cannot go on.
std::vector<std::uint8_t> handshakeBytes(Bytes prefix, bool& ended) {
  std::vector<std::uint8_t> out;
  ByteReader r(prefix);
  ended = false;
  while (r.Remaining() >= kRecordHeader) {
    if (*r.PeekU8() != kTLSHandshake) {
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

firstFlight readTLS(Bytes prefix) {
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
    joined = handshakeBytes(prefix, ended);
    handshake = joined;
  }
  return readClientHello(handshake, ended);
}

}  // namespace

firstFlight readClientHello(Bytes handshake, bool ended) {
  if (handshake.empty()) return {ended ? firstFlight::kNone : firstFlight::kIncomplete, {}};
  if (handshake[0] != kClientHello) return {};
  // A name found in a part of the message is final: the parser finds one only inside a
  // server_name extension that is wholly present.
  if (auto name = names::SNIFromHandshake(handshake)) {
    return {firstFlight::kFound, {std::move(*name), kRankServerName}};
  }
  ByteReader h(handshake);
  h.Skip(1);
  const auto messageLength = h.U24();
  if (ended || (messageLength && h.Remaining() >= *messageLength)) return {};
  return {firstFlight::kIncomplete, {}};
}

firstFlight readFirstFlight(Bytes prefix) {
  if (prefix.empty()) return {firstFlight::kIncomplete, {}};
  if (prefix[0] == kTLSHandshake) return readTLS(prefix);
  if (!looksLikeHTTPRequest(prefix)) return {};
  HTTPHost host = HostFromHTTPRequest(prefix);
  switch (host.status) {
    case HostScan::kFound:
      return {firstFlight::kFound, {std::move(host.host), kRankHTTPHost}};
    case HostScan::kIncomplete:
      return {firstFlight::kIncomplete, {}};
    case HostScan::kNone:
      break;
  }
  return {};
}

connectionKey connectionKey::Of(Bytes source, Bytes destination, std::uint16_t sourcePort,
                                std::uint16_t destinationPort) {
  connectionKey k;
  std::memcpy(k.source.data(), source.data(), std::min(source.size(), k.source.size()));
  std::memcpy(k.destination.data(), destination.data(),
              std::min(destination.size(), k.destination.size()));
  k.sourcePort = sourcePort;
  k.destinationPort = destinationPort;
  k.version = source.size() == 4 ? 4 : 6;
  return k;
}

std::size_t connectionKeyHash::operator()(const connectionKey& k) const {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ (std::uint64_t{k.sourcePort} << 16) ^
                    k.destinationPort ^ (std::uint64_t{k.version} << 32);
  const auto mix = [&h](const std::array<std::uint8_t, 16>& a) {
    std::uint64_t w[2];
    std::memcpy(w, a.data(), sizeof w);
    for (const std::uint64_t x : w) {
      h ^= x;
      h *= 0xff51afd7ed558ccdULL;
      h ^= h >> 33;
    }
  };
  mix(k.source);
  mix(k.destination);
  return static_cast<std::size_t>(h);
}

Evidence tcpReassembly::Observe(Bytes source, Bytes destination, const TransportLayer& tcp,
                                model::TimePoint ts) {
  const bool closing = (tcp.flags & (kTCPFin | kTCPRst)) != 0;
  const bool opening = (tcp.flags & kTCPSyn) != 0 && (tcp.flags & kTCPAck) == 0;
  if (!opening && tcp.payload.empty() && (!closing || index_.empty())) return {};
  const connectionKey key =
      connectionKey::Of(source, destination, tcp.sourcePort, tcp.destinationPort);
  if (opening) {
    // The first payload byte follows the SYN's own sequence number.
    start(key, tcp.sequence + 1, ts);
    return {};
  }

  if (!index_.empty()) {
    if (const auto found = index_.find(key); found != index_.end()) {
      const list::iterator it = found->second;
      if (ts > it->deadline || tcp.payload.empty()) {
        erase(it);  // given up, or closed before it said anything
      } else {
        // Sequence numbers wrap: the distance from the base is taken modulo 2^32.
        const auto relative = static_cast<std::int32_t>(tcp.sequence - it->base);
        Bytes data = tcp.payload;
        std::uint64_t offset = 0;
        if (relative < 0) {
          const auto before = static_cast<std::uint64_t>(-static_cast<std::int64_t>(relative));
          if (before >= data.size()) return {};  // all of it precedes the stream
          data = data.subspan(static_cast<std::size_t>(before));
        } else {
          offset = static_cast<std::uint64_t>(relative);
        }
        const std::size_t allocated = it->stream.Allocated();
        const bool grew = it->stream.Add(offset, data);
        account(allocated, it->stream.Allocated(), it);
        if (!grew) {
          if (closing) erase(it);
          return {};
        }
        firstFlight flight = readFirstFlight(it->stream.Prefix());
        if (flight.status == firstFlight::kIncomplete && !it->stream.Full() && !closing) return {};
        erase(it);
        if (flight.status == firstFlight::kFound) return std::move(flight.evidence);
        return {};
      }
    }
  }

  // No connection waits for this segment: it may begin a first flight of its own (the capture
  // missed the SYN).
  if (tcp.payload.empty()) return {};
  if (tcp.payload[0] != kTLSHandshake && !looksLikeHTTPRequest(tcp.payload)) return {};
  firstFlight flight = readFirstFlight(tcp.payload);
  if (flight.status == firstFlight::kFound) return std::move(flight.evidence);
  if (flight.status == firstFlight::kIncomplete && !closing) {
    start(key, tcp.sequence, ts);
    connection& c = order_.back();
    c.stream.Add(0, tcp.payload);
    account(0, c.stream.Allocated(), std::prev(order_.end()));
  }
  return {};
}

void tcpReassembly::Expire(model::TimePoint now) {
  while (!order_.empty() && order_.front().deadline < now) erase(order_.begin());
}

void tcpReassembly::start(const connectionKey& key, std::uint32_t base, model::TimePoint ts) {
  if (const auto found = index_.find(key); found != index_.end()) erase(found->second);
  while (!order_.empty() && index_.size() >= limits_.maxConnections) erase(order_.begin());
  order_.push_back(connection{key, base, ts + limits_.maxAge});
  index_.emplace(key, std::prev(order_.end()));
}

void tcpReassembly::erase(list::iterator it) {
  bytes_ -= it->stream.Allocated();
  index_.erase(it->key);
  order_.erase(it);
}

void tcpReassembly::account(std::size_t before, std::size_t after, list::iterator current) {
  bytes_ += after - before;
  // Over the budget: drop the oldest connections, other than the one that just grew.
  while (bytes_ > limits_.maxBytes) {
    list::iterator victim = order_.begin();
    if (victim == current) ++victim;
    if (victim == order_.end()) break;
    erase(victim);
  }
}

}  // namespace vantrel::collector
