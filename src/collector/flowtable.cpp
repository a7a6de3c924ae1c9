#include "collector/flowtable.h"

#include "base/hash.h"

namespace vantrel::collector {

std::size_t FlowTable::KeyHash::operator()(const FlowKey& k) const {
  std::size_t h = std::hash<model::IPAddress>{}(k.ip);
  h = HashMix(h, static_cast<std::uint32_t>(k.pid));
  return HashMix(h, std::uint64_t{k.port} << 8 | static_cast<std::uint64_t>(k.proto));
}

FlowEntry* FlowTable::Find(const FlowKey& key) {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

FlowEntry& FlowTable::Observe(const FlowKey& key, std::string_view comm, model::TimePoint ts,
                              std::int64_t bytes, bool arriving, std::string_view domain,
                              int rank) {
  auto [it, inserted] = entries_.try_emplace(key);
  FlowEntry& e = it->second;
  if (inserted) {
    e.key = key;
    e.last_ts = ts;
    e.inbound = arriving;
  }
  if (e.packets == 0) e.first_ts = ts;  // a new entry, or one going on after an active time-out
  ++e.packets;
  if (!comm.empty() && e.comm.empty()) e.comm = comm;
  if (ts > e.last_ts) e.last_ts = ts;
  (arriving ? e.bytes_in : e.bytes_out) += bytes;
  if (!domain.empty() && rank > e.attr_rank) {
    e.domain = domain;
    e.attr_rank = rank;
  }
  return e;
}

void FlowTable::Flush(model::TimePoint now, std::chrono::nanoseconds idle, bool all,
                      const Emit& emit) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    FlowEntry& e = it->second;
    if (all || now - e.last_ts >= idle) {
      if (e.packets > 0) emit(e);
      it = entries_.erase(it);
      continue;
    }
    if (active_limit_.count() > 0 && e.packets > 0 && now - e.first_ts >= active_limit_) {
      emit(e);
      e.bytes_out = 0;
      e.bytes_in = 0;
      e.packets = 0;
    }
    ++it;
  }
}

model::Flow ToFlow(const FlowEntry& entry) {
  model::Flow f;
  f.pid = entry.key.pid;
  f.process_name = entry.comm;
  f.remote_ip = entry.key.ip.ToString();
  f.remote_port = entry.key.port;
  f.proto = std::string(entry.key.proto == Transport::kTCP ? model::kTCP : model::kUDP);
  f.domain = entry.domain;
  f.attribution = model::AttributionFromRank(entry.attr_rank);
  f.direction = entry.inbound ? "inbound" : "outbound";
  f.ech = entry.ech;
  f.bytes_out = entry.bytes_out;
  f.bytes_in = entry.bytes_in;
  f.observed_at = entry.last_ts;
  return f;
}

}  // namespace vantrel::collector
