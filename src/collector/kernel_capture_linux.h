// Live capture on Linux over the kernel capture programs (kernel_maps_linux.h): the kernel
// counts every connection's packets and bytes, and hands over only each connection's opening
// and release, its first payload packets and DNS answers. Each connection becomes flows of
// its own:
//   - its owner is the process the kernel recorded as the socket's maker (pid, full name or
//     the kernel's short one, cgroup), for an accepted socket its listener's maker, in any network
//     namespace, with that process's executable and cgroup path read when the connection is
//     first seen (so they stay known when the process is gone by the time the flow leaves); a socket made before the programs were loaded, or accepted from a listener
//     that was, is looked up once, by its ends, in this namespace's socket table and /proc
//     (OwnerLookup) (an accepted one only when this namespace has its listener); else it is
//     kUnknownProcessName;
//   - its name comes from its first flight (TLS server name, HTTP Host, QUIC Initial), else
//     from a DNS answer for its remote address; once the first flight is read the kernel is
//     told to stop copying (Settle);
//   - a connection a peer opened (an accepted TCP socket, a UDP exchange whose first packet
//     came in) is inbound, as the packet engine has it; one whose owner the kernel took from
//     its listener is inbound whatever its ports;
//   - connections to loopback, link-local or unspecified addresses are not counted, as in the
//     packet engine; their DNS answers (a local resolver) still are;
//   - it leaves as one flow (connections = 1) when its socket is released, with the kernel's
//     last counts, read at the first tick at least kCloseGrace after the release so that late
//     packets (FIN) count; a connection open for the active limit leaves its counts so far and
//     goes on, its later parts leaving as deltas with connections = 0; at the end of Run every
//     connection left leaves;
//   - with EngineOptions::live set, every tick first hands over each counted connection with
//     the kernel's totals so far (LiveSnapshot), a released one until it leaves.
// Not thread-safe: Run's thread uses it.
#ifndef VANTREL_COLLECTOR_KERNEL_CAPTURE_LINUX_H_
#define VANTREL_COLLECTOR_KERNEL_CAPTURE_LINUX_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "collector/capture_engine.h"
#include "collector/capturer.h"
#include "collector/kernel_maps_linux.h"
#include "collector/socket_owner_linux.h"
#include "model/ip.h"
#include "model/model.h"

namespace vantrel::collector {

// How long after a socket's release its counts are read for the last time.
inline constexpr std::chrono::seconds kCloseGrace{1};

// Where the owner of a socket the kernel has no record of is looked for; a seam for tests.
class OwnerLookup {
 public:
  virtual ~OwnerLookup() = default;
  // The process holding the socket of `protocol` (6 TCP, 17 UDP) with these ends; nullopt
  // when none is found.
  virtual std::optional<SocketOwner> Find(std::uint8_t protocol, const model::IPAddress& local,
                                          std::uint16_t local_port,
                                          const model::IPAddress& remote,
                                          std::uint16_t remote_port) = 0;
  // Whether (address, port) is a listening TCP socket or a bound, unconnected UDP socket.
  virtual bool IsServer(std::uint8_t protocol, const model::IPAddress& address,
                        std::uint16_t port) = 0;
  // The full name of a running process; empty when it is gone.
  virtual std::string Name(std::int32_t pid) = 0;
  // The executable of a running process; empty when it is gone.
  virtual std::string Executable(std::int32_t) { return {}; }
  // The path below the hierarchy's root of the cgroup v2 cgroup of this id; empty when it is
  // not found.
  virtual std::string CgroupPath(std::uint64_t) { return {}; }
};

// The system's socket table (sock_diag) and /proc, of this network namespace.
std::unique_ptr<OwnerLookup> NewLiveOwnerLookup();

// The clocks of a capture: the kernel's (CLOCK_MONOTONIC, what its records carry) and the
// wall clock, read once at the start to turn one into the other. A seam for tests.
class CaptureClock {
 public:
  virtual ~CaptureClock() = default;
  virtual std::chrono::nanoseconds Monotonic() = 0;
  virtual model::TimePoint Wall() = 0;
};

// CLOCK_MONOTONIC and the system clock.
std::unique_ptr<CaptureClock> NewSystemCaptureClock();

// Counts of one run, for the debug summary and tests.
struct KernelCaptureCounters {
  std::uint64_t events = 0;       // events handled
  std::uint64_t connections = 0;  // connections entered
  std::uint64_t dns_answers = 0;
  std::uint64_t flows_emitted = 0;
  std::uint64_t settled = 0;        // connections the kernel was told to stop copying
  std::uint64_t owners_looked_up = 0;  // owners looked for through OwnerLookup
};

class KernelCapturer final : public Capturer {
 public:
  // `clock` null means the system's (NewSystemCaptureClock).
  KernelCapturer(std::unique_ptr<KernelMaps> maps, std::unique_ptr<OwnerLookup> owners,
                 EngineOptions options, std::unique_ptr<CaptureClock> clock = nullptr);
  ~KernelCapturer() override;

  // Captures until `stop` fires, then emits every connection left and forgets it. Errors: none
  // (a failed poll is retried after EngineOptions::error_pause). Meant to run once.
  [[nodiscard]] Status Run(StopCondition& stop, Sink& sink) override;

  const KernelCaptureCounters& Counters() const { return counters_; }

 private:
  std::unique_ptr<KernelMaps> maps_;
  std::unique_ptr<OwnerLookup> owners_;
  EngineOptions options_;
  std::unique_ptr<CaptureClock> clock_;
  KernelCaptureCounters counters_;
};

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_KERNEL_CAPTURE_LINUX_H_
