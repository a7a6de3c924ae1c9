// A scripted stand-in for the kernel capture programs (KernelMaps), with a clock of its own,
// for tests of the capturer on them: each Poll plays one step of the script (its time passes,
// its change to the counters is made, its events are handed over) and the run is stopped
// after the last. Not part of the program.
#ifndef VANTREL_COLLECTOR_KERNEL_MAPS_FAKE_LINUX_H_
#define VANTREL_COLLECTOR_KERNEL_MAPS_FAKE_LINUX_H_

#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/collector_testing.h"
#include "collector/kernel_capture_linux.h"
#include "collector/kernel_maps_linux.h"
#include "model/ip.h"

namespace vantrel::collector::testing {

// A connection key: the socket's cookie and its remote end.
inline vt_conn_key ConnKey(std::uint64_t cookie, std::string_view remote, std::uint16_t port,
                           std::uint8_t protocol = IPPROTO_TCP) {
  vt_conn_key key{};
  key.cookie = cookie;
  std::memcpy(key.remote, model::ParseIP(remote)->bytes.data(), 16);
  key.remote_port = port;
  key.protocol = protocol;
  return key;
}

inline vt_owner Owner(std::uint32_t pid, std::string_view comm, std::uint64_t cgroup = 0) {
  vt_owner owner{};
  owner.pid = pid;
  owner.cgroup = cgroup;
  std::memcpy(owner.comm, comm.data(), std::min(comm.size(), sizeof(owner.comm) - 1));
  return owner;
}

// An event of `kind` for `key`, whose local end is (local, local_port).
inline vt_event Event(vt_event_kind kind, const vt_conn_key& key, std::string_view local,
                      std::uint16_t local_port, vt_direction direction = VT_OUT,
                      std::uint8_t tcp_flags = 0) {
  vt_event event{};
  event.kind = kind;
  event.key = key;
  std::memcpy(event.local, model::ParseIP(local)->bytes.data(), 16);
  event.local_port = local_port;
  event.direction = direction;
  event.tcp_flags = tcp_flags;
  return event;
}

inline vt_event Close(std::uint64_t cookie) {
  vt_event event{};
  event.kind = VT_EVENT_CLOSE;
  event.key.cookie = cookie;
  return event;
}

inline bool SameKey(const vt_conn_key& a, const vt_conn_key& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

class FakeKernelMaps final : public KernelMaps {
 public:
  struct Less {
    bool operator()(const vt_conn_key& a, const vt_conn_key& b) const {
      return std::memcmp(&a, &b, sizeof(a)) < 0;
    }
  };
  struct Step {
    std::chrono::nanoseconds after{};  // time that passes before it
    std::function<void(FakeKernelMaps&)> change;  // made before its events are handed over
    // Each with the packet bytes that follow a VT_EVENT_PACKET; the event's time and length
    // are filled in.
    std::vector<std::pair<vt_event, Buffer>> events;
  };

  // A clock the capturer reads: the fake's kernel time, and a wall clock that many seconds
  // after At(0).
  class Clock final : public CaptureClock {
   public:
    explicit Clock(const FakeKernelMaps& maps) : maps_(maps) {}
    std::chrono::nanoseconds Monotonic() override { return maps_.now; }
    model::TimePoint Wall() override {
      return At(0) + std::chrono::duration_cast<model::TimePoint::duration>(maps_.now -
                                                                            kStart);
    }

   private:
    const FakeKernelMaps& maps_;
  };

  static constexpr std::chrono::nanoseconds kStart = std::chrono::seconds(1000);

  FakeKernelMaps(std::vector<Step> script, StopCondition& stop)
      : script_(std::move(script)), stop_(stop) {}

  Status Poll(std::chrono::milliseconds wait, const StopCondition&,
              const EventHandler& handler) override {
    ++polls;
    if (next_ >= script_.size()) {
      stop_.Stop();
      return Ok();
    }
    Step& step = script_[next_];
    // A step's time passes over as many polls as the capturer's waits take, so that its
    // ticks come as they would.
    if (step.after > std::chrono::nanoseconds(0)) {
      const auto pass = std::max<std::chrono::nanoseconds>(
          std::chrono::milliseconds(1), std::min<std::chrono::nanoseconds>(wait, step.after));
      now += pass;
      step.after -= pass;
      if (step.after > std::chrono::nanoseconds(0)) return Ok();
    }
    ++next_;
    if (step.change) step.change(*this);
    for (auto& [event, bytes] : step.events) {
      event.time_ns = static_cast<__u64>(now.count());
      event.length = static_cast<__u32>(bytes.size());
      event.wire_length = event.length;
      handler(event, Bytes(bytes.data(), bytes.size()));
    }
    return Ok();
  }

  std::optional<vt_conn_stats> Stats(const vt_conn_key& key) override {
    const auto it = stats.find(key);
    if (it == stats.end()) return std::nullopt;
    return it->second;
  }
  void Settle(const vt_conn_key& key) override { settled.push_back(key); }
  void Forget(const vt_conn_key& key) override {
    forgotten.push_back(key);
    stats.erase(key);
  }
  std::optional<vt_owner> Owner(std::uint64_t cookie) override {
    const auto it = owners.find(cookie);
    if (it == owners.end()) return std::nullopt;
    return it->second;
  }
  KernelLosses Losses() override { return losses; }

  // Sets the counters of `key` to these totals, first and last packet at the times given
  // (kernel nanoseconds; 0 for now).
  void Count(const vt_conn_key& key, std::uint64_t bytes_out, std::uint64_t bytes_in,
             std::uint64_t packets_out, std::uint64_t packets_in,
             std::chrono::nanoseconds first = {}) {
    vt_conn_stats& s = stats[key];
    if (s.first_ns == 0) s.first_ns = static_cast<__u64>((first.count() != 0 ? first : now).count());
    s.last_ns = static_cast<__u64>(now.count());
    s.bytes[VT_OUT] = bytes_out;
    s.bytes[VT_IN] = bytes_in;
    s.packets[VT_OUT] = packets_out;
    s.packets[VT_IN] = packets_in;
  }

  bool Settled(const vt_conn_key& key) const {
    return std::any_of(settled.begin(), settled.end(),
                       [&](const vt_conn_key& k) { return SameKey(k, key); });
  }
  bool Forgotten(const vt_conn_key& key) const {
    return std::any_of(forgotten.begin(), forgotten.end(),
                       [&](const vt_conn_key& k) { return SameKey(k, key); });
  }

  std::chrono::nanoseconds now = kStart;
  std::map<vt_conn_key, vt_conn_stats, Less> stats;
  std::map<std::uint64_t, vt_owner> owners;
  KernelLosses losses{};
  std::vector<vt_conn_key> settled;
  std::vector<vt_conn_key> forgotten;
  int polls = 0;

 private:
  std::vector<Step> script_;
  std::size_t next_ = 0;
  StopCondition& stop_;
};

// Owners of sockets the fake kernel has no record of, found by local port; names by PID.
class FakeOwnerLookup final : public OwnerLookup {
 public:
  std::optional<SocketOwner> Find(std::uint8_t, const model::IPAddress&, std::uint16_t local_port,
                                  const model::IPAddress&, std::uint16_t) override {
    ++finds;
    const auto it = by_local_port.find(local_port);
    if (it == by_local_port.end()) return std::nullopt;
    return it->second;
  }
  bool IsServer(std::uint8_t, const model::IPAddress&, std::uint16_t port) override {
    return std::find(listening.begin(), listening.end(), port) != listening.end();
  }
  std::string Name(std::int32_t pid) override {
    const auto it = names.find(pid);
    return it == names.end() ? std::string() : it->second;
  }

  std::string Executable(std::int32_t pid) override {
    const auto it = executables.find(pid);
    return it == executables.end() ? std::string() : it->second;
  }
  std::string CgroupPath(std::uint64_t id) override {
    const auto it = cgroups.find(id);
    return it == cgroups.end() ? std::string() : it->second;
  }

  std::map<std::uint16_t, SocketOwner> by_local_port;
  std::vector<std::uint16_t> listening;
  std::map<std::int32_t, std::string> names;
  std::map<std::int32_t, std::string> executables;  // by PID
  std::map<std::uint64_t, std::string> cgroups;     // paths by id
  int finds = 0;
};

}  // namespace vantrel::collector::testing

#endif  // VANTREL_COLLECTOR_KERNEL_MAPS_FAKE_LINUX_H_
