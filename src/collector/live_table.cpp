/*
 * Keeps connections in a list ordered by their latest packet, with a hash index of iterators into
 * it; Open and Erase change both together. Count finds or opens the entry for a packet, moves it
 * to the back and updates its totals, owner, name and close state. Tick closes idle entries, drops
 * those shown closed long enough and copies the others into a reused snapshot that starts where
 * the previous one ended.
 */
#include "collector/live_table.h"

#include <cstring>
#include <functional>

#include "base/hash.h"

namespace vantrel::collector {

std::size_t LiveKeyHash::operator()(const LiveKey& k) const noexcept {
  const std::hash<model::IPAddress> address;
  // The fields do not overlap: protocol in bits 0-7, remote port in 8-23, local port in 24-39.
  const std::uint64_t ports = std::uint64_t{k.local_port} << 24 |
                              std::uint64_t{k.remote_port} << 8 |
                              static_cast<std::uint64_t>(k.proto);
  return HashMix(HashMix(address(k.remote), address(k.local)), ports);
}

void LiveTable::Erase(List::iterator it) {
  // The index goes first: `it->key` lives in the node that the list erase frees.
  index_.erase(it->key);
  connections_.erase(it);
}

// The key must not be in the index yet: emplace would keep the old iterator.
LiveTable::List::iterator LiveTable::Open(const LiveKey& key, const LivePacket& packet) {
  while (!connections_.empty() && index_.size() >= max_connections_) Erase(connections_.begin());
  Connection& c = connections_.emplace_back();
  c.key = key;
  c.shown.id = next_id_++;
  c.shown.remote = key.remote;
  c.shown.remote_port = key.remote_port;
  // A SYN alone comes from the end that opens, a SYN with ACK from the other one; without
  // either, the first packet seen tells.
  const bool syn = key.proto == Transport::kTCP && (packet.flags & kTCPSyn) != 0;
  const bool ack = (packet.flags & kTCPAck) != 0;
  // A SYN arriving alone gives true != false, inbound; one arriving with ACK gives true != true,
  // outbound.
  c.shown.inbound = syn ? packet.arriving != ack : packet.arriving;
  const auto it = std::prev(connections_.end());
  index_.emplace(key, it);
  return it;
}

void LiveTable::Count(const LiveKey& key, const LivePacket& packet) {
  const bool opening =
      key.proto == Transport::kTCP && (packet.flags & (kTCPSyn | kTCPAck)) == kTCPSyn;
  auto found = index_.find(key);
  List::iterator it;
  if (found == index_.end()) {
    it = Open(key, packet);
  } else {
    it = found->second;
    if (opening && it->shown.closed) {
      // The same ends again, after the last connection between them closed: a new one.
      Erase(it);
      it = Open(key, packet);
    } else {
      // Splicing relinks the node without invalidating its iterator, so the index entry stays good
      // and the front remains the eviction candidate.
      connections_.splice(connections_.end(), connections_, it);
    }
  }
  Connection& c = *it;
  c.last_ts = packet.ts;
  if (packet.bytes > 0) {
    (packet.arriving ? c.shown.bytes_in : c.shown.bytes_out) +=
        static_cast<std::uint64_t>(packet.bytes);
  }
  if (c.shown.pid == 0 && packet.pid != 0) {
    c.shown.pid = packet.pid;
    c.shown.process_name.assign(packet.process_name);
  } else if (c.shown.process_name.empty()) {
    c.shown.process_name.assign(packet.process_name);
  }
  if (!packet.domain.empty() && packet.rank >= c.rank) {
    if (c.shown.domain != packet.domain) c.shown.domain.assign(packet.domain);
    c.rank = packet.rank;
  }
  if (key.proto == Transport::kTCP) {
    if ((packet.flags & kTCPRst) != 0) c.reset = true;
    if ((packet.flags & kTCPFin) != 0) (packet.arriving ? c.fin_in : c.fin_out) = true;
  }
  const bool ended = c.reset || (c.fin_out && c.fin_in);
  // Only an idle close is undone: FIN and RST marks are never cleared, so `ended` stays true after
  // them.
  if (!ended && c.shown.closed) {
    // Quiet for the idle limit, then heard again: it was open all along.
    c.shown.closed = false;
    c.closed_ticks = 0;
  }
  if (ended) c.shown.closed = true;
}

const LiveSnapshot& LiveTable::Tick(model::TimePoint now, std::chrono::nanoseconds idle) {
  snapshot_.from = last_;
  snapshot_.to = Since(now);
  last_ = snapshot_.to;
  snapshot_.connections.clear();
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& c = *it;
    if (!c.shown.closed && now - c.last_ts >= idle) c.shown.closed = true;
    // Tested before the increment: with a limit of 2, counts 0 and 1 are shown and 2 is dropped.
    if (c.shown.closed && c.closed_ticks >= kLiveClosedTicks) {
      const auto gone = it++;
      Erase(gone);
      continue;
    }
    if (c.shown.closed) ++c.closed_ticks;
    snapshot_.connections.push_back(c.shown);
    ++it;
  }
  return snapshot_;
}

}  // namespace vantrel::collector
