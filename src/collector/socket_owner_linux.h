// Which local process owns the socket at one end of a packet, on Linux: the kernel's socket
// table (sock_diag) gives each socket's inode, the descriptors of /proc/*/fd give the inode's
// process. Both are read again when a packet's socket is not known yet, at most as often as
// the rate limit lets (a flood of packets to closed ports must not keep the machine scanning
// /proc). Owners found for a connection are remembered for a while after its socket has gone,
// so the last packets of a closed connection keep their process. Packet capture attributes
// with this; the kernel capture asks it about sockets made before its programs were loaded.
//
// Not thread-safe: used by the capture thread only.
#ifndef VANTREL_COLLECTOR_SOCKET_OWNER_H_
#define VANTREL_COLLECTOR_SOCKET_OWNER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "collector/sock_diag_linux.h"
#include "model/ip.h"

namespace vantrel::collector {

struct SocketOwner {
  std::int32_t pid = 0;
  std::string name;
};

// What the owner table reads from the system; a seam for tests.
class SocketSystem {
 public:
  virtual ~SocketSystem() = default;
  // Every socket of `protocol` (6 TCP, 17 UDP) over IPv4 and IPv6 of this network namespace.
  virtual Status List(std::uint8_t protocol, std::vector<InetSocket>& out) = 0;
  // Looks for the process holding socket `inode`, newest processes first, and stops at the
  // first that does. Every socket inode of every process looked at goes into `seen` with its
  // PID. True when `inode` was found.
  // Gives up, returning false, once `deadline` has passed.
  virtual bool ScanFor(std::uint64_t inode, std::unordered_map<std::uint64_t, std::int32_t>& seen,
                       std::chrono::steady_clock::time_point deadline) = 0;
  // The full name of a process; empty when it is gone.
  virtual std::string Name(std::int32_t pid) = 0;
};

// The live system: sock_diag dumps, /proc descriptors (scanned from the highest PID down, so
// a socket just opened by a new process is found at once), and the process name of the
// identity module. Owned by its caller: it caches the network namespace of each process.
std::unique_ptr<SocketSystem> NewLiveSocketSystem();

class SocketOwners {
 public:
  using Clock = std::chrono::steady_clock;

  // Refreshing costs time on the capture thread, so it is paid from a budget: at most
  // kRefreshBudget in one burst, refilled at a quarter of the time that passes (at most 25% of
  // the thread's time goes to refreshes however many packets miss). A connection with no
  // socket at a refresh is not refreshed for again within kRetryNotFound.
  static constexpr std::chrono::milliseconds kRefreshBudget{500};
  static constexpr int kRefillDivisor = 4;
  // One search of /proc stops after this long (newest processes come first, so the sockets of
  // processes just started are found); a socket not found is looked for again only after
  // kRetryNotFound.
  static constexpr std::chrono::milliseconds kScanLimit{100};
  static constexpr std::chrono::seconds kRetryNotFound{2};
  // A remembered connection owner is dropped after this long without a packet: long enough
  // for the last packets of a closed connection, short enough that a port used again by
  // another process soon goes back to the table.
  static constexpr std::chrono::seconds kConnectionMemory{30};

  explicit SocketOwners(SocketSystem& system) : system_(system) {}

  // The owner of the socket whose local end is (local, localPort) and remote end (remote,
  // remotePort), for protocol 6 (TCP) or 17 (UDP); nullptr when none is found. `now` is
  // the steady clock's time, for the rate limit.
  const SocketOwner* Find(std::uint8_t protocol, const model::IPAddress& local,
                          std::uint16_t local_port, const model::IPAddress& remote,
                          std::uint16_t remote_port, Clock::time_point now);

  // Whether (address, port) is the serving end of a connection on this machine: a listening
  // TCP socket or an unconnected UDP socket bound there (or to the wildcard address). Judged
  // on the table as last read.
  bool IsServer(std::uint8_t protocol, const model::IPAddress& address, std::uint16_t port) const;

  // Drops remembered connection owners unused for kConnectionMemory.
  void Expire(Clock::time_point now);

  std::uint64_t Refreshes() const { return refreshes_; }
  // The time all refreshes took together.
  std::chrono::milliseconds RefreshTime() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(refresh_time_);
  }

 private:
  struct ConnKey {
    std::uint8_t protocol;
    model::IPAddress local;
    std::uint16_t local_port;
    model::IPAddress remote;
    std::uint16_t remote_port;
    bool operator==(const ConnKey&) const = default;
  };
  struct EndKey {
    std::uint8_t protocol;
    model::IPAddress address;
    std::uint16_t port;
    bool operator==(const EndKey&) const = default;
  };
  struct ConnHash {
    std::size_t operator()(const ConnKey& k) const;
  };
  struct EndHash {
    std::size_t operator()(const EndKey& k) const;
  };
  struct Remembered {
    SocketOwner owner;
    Clock::time_point last_used;
  };

  // The inode of the socket for `key` in the table as last read; 0 when there is none.
  std::uint64_t InodeFor(const ConnKey& key) const;
  // The owner of an inode, looking through /proc when `scan` is set and it is not known yet.
  const SocketOwner* OwnerOf(std::uint64_t inode, bool scan, Clock::time_point now);
  // Copies what is known of `inode` into the maps of a refresh.
  struct Known {
    std::unordered_map<std::uint64_t, SocketOwner> owners;
    std::unordered_map<std::uint64_t, std::int32_t> pids;
  };
  void Keep(std::uint64_t inode, Known& into) const;
  // Reads the table of one protocol again (a miss never needs the other's).
  void Refresh(std::uint8_t protocol, Clock::time_point now);

  SocketSystem& system_;
  // The socket table as last read.
  std::unordered_map<ConnKey, std::uint64_t, ConnHash> connected_;
  std::unordered_map<EndKey, std::uint64_t, EndHash> bound_;     // unconnected and listening
  std::unordered_map<std::uint64_t, std::int32_t> inode_pi_ds_;  // what /proc scans found
  std::unordered_map<std::uint64_t, SocketOwner> inode_owners_;  // named, on first use
  // Owners found for connections, kept past the socket's end.
  std::unordered_map<ConnKey, Remembered, ConnHash> remembered_;
  std::unordered_map<std::uint64_t, Clock::time_point> not_found_;  // inode -> when looked for
  // Connections without a socket at the last refresh (closed ones still sending their last
  // packets, probes of closed ports) -> when that was seen.
  std::unordered_map<ConnKey, Clock::time_point, ConnHash> no_socket_;
  Clock::duration budget_ = kRefreshBudget;
  Clock::time_point last_refill_{};
  std::uint64_t refreshes_ = 0;
  Clock::duration refresh_time_{};
};

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_SOCKET_OWNER_H_
