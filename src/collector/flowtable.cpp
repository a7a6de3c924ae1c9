#include "collector/flowtable.h"

#include "base/hash.h"

namespace vantrel::collector {

std::size_t flowTable::KeyHash::operator()(const flowKey& k) const {
  std::size_t h = std::hash<model::IPAddress>{}(k.ip);
  h = HashMix(h, static_cast<std::uint32_t>(k.pid));
  return HashMix(h, std::uint64_t{k.port} << 8 | static_cast<std::uint64_t>(k.proto));
}

flowEntry* flowTable::find(const flowKey& key) {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

flowEntry& flowTable::observe(const flowKey& key, std::string_view comm, model::TimePoint ts,
                              std::int64_t bytes, bool arriving, std::string_view domain,
                              int rank) {
  auto [it, inserted] = entries_.try_emplace(key);
  flowEntry& e = it->second;
  if (inserted) {
    e.key = key;
    e.lastTs = ts;
    e.inbound = arriving;
  }
  if (e.packets == 0) e.firstTs = ts;  // a new entry, or one going on after an active time-out
  ++e.packets;
  if (!comm.empty() && e.comm.empty()) e.comm = comm;
  if (ts > e.lastTs) e.lastTs = ts;
  (arriving ? e.bytesIn : e.bytesOut) += bytes;
  if (!domain.empty() && rank > e.attrRank) {
    e.domain = domain;
    e.attrRank = rank;
  }
  return e;
}

void flowTable::flush(model::TimePoint now, std::chrono::nanoseconds idle, bool all,
                      const Emit& emit) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    flowEntry& e = it->second;
    if (all || now - e.lastTs >= idle) {
      if (e.packets > 0) emit(e);
      it = entries_.erase(it);
      continue;
    }
    if (activeLimit_.count() > 0 && e.packets > 0 && now - e.firstTs >= activeLimit_) {
      emit(e);
      e.bytesOut = 0;
      e.bytesIn = 0;
      e.packets = 0;
    }
    ++it;
  }
}

model::Flow toFlow(const flowEntry& entry) {
  model::Flow f;
  f.PID = entry.key.pid;
  f.ProcessName = entry.comm;
  f.RemoteIP = entry.key.ip.ToString();
  f.RemotePort = entry.key.port;
  f.Proto = std::string(entry.key.proto == Transport::kTCP ? model::kTCP : model::kUDP);
  f.Domain = entry.domain;
  f.Attribution = model::AttributionFromRank(entry.attrRank);
  f.Direction = entry.inbound ? "inbound" : "outbound";
  f.BytesOut = entry.bytesOut;
  f.BytesIn = entry.bytesIn;
  f.ObservedAt = entry.lastTs;
  return f;
}

}  // namespace vantrel::collector
