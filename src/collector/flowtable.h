// The flow table: sums the counted packets of one capture run into flows keyed by process,
// remote address, remote port and transport, and lets each flow go once it has been quiet for
// the idle limit, once it has been open for the active limit, or when capture stops.
//
// Not thread-safe: only the capture thread uses a table.
#ifndef VANTREL_COLLECTOR_FLOWTABLE_H_
#define VANTREL_COLLECTOR_FLOWTABLE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

#include "collector/packet.h"
#include "model/ip.h"
#include "model/model.h"

namespace vantrel::collector {

// A flow is emitted, however busy, when it has been open for this long; it then goes on as a
// new entry.
inline constexpr std::chrono::seconds kActiveTimeout{60};

struct FlowKey {
  std::int32_t pid = 0;               // 0 and negative values are ordinary keys
  model::IPAddress ip;                // the remote address
  std::uint16_t port = 0;             // the remote port
  Transport proto = Transport::kTCP;
  bool operator==(const FlowKey&) const = default;
};

struct FlowEntry {
  FlowKey key;
  std::string comm;          // the first non-empty process name a packet carried
  model::TimePoint first_ts;  // the first packet of this entry
  model::TimePoint last_ts;   // the latest capture time among its packets
  std::int64_t bytes_out = 0;
  std::int64_t bytes_in = 0;
  std::uint64_t packets = 0;
  std::string domain;    // the best domain seen; empty while none
  int attr_rank = 0;     // its rank; 0 while none
  bool inbound = false;  // the first packet arrived (a peer connected to this machine)
  bool ech = false;      // the domain stands for a name a ClientHello hid with ECH

  // What the last look into the DNS cache found nothing at: its generation and the time asked.
  // While neither the generation changes nor time goes back, asking again is pointless.
  std::uint64_t miss_generation = std::numeric_limits<std::uint64_t>::max();
  model::TimePoint miss_at;
};

class FlowTable {
 public:
  using Emit = std::function<void(const FlowEntry&)>;

  // `activeLimit` of 0 or less switches the active time-out off.
  explicit FlowTable(std::chrono::nanoseconds active_limit = kActiveTimeout)
      : active_limit_(active_limit) {}

  // The entry for `key`, or nullptr. The pointer stays valid until the next flush.
  FlowEntry* Find(const FlowKey& key);

  // Adds one packet: `arriving` packets count as bytes in, others as bytes out. The entry is
  // created by its first packet (inbound when that one arrived). A name replaces the entry's
  // domain only with a strictly higher rank.
  FlowEntry& Observe(const FlowKey& key, std::string_view comm, model::TimePoint ts,
                     std::int64_t bytes, bool arriving, std::string_view domain, int rank);

  // Emits, and removes, every entry idle for at least `idle` at `now` (all of them when `all`
  // is set). Entries open for at least the active limit are emitted with their counts so far
  // and kept as a fresh entry with the same name and domain; one that then sees no packet
  // leaves without a second emission.
  void Flush(model::TimePoint now, std::chrono::nanoseconds idle, bool all, const Emit& emit);

  std::size_t size() const { return entries_.size(); }

 private:
  struct KeyHash {
    std::size_t operator()(const FlowKey& k) const;
  };

  std::chrono::nanoseconds active_limit_;
  std::unordered_map<FlowKey, FlowEntry, KeyHash> entries_;
};

// The Flow record of an entry.
model::Flow ToFlow(const FlowEntry& entry);

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_FLOWTABLE_H_
