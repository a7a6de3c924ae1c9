// The kernel capture programs as user space sees them: their ring buffer of events and their
// maps of owners, connection counters and losses (the layouts in kernel_layout.h). The live
// implementation loads the programs with libbpf and attaches them to the root of the cgroup v2
// hierarchy, so that they see every socket of the machine whatever its network namespace; the
// seam lets the capturer be tested without the kernel (collector_testing.h has a fake).
//
// Not thread-safe: one capture thread uses it.
#ifndef VANTREL_COLLECTOR_KERNEL_MAPS_LINUX_H_
#define VANTREL_COLLECTOR_KERNEL_MAPS_LINUX_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "base/stop.h"
#include "collector/kernel_layout.h"

namespace vantrel::collector {

struct DebugLog;

// Totals since the programs were loaded, by vt_loss.
using KernelLosses = std::array<std::uint64_t, VT_LOSS_COUNT>;

class KernelMaps {
 public:
  // One event; `packet` (VT_EVENT_PACKET only) is valid during the call only.
  using EventHandler = std::function<void(const vt_event& event, Bytes packet)>;

  virtual ~KernelMaps() = default;

  // Hands every event waiting in the ring buffer to `handler`, in order; when none is waiting,
  // first waits up to `wait` for one, returning early when `stop` fires. Errors: the wait or
  // read failed.
  virtual Status Poll(std::chrono::milliseconds wait, const StopCondition& stop,
                      const EventHandler& handler) = 0;

  // The counters of one connection; nullopt when it has none (never seen, or forgotten).
  virtual std::optional<vt_conn_stats> Stats(const vt_conn_key& key) = 0;
  // Stops the copying of the connection's payloads: its name is known, or will never be.
  virtual void Settle(const vt_conn_key& key) = 0;
  // Removes the connection's counters (its socket has been released and its last counts read).
  virtual void Forget(const vt_conn_key& key) = 0;
  // The recorded owner of the socket with this cookie; nullopt when none was recorded.
  virtual std::optional<vt_owner> Owner(std::uint64_t cookie) = 0;

  virtual KernelLosses Losses() = 0;
};

// Loads the programs, attaches them to the root of the cgroup v2 hierarchy and checks them on
// a loopback connection of its own. The programs are detached when the object is destroyed or
// the process dies. Errors (the caller falls back to packet capture): no cgroup v2 hierarchy,
// no BPF rights, a kernel that refuses a program (its full verifier log goes to `debug`), or
// a failed self-check, each saying which.
Result<std::unique_ptr<KernelMaps>> LoadKernelPrograms(const DebugLog& debug);

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_KERNEL_MAPS_LINUX_H_
