/*
 * Puts the server's side of a DNS over TCP connection back in order and hands out each message
 * once its length and body are both held. Observe finds the connection by addresses and ports, or
 * starts one on a SYN or on a segment that looks like a response. It places the payload by its
 * distance from the stream's base, then cuts whole messages off the front.
 */
#include "collector/dns_tcp.h"

#include "collector/dns_message.h"

namespace vantrel::collector {
namespace {

constexpr std::size_t kLengthSize = 2;
constexpr std::size_t kDNSHeaderSize = 12;

}  // namespace

int DnsTcpReassembly::Observe(const model::IPAddress& source, const model::IPAddress& destination,
                              const TransportLayer& tcp, model::TimePoint ts,
                              const OnMessage& on_message) {
  const bool closing = (tcp.flags & (kTCPFin | kTCPRst)) != 0;
  const ConnectionKey key{source, destination, tcp.source_port, tcp.destination_port};
  Table::Iterator it = connections_.Find(key);
  // An entry past its deadline is dropped before use, so a new connection on the same ports does
  // not join old bytes.
  if (it != connections_.End() && (ts > it->deadline || (closing && tcp.payload.empty()))) {
    connections_.Erase(it);
    it = connections_.End();
  }
  if ((tcp.flags & kTCPSyn) != 0) {
    // The server's SYN-ACK: its stream begins after it, with a length that may come alone.
    Start(key, ts, DnsTcpStream{tcp.sequence + 1});
    return 0;
  }
  if (tcp.payload.empty()) return 0;
  if (it == connections_.End()) {
    const Bytes& p = tcp.payload;
    if (p.size() < kLengthSize + kDNSHeaderSize || !LooksLikeDNSResponse(p.subspan(kLengthSize))) {
      return 0;
    }
    it = Start(key, ts, DnsTcpStream{tcp.sequence});
  }

  DnsTcpStream& s = it->value;
  // Sequence numbers wrap: the distance from the base is taken modulo 2^32.
  const auto relative = static_cast<std::int32_t>(tcp.sequence - s.base);
  Bytes data = tcp.payload;
  std::uint64_t offset = 0;
  // A resent segment may start before the base: with base 1000, sequence 990 and 25 bytes, the
  // first 10 are cut and the other 15 go in at offset 0.
  if (relative < 0) {
    const auto before = static_cast<std::uint64_t>(-static_cast<std::int64_t>(relative));
    data = before >= data.size() ? Bytes() : data.subspan(static_cast<std::size_t>(before));
  } else {
    offset = static_cast<std::uint64_t>(relative);
  }
  int messages = 0;
  if (!data.empty() && s.stream.Add(offset, data)) {
    const Bytes prefix = s.stream.Prefix();
    std::size_t used = 0;
    while (prefix.size() - used >= kLengthSize) {
      const std::size_t length = std::size_t{prefix[used]} << 8 | prefix[used + 1];
      if (prefix.size() - used - kLengthSize < length) break;
      on_message(prefix.subspan(used + kLengthSize, length));
      ++messages;
      used += kLengthSize + length;
    }
    // Buffer and base must advance together, since the offsets of later segments are counted from
    // the base.
    s.stream.Drop(used);
    s.base += static_cast<std::uint32_t>(used);
  }
  // Checked only after the payload is read, so a last segment carrying FIN still gives its
  // messages.
  if (closing) {
    connections_.Erase(it);
    return messages;
  }
  if (messages > 0) {
    // An answered connection may carry more: it is given up only the maximum age after this.
    DnsTcpStream going_on = std::move(s);
    it = Start(key, ts, std::move(going_on));
  }
  connections_.Resize(it, it->value.stream.Allocated());
  return messages;
}

}  // namespace vantrel::collector
