// The flow table: sums the counted packets of one capture run into flows keyed by process,
// remote address, remote port and transport, and lets each flow go once it has been quiet for
// the idle limit, once it has been open for the active limit, or when capture stops.
//
// One address may serve many names (a content network, shared web hosting): each connection of
// a flow that names its server in its first flight (a TLS or QUIC server name, an HTTP Host)
// has its packets counted to that name, and every distinct name leaves as a flow of its own.
// Packets of connections that give no name of their own are counted to the address, under the
// best name found for the address as a whole (a DNS answer). A connection is known by its local
// end; the connections and names a flow remembers are bounded (kMaxFlowConnections,
// kMaxFlowNames).
//
// Not thread-safe: only the capture thread uses a table.
#ifndef VANTREL_COLLECTOR_FLOWTABLE_H_
#define VANTREL_COLLECTOR_FLOWTABLE_H_

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/large_alloc.h"
#include "collector/packet.h"
#include "model/ip.h"
#include "model/model.h"

namespace vantrel::collector {

// A flow is emitted, however busy, when it has been open for this long; it then goes on as a
// new entry.
inline constexpr std::chrono::seconds kActiveTimeout{60};

// The most connections a flow tells apart at once: one more replaces the one quiet the longest.
inline constexpr std::size_t kMaxFlowConnections = 64;
// The most distinct connection names a flow counts separately; the packets of a connection
// whose name comes past them are counted to the address.
inline constexpr std::size_t kMaxFlowNames = 64;

struct FlowKey {
  std::int32_t pid = 0;               // 0 and negative values are ordinary keys
  model::IPAddress ip;                // the remote address
  std::uint16_t port = 0;             // the remote port
  Transport proto = Transport::kTCP;
  bool operator==(const FlowKey&) const = default;
};

// The counts of one name of a flow (or of the address itself) since it was last emitted.
struct FlowCounts {
  std::string domain;  // empty while none
  model::Attribution attr_rank = model::Attribution::kNone;
  bool ech = false;    // the name stands for a name a ClientHello hid with ECH
  // The connections whose first packet since the last emission was counted here (one that
  // goes on past an emission is not counted again).
  std::uint32_t connections = 0;
  model::TimePoint first_ts;
  model::TimePoint last_ts;
  std::int64_t bytes_out = 0;
  std::int64_t bytes_in = 0;
  std::uint64_t packets = 0;
};

// The local end of a connection.
struct LocalEnd {
  model::IPAddress ip;
  std::uint16_t port = 0;
  bool operator==(const LocalEnd&) const = default;
};

// One connection of a flow.
struct FlowConnection {
  LocalEnd local;
  std::int16_t name = -1;  // its index in the entry's names; -1 while counted to the address
  bool settled = false;    // its first flight has been read: nothing more to look for
  // Counted in the address's `connections` since the last emission: moves with the connection
  // to its name.
  bool new_in_address = false;
  model::TimePoint last_ts;
  // What it has sent and received while counted to the address, taken over by its name once
  // it has one.
  model::TimePoint first_ts;
  std::int64_t bytes_out = 0;
  std::int64_t bytes_in = 0;
  std::uint64_t packets = 0;
};
static_assert(kMaxFlowNames <= std::numeric_limits<decltype(FlowConnection::name)>::max());

// What only some flows need, kept apart so that an entry stays small (a table of many flows
// is walked through memory the cache has long lost).
struct FlowMore {
  std::vector<FlowCounts> names;            // one per distinct connection name
  std::vector<FlowConnection> connections;  // those after the first
};

struct FlowEntry {
  FlowKey key;
  std::string comm;                // the first non-empty process name a packet carried
  model::TimePoint first_ts;       // the first packet since the entry was last emitted
  model::TimePoint last_ts;        // the latest capture time among its packets
  std::uint64_t packets = 0;       // since the entry was last emitted
  std::unique_ptr<FlowMore> more;  // null while the entry needs none
  bool inbound = false;            // the first packet arrived (a peer connected to this machine)
  bool started = false;            // a packet has been counted
  bool live = false;               // in the table (a pool place not free)
  // The connections: the first in place (most flows have one), any others in `more`.
  bool has_connection = false;
  FlowCounts address;  // connections without a name of their own
  FlowConnection connection;

  // What the last look into the DNS cache found nothing at: its generation and the time asked.
  // While neither the generation changes nor time goes back, asking again is pointless.
  std::uint64_t miss_generation = std::numeric_limits<std::uint64_t>::max();
  model::TimePoint miss_at;

  // The names its connections gave, in the order they came.
  std::span<FlowCounts> Names() {
    return more != nullptr ? std::span<FlowCounts>(more->names) : std::span<FlowCounts>();
  }
  std::span<const FlowCounts> Names() const {
    return more != nullptr ? std::span<const FlowCounts>(more->names)
                           : std::span<const FlowCounts>();
  }
  FlowMore& More() {
    if (more == nullptr) more = std::make_unique<FlowMore>();
    return *more;
  }
  // The connection with local end `local`, or nullptr.
  FlowConnection* FindConnection(const LocalEnd& local);
  std::size_t ConnectionCount() const {
    return has_connection ? 1 + (more != nullptr ? more->connections.size() : 0) : 0;
  }
};

// One packet as the flow table counts it.
struct FlowPacket {
  std::string_view comm;
  model::TimePoint ts;
  std::int64_t bytes = 0;
  bool arriving = false;  // counted as bytes in, else as bytes out
  // A name for the address as a whole (from the DNS cache): names an address without a name,
  // and replaces the address's name only with a strictly higher rank.
  std::string_view domain;
  model::Attribution rank = model::Attribution::kNone;
};

// What the packet tells of its connection.
struct ConnectionNote {
  bool opening = false;   // a SYN sent: a new connection on this local end
  bool settled = false;   // its first flight has now been read
  std::string_view name;  // the name its first flight gave, with its rank; empty for none
  model::Attribution rank = model::Attribution::kNone;
  bool ech = false;  // that name stands for one its ClientHello hid with ECH
};

class FlowTable {
 public:
  using Emit = std::function<void(const model::Flow&)>;

  // `activeLimit` of 0 or less switches the active time-out off.
  explicit FlowTable(std::chrono::nanoseconds active_limit = kActiveTimeout)
      : active_limit_(active_limit) {}

  // The entry for `key`, or nullptr. The pointer stays valid until the next flush.
  FlowEntry* Find(const FlowKey& key) { return Find(key, Hash(key)); }
  FlowEntry* Find(const FlowKey& key, std::uint32_t hash);
  // The entry for `key`, made empty when there is none; one lookup either way. The caller
  // then counts a packet to it (an entry no packet was counted to is dropped, unemitted, by a
  // later Flush).
  FlowEntry& FindOrAdd(const FlowKey& key) { return FindOrAdd(key, Hash(key)); }
  // The same with the key's Hash, computed once for Prefetch and the lookup.
  FlowEntry& FindOrAdd(const FlowKey& key, std::uint32_t hash);

  // The hash of a key, and a hint to bring the index slot of a key of that hash into the cache
  // ahead of its lookup (a caller with other work to do meanwhile hides the memory's wait).
  static std::uint32_t Hash(const FlowKey& k);
  void Prefetch(std::uint32_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }
  // The next step, once that slot has arrived: a hint to bring the entry a key of that hash
  // most likely has into the cache.
  void PrefetchEntry(std::uint32_t hash) {
    if (slots_.empty()) return;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask; slots_[i].entry != kFree; i = (i + 1) & mask) {
      if (slots_[i].hash != hash) continue;
      PrefetchWhole(pool_[slots_[i].entry]);
      return;
    }
  }

  // Adds one packet of the connection whose local end is `local` to the entry of `key`, which
  // is `entry` when that is not nullptr (as Find gave it). The entry is created by its
  // first packet (inbound when that one arrived), the connection likewise. The packet counts
  // to the connection's name once it has one (the first name `note` gives it; its earlier
  // packets move there with it), else to the address.
  FlowEntry& Observe(FlowEntry* entry, const FlowKey& key, const LocalEnd& local,
                     const FlowPacket& packet, const ConnectionNote& note);

  // Adds one packet counted to the address, as of a connection that gives no name (and is
  // counted as no connection of its own).
  FlowEntry& Observe(const FlowKey& key, std::string_view comm, model::TimePoint ts,
                     std::int64_t bytes, bool arriving, std::string_view domain,
                     model::Attribution rank);

  // Emits, and removes, every entry idle for at least `idle` at `now` (all of them when `all`
  // is set): a flow for the address and one for each name with packets since the last emission.
  // Entries open for at least the active limit are emitted with their counts so far and kept
  // as a fresh entry with the same names and connections; one that then sees no packet leaves
  // without a second emission.
  void Flush(model::TimePoint now, std::chrono::nanoseconds idle, bool all, const Emit& emit);

  std::size_t size() const { return size_; }

 private:
  // The index: open addressing with linear probing over a power-of-two array kept at most half
  // full, each slot the key's hash and the entry's place in the pool. A lookup reads one slot
  // line and then the entry it needs anyway, where a node-based map chases two more pointers.
  // Eight bytes a slot, so that eight share a cache line; the index of a table of 100,000
  // flows is 2 MiB, one huge page where the system has them (LargeAllocator).
  struct Slot {
    std::uint32_t hash = 0;  // the low half of the key's hash; its home slot is hash & mask
    std::uint32_t entry = kFree;
  };
  static constexpr std::uint32_t kFree = 0xFFFFFFFF;

  // The entries by place, in chunks that never move, so pointers stay valid as the pool grows
  // and a place is found through a short array of chunks (where a deque of entries this large
  // keeps one heap block, and one more pointer to chase, per entry). Each chunk is twice the
  // one before, so that a large pool lies in few blocks large enough for huge pages; an entry
  // is made when its place is first handed out, so a chunk's memory is touched only as far as
  // it is used.
  class Pool {
   public:
    static constexpr std::size_t kFirstChunkBits = 8;

    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() { Clear(); }

    FlowEntry& operator[](std::size_t place) {
      // Chunk k holds the places from 2^kFirstChunkBits * (2^k - 1) on.
      const std::size_t k = std::bit_width((place >> kFirstChunkBits) + 1) - 1;
      return Entries(k)[place - (((std::size_t{1} << k) - 1) << kFirstChunkBits)];
    }
    std::size_t size() const { return size_; }
    // A new place at the end, holding an empty entry.
    std::uint32_t Add();
    // Hands every entry to `take` in place order, destroying each right after, so that the
    // pool is walked once; leaves the pool empty.
    template <class Take>
    void Drain(Take&& take);
    void Clear() { ReleaseFrom(0); }

   private:
    static std::size_t ChunkPlaces(std::size_t k) {
      return std::size_t{1} << (kFirstChunkBits + k);
    }
    FlowEntry* Entries(std::size_t k) { return static_cast<FlowEntry*>(chunks_[k].data()); }
    // Destroys the entries from `place` on, gives every chunk back and leaves the pool empty.
    void ReleaseFrom(std::size_t place);

    std::vector<LargeBlock> chunks_;  // ChunkPlaces(k) places each
    std::size_t size_ = 0;
  };

  // Asks for every cache line of `entry`.
  static void PrefetchWhole(const FlowEntry& entry) {
    const char* bytes = reinterpret_cast<const char*>(&entry);
    for (std::size_t line = 0; line < sizeof(FlowEntry); line += 64) {
      __builtin_prefetch(bytes + line);
    }
  }

  FlowEntry& Enter(FlowEntry* entry, const FlowKey& key, const FlowPacket& packet);
  void Grow();
  void Erase(std::uint32_t entry);

  std::chrono::nanoseconds active_limit_;
  std::vector<Slot, LargeAllocator<Slot>> slots_;
  // Places of erased entries are reused.
  Pool pool_;
  std::vector<std::uint32_t> free_;
  std::size_t size_ = 0;
  // No entry's first or last time (of those that count for a time-out) lies before this; max
  // while no packet has been counted since the table was last emptied.
  model::TimePoint oldest_ = model::TimePoint::max();
};

template <class Take>
void FlowTable::Pool::Drain(Take&& take) {
  std::size_t place = 0;  // the entries before it are taken and destroyed
  // However `take` ends, the entries left are destroyed and the chunks given back.
  struct Release {
    Pool& pool;
    const std::size_t& from;
    ~Release() { pool.ReleaseFrom(from); }
  } release{*this, place};
  for (; place < size_; ++place) {
    // The entries ahead are asked for while this one is used: the walk goes through memory the
    // cache has long lost.
    if (place + 2 < size_) PrefetchWhole((*this)[place + 2]);
    FlowEntry& e = (*this)[place];
    take(e);
    std::destroy_at(&e);
  }
}

// Fills `flow` with the Flow record of one name's counts of an entry: every field a capture
// sets, so that one record can be filled again for each flow.
void FillFlow(const FlowEntry& entry, const FlowCounts& counts, model::Flow& flow);

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_FLOWTABLE_H_
