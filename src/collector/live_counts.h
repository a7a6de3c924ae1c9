// The live counts of a capture: at every tick, each connection it follows with its byte totals
// so far, for a view of who uses the network now (`vantrel top`). Handed over on the capture
// thread; the receiver copies what it keeps.
#ifndef VANTREL_COLLECTOR_LIVE_COUNTS_H_
#define VANTREL_COLLECTOR_LIVE_COUNTS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/ip.h"

namespace vantrel::collector {

// One connection as the capture has it at a tick.
struct LiveConnection {
  std::uint64_t id = 0;  // the same for the connection's whole life in one run, never reused
  std::int32_t pid = 0;  // 0 when its owner is not known
  std::string process_name;
  std::string exe_path;  // of the owner, when it was known at the connection's first packet
  std::string cgroup;    // the owner's cgroup path, when known
  model::IPAddress remote;
  std::uint16_t remote_port = 0;
  std::string domain;    // the best name known for it so far; empty while none
  bool inbound = false;  // a peer opened it
  // Its socket has been released (to a packet capture: a FIN each way, a RST, or quiet for the
  // idle limit): this is one of its last ticks.
  bool closed = false;
  // Transport payload bytes since its first packet the capture saw.
  std::uint64_t bytes_out = 0;
  std::uint64_t bytes_in = 0;
};

// Every connection the capture follows, as of `to`; `from` is the previous snapshot's time (or
// the start of the capture), so that rates are the totals' growth over `to - from`. Times are
// the capture's monotonic clock.
struct LiveSnapshot {
  std::chrono::nanoseconds from{};
  std::chrono::nanoseconds to{};
  std::vector<LiveConnection> connections;
};

using LiveHandler = std::function<void(const LiveSnapshot&)>;

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_LIVE_COUNTS_H_
