// The live counts of the packet loop (EngineOptions::live): every connection it has seen lately,
// keyed by both its ends and its transport, with its transport payload totals each way, its
// owner as the packets' records gave it and the best name the loop knew for it. Apart from the
// flow table, which sums by flow and lets go of what it has emitted.
//
// A TCP connection is closed once it has sent a FIN each way or a RST either way; any connection
// is closed once it has been quiet for the idle limit. A closed connection is shown, closed, in
// kLiveClosedTicks snapshots, then dropped. The table holds at most `max_connections`: one more
// replaces the one quiet the longest.
//
// Not thread-safe: only the capture thread uses a table.
#ifndef VANTREL_COLLECTOR_LIVE_TABLE_H_
#define VANTREL_COLLECTOR_LIVE_TABLE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string_view>
#include <unordered_map>

#include "collector/live_counts.h"
#include "collector/packet.h"
#include "model/ip.h"
#include "model/model.h"

namespace vantrel::collector {

inline constexpr std::size_t kMaxLiveConnections = 16384;
// How many snapshots show a connection closed before it goes.
inline constexpr int kLiveClosedTicks = 2;

struct LiveKey {
  model::IPAddress local;
  model::IPAddress remote;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  Transport proto = Transport::kTCP;
  bool operator==(const LiveKey&) const = default;
};

struct LiveKeyHash {
  std::size_t operator()(const LiveKey& k) const noexcept;
};

// One packet as the live table counts it.
struct LivePacket {
  model::TimePoint ts;
  std::int32_t pid = 0;  // 0 when its owner is not known
  std::string_view process_name;
  bool arriving = false;   // counted as bytes in, else as bytes out
  std::uint8_t flags = 0;  // TCP only: the flag bits (kTCPFin, kTCPSyn, ...)
  std::int64_t bytes = 0;  // transport payload
  // The best name the loop has for the connection now, with its rank: replaces the one kept
  // when it ranks no lower.
  std::string_view domain;
  model::Attribution rank = model::Attribution::kNone;
};

class LiveTable {
 public:
  explicit LiveTable(std::size_t max_connections = kMaxLiveConnections)
      : max_connections_(max_connections) {}

  // The capture's start: the `from` of the first snapshot.
  void Start(model::TimePoint now) { last_ = Since(now); }

  void Count(const LiveKey& key, const LivePacket& packet);

  // Every connection as of `now`, after closing those quiet for `idle`; then drops those shown
  // closed for long enough. The snapshot stays valid until the next Tick.
  const LiveSnapshot& Tick(model::TimePoint now, std::chrono::nanoseconds idle);

  std::size_t Size() const { return index_.size(); }

 private:
  struct Connection {
    LiveKey key;
    LiveConnection shown;
    model::Attribution rank = model::Attribution::kNone;
    model::TimePoint last_ts;
    bool fin_out = false;
    bool fin_in = false;
    bool reset = false;
    int closed_ticks = 0;  // snapshots it has been shown closed in
  };
  using List = std::list<Connection>;

  static std::chrono::nanoseconds Since(model::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  }
  List::iterator Open(const LiveKey& key, const LivePacket& packet);
  void Erase(List::iterator it);

  std::size_t max_connections_;
  List connections_;  // quiet the longest first
  std::unordered_map<LiveKey, List::iterator, LiveKeyHash> index_;
  std::uint64_t next_id_ = 1;
  std::chrono::nanoseconds last_{};  // the previous snapshot's time, or the start
  LiveSnapshot snapshot_;            // the last one made, its buffers reused
};

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_LIVE_TABLE_H_
