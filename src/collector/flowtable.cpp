#include "collector/flowtable.h"

#include <algorithm>
#include <cstring>

#include "base/hash.h"

namespace vantrel::collector {
namespace {

void Count(FlowCounts& c, const FlowPacket& p) {
  if (c.packets == 0) {
    c.first_ts = p.ts;
    c.last_ts = p.ts;
  }
  ++c.packets;
  if (p.ts > c.last_ts) c.last_ts = p.ts;
  (p.arriving ? c.bytes_in : c.bytes_out) += p.bytes;
}

void Reset(FlowCounts& c) {
  c.bytes_out = 0;
  c.bytes_in = 0;
  c.packets = 0;
  c.connections = 0;
}

// Moves what `c` counted to the address over to `to`, as far as the address still holds it
// (an active time-out may have emitted part of it already).
void TakeOver(FlowEntry& e, FlowConnection& c, FlowCounts& to) {
  FlowCounts& from = e.address;
  if (c.new_in_address) {
    c.new_in_address = false;
    if (from.connections > 0) --from.connections;
    ++to.connections;
  }
  const std::uint64_t packets = std::min(c.packets, from.packets);
  if (packets > 0) {
    const std::int64_t out = std::min(c.bytes_out, from.bytes_out);
    const std::int64_t in = std::min(c.bytes_in, from.bytes_in);
    from.packets -= packets;
    from.bytes_out -= out;
    from.bytes_in -= in;
    if (to.packets == 0 || c.first_ts < to.first_ts) to.first_ts = c.first_ts;
    if (to.packets == 0 || c.last_ts > to.last_ts) to.last_ts = c.last_ts;
    to.packets += packets;
    to.bytes_out += out;
    to.bytes_in += in;
  }
  c.packets = 0;
  c.bytes_out = 0;
  c.bytes_in = 0;
  if (packets > 0 && from.packets > 0 && c.first_ts <= from.first_ts) {
    // What the address kept began later: at the first packet of the connections it still
    // counts, when those are all it counts (one that gave way to a newer keeps the old time).
    std::uint64_t left = 0;
    model::TimePoint first = model::TimePoint::max();
    const auto keep = [&](const FlowConnection& k) {
      if (k.name >= 0 || k.packets == 0) return;
      left += k.packets;
      first = std::min(first, k.first_ts);
    };
    keep(e.connection);
    for (const FlowConnection& k : e.more->connections) keep(k);
    if (left == from.packets) from.first_ts = first;
  }
}

// The index of `name` among the entry's names, added when new; -1 when there is no room.
int NameIndex(FlowEntry& e, std::string_view name, model::Attribution rank) {
  const std::span<FlowCounts> names = e.Names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].domain == name) {
      names[i].attr_rank = std::max(names[i].attr_rank, rank);
      return static_cast<int>(i);
    }
  }
  if (names.size() >= kMaxFlowNames) return -1;
  std::vector<FlowCounts>& all = e.More().names;
  FlowCounts& c = all.emplace_back();
  c.domain = name;
  c.attr_rank = rank;
  return static_cast<int>(all.size() - 1);
}

FlowConnection& AddConnection(FlowEntry& e) {
  if (!e.has_connection) {
    e.has_connection = true;
    return e.connection;
  }
  std::vector<FlowConnection>& more = e.More().connections;
  if (more.size() + 1 < kMaxFlowConnections) return more.emplace_back();
  // Full: the connection quiet the longest gives way; its later packets count to the address.
  FlowConnection* oldest = &e.connection;
  for (FlowConnection& c : more) {
    if (c.last_ts < oldest->last_ts) oldest = &c;
  }
  return *oldest;
}

}  // namespace

std::uint32_t FlowTable::Hash(const FlowKey& k) {
  // Three rounds of the mixer, each folding in one more part of the key (the process, port and
  // transport, then the address's two halves): every bit of the key reaches every bit of the
  // hash.
  std::uint64_t high = 0, low = 0;
  std::memcpy(&high, k.ip.bytes.data(), 8);
  std::memcpy(&low, k.ip.bytes.data() + 8, 8);
  const std::uint64_t rest = std::uint64_t{static_cast<std::uint32_t>(k.pid)} << 32 |
                             std::uint64_t{k.port} << 8 | static_cast<std::uint64_t>(k.proto);
  return static_cast<std::uint32_t>(Mix64(high ^ Mix64(low ^ Mix64(rest))));
}

std::uint32_t FlowTable::Pool::Add() {
  const std::size_t k = chunks_.size();
  if (size_ == (((std::size_t{1} << k) - 1) << kFirstChunkBits)) {
    chunks_.emplace_back(ChunkPlaces(k) * sizeof(FlowEntry));
  }
  std::construct_at(&(*this)[size_]);
  return static_cast<std::uint32_t>(size_++);
}

void FlowTable::Pool::ReleaseFrom(std::size_t place) {
  for (; place < size_; ++place) std::destroy_at(&(*this)[place]);
  chunks_.clear();
  size_ = 0;
}

FlowConnection* FlowEntry::FindConnection(const LocalEnd& local) {
  if (!has_connection) return nullptr;
  if (connection.local.port == local.port && connection.local.ip == local.ip) return &connection;
  if (more == nullptr) return nullptr;
  for (FlowConnection& c : more->connections) {
    if (c.local.port == local.port && c.local.ip == local.ip) return &c;
  }
  return nullptr;
}

FlowEntry* FlowTable::Find(const FlowKey& key, std::uint32_t hash) {
  if (size_ == 0) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask; slots_[i].entry != kFree; i = (i + 1) & mask) {
    if (slots_[i].hash == hash && pool_[slots_[i].entry].key == key) {
      return &pool_[slots_[i].entry];
    }
  }
  return nullptr;
}

FlowEntry& FlowTable::FindOrAdd(const FlowKey& key, std::uint32_t hash) {
  if ((size_ + 1) * 2 > slots_.size()) Grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  for (; slots_[i].entry != kFree; i = (i + 1) & mask) {
    if (slots_[i].hash == hash && pool_[slots_[i].entry].key == key) {
      return pool_[slots_[i].entry];
    }
  }
  std::uint32_t place = 0;
  if (!free_.empty()) {
    place = free_.back();
    free_.pop_back();
  } else {
    place = pool_.Add();
  }
  FlowEntry& e = pool_[place];
  e.key = key;
  e.live = true;
  slots_[i] = Slot{hash, place};
  ++size_;
  return e;
}

void FlowTable::Grow() {
  auto old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.entry == kFree) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].entry != kFree) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void FlowTable::Erase(std::uint32_t place) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = Hash(pool_[place].key) & mask;
  while (slots_[i].entry != place) i = (i + 1) & mask;
  // Backward shift: later slots of the run move up unless their home lies after the gap.
  for (std::size_t j = (i + 1) & mask; slots_[j].entry != kFree; j = (j + 1) & mask) {
    const std::size_t home = slots_[j].hash & mask;
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = Slot{};
  pool_[place] = FlowEntry{};  // gives back what its names and connections held
  free_.push_back(place);
  --size_;
}

FlowEntry& FlowTable::Enter(FlowEntry* entry, const FlowKey& key, const FlowPacket& packet) {
  FlowEntry& e = entry != nullptr ? *entry : FindOrAdd(key);
  if (!e.started) {
    e.started = true;
    e.last_ts = packet.ts;
    e.inbound = packet.arriving;
  }
  if (packet.ts < oldest_) oldest_ = packet.ts;
  if (e.packets == 0) e.first_ts = packet.ts;  // new, or going on after an active time-out
  ++e.packets;
  if (!packet.comm.empty() && e.comm.empty()) e.comm = packet.comm;
  if (packet.ts > e.last_ts) e.last_ts = packet.ts;
  // kDnsOtherApp ranks below kNone, which only an address without a name has.
  if (!packet.domain.empty() &&
      (e.address.domain.empty() || packet.rank > e.address.attr_rank)) {
    e.address.domain = packet.domain;
    e.address.attr_rank = packet.rank;
  }
  return e;
}

FlowEntry& FlowTable::Observe(FlowEntry* entry, const FlowKey& key, const LocalEnd& local,
                              const FlowPacket& packet, const ConnectionNote& note) {
  FlowEntry& e = Enter(entry, key, packet);
  FlowConnection* c = e.FindConnection(local);
  // A SYN on a local end whose connection has begun talking opens a new one; a SYN sent again
  // before that belongs to the same.
  bool new_connection = false;
  if (c == nullptr || (note.opening && (c->settled || c->name >= 0))) {
    if (c == nullptr) c = &AddConnection(e);
    *c = FlowConnection{};
    c->local = local;
    c->first_ts = packet.ts;
    new_connection = true;
  }
  c->last_ts = std::max(c->last_ts, packet.ts);
  if (note.settled) c->settled = true;
  if (c->name < 0 && note.rank != model::Attribution::kNone && !note.name.empty()) {
    c->name = static_cast<std::int16_t>(NameIndex(e, note.name, note.rank));
    if (c->name >= 0) {
      FlowCounts& named = e.more->names[static_cast<std::size_t>(c->name)];
      named.ech = named.ech || note.ech;
      TakeOver(e, *c, named);
    }
  }
  if (c->name >= 0) {
    FlowCounts& named = e.more->names[static_cast<std::size_t>(c->name)];
    Count(named, packet);
    if (new_connection) ++named.connections;
    return e;
  }
  Count(e.address, packet);
  if (new_connection) {
    ++e.address.connections;
    c->new_in_address = true;
  }
  if (c->packets == 0) c->first_ts = packet.ts;
  ++c->packets;
  (packet.arriving ? c->bytes_in : c->bytes_out) += packet.bytes;
  return e;
}

FlowEntry& FlowTable::Observe(const FlowKey& key, std::string_view comm, model::TimePoint ts,
                              std::int64_t bytes, bool arriving, std::string_view domain,
                              model::Attribution rank) {
  const FlowPacket packet{comm, ts, bytes, arriving, domain, rank};
  FlowEntry& e = Enter(Find(key), key, packet);
  Count(e.address, packet);
  return e;
}

void FlowTable::Flush(model::TimePoint now, std::chrono::nanoseconds idle, bool all,
                      const Emit& emit) {
  // One record, filled again for each flow, so that its texts keep their memory.
  model::Flow flow;
  const auto emit_one = [&](const FlowEntry& e, const FlowCounts& c) {
    FillFlow(e, c, flow);
    emit(flow);
  };
  const auto emit_all = [&](const FlowEntry& e) {
    if (e.address.packets > 0) emit_one(e, e.address);
    for (const FlowCounts& c : e.Names()) {
      if (c.packets > 0) emit_one(e, c);
    }
  };
  if (all) {
    // Everything goes: the index is emptied as a whole first (no lookup comes meanwhile), then
    // each entry is emitted in place order and given up at once; the pool is empty after,
    // however `emit` ends.
    std::fill(slots_.begin(), slots_.end(), Slot{});
    free_.clear();
    size_ = 0;
    oldest_ = model::TimePoint::max();
    pool_.Drain([&](const FlowEntry& e) {
      if (e.live) emit_all(e);
    });
    return;
  }
  // No entry holds a time before oldest_: while that is within both limits, none is due, and
  // the walk over the whole pool is skipped.
  const bool active_on = active_limit_.count() > 0;
  if (oldest_ == model::TimePoint::max() ||
      now - oldest_ < (active_on ? std::min(idle, active_limit_) : idle)) {
    return;
  }
  model::TimePoint oldest = model::TimePoint::max();
  for (std::size_t place = 0; place < pool_.size(); ++place) {
    FlowEntry& e = pool_[place];
    if (!e.live) continue;
    if (now - e.last_ts >= idle) {
      emit_all(e);
      Erase(static_cast<std::uint32_t>(place));
      continue;
    }
    if (active_on && e.packets > 0 && now - e.first_ts >= active_limit_) {
      emit_all(e);
      e.packets = 0;
      Reset(e.address);
      for (FlowCounts& c : e.Names()) Reset(c);
      const auto restart = [](FlowConnection& c) {
        c.new_in_address = false;  // counted in the part just emitted
        c.packets = 0;
        c.bytes_out = 0;
        c.bytes_in = 0;
      };
      restart(e.connection);
      if (e.more != nullptr) {
        for (FlowConnection& c : e.more->connections) restart(c);
      }
    }
    oldest = std::min(oldest, e.packets > 0 ? std::min(e.first_ts, e.last_ts) : e.last_ts);
  }
  oldest_ = oldest;
  if (size_ == 0) {
    // Nothing left: the pool starts again from its front, the index stays as large as it grew.
    pool_.Clear();
    free_.clear();
  }
}

void FillFlow(const FlowEntry& entry, const FlowCounts& counts, model::Flow& f) {
  f.pid = entry.key.pid;
  f.process_name = entry.comm;
  f.remote_ip = entry.key.ip;
  f.remote_port = entry.key.port;
  f.proto = entry.key.proto;
  f.domain = counts.domain;
  f.attribution = counts.attr_rank;
  f.direction = entry.inbound ? model::FlowDirection::kInbound : model::FlowDirection::kOutbound;
  f.ech = counts.ech;
  f.bytes_out = counts.bytes_out;
  f.bytes_in = counts.bytes_in;
  f.connections = counts.connections;
  f.first_at = counts.first_ts;
  f.observed_at = counts.last_ts;
}

}  // namespace vantrel::collector
