#include "collector/socket_owner_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>

#include "base/bytes.h"
#include "base/hash.h"
#include "identity/process_info.h"
#include "model/ip.h"

namespace vantrel::collector {
namespace {

using model::IPAddress;

// The address of a socket table entry, which holds IPv4 addresses in its first 4 bytes.
IPAddress Normalized(const std::array<std::uint8_t, 16>& raw, std::uint8_t family) {
  return model::IPFromBytes(Bytes(raw).first(family == AF_INET ? 4 : 16));
}

// The wildcard addresses a socket can be bound to: :: and 0.0.0.0 (held IPv4-mapped).
constexpr IPAddress kAny6{};
constexpr IPAddress kAny4{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}};

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, CloseDir>;

bool Unspecified(const IPAddress& a) { return a == kAny6 || a == kAny4; }

// The network namespace of /proc/<process>, as its link text ("net:[4026531840]").
std::string NetNamespace(const std::string& process) {
  char link[64];
  const std::string path = "/proc/" + process + "/ns/net";
  const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return {};
  return std::string(link, static_cast<std::size_t>(n));
}

class ProcSocketSystem final : public SocketSystem {
 public:
  Status List(std::uint8_t protocol, std::vector<InetSocket>& out) override {
    for (std::uint8_t family : {AF_INET, AF_INET6}) TRY(DumpInetSockets(family, protocol, out));
    return Ok();
  }

  bool ScanFor(std::uint64_t inode, std::unordered_map<std::uint64_t, std::int32_t>& seen,
               std::chrono::steady_clock::time_point deadline) override {
    std::vector<std::int32_t> pids;
    {
      DirPtr proc(::opendir("/proc"));
      if (!proc) return false;
      while (const dirent* p = ::readdir(proc.get())) {
        std::int32_t pid = 0;
        const char* end = p->d_name + std::strlen(p->d_name);
        if (auto [ptr, ec] = std::from_chars(p->d_name, end, pid);
            ec == std::errc() && ptr == end) {
          pids.push_back(pid);
        }
      }
    }
    // Newest first: the socket that missed is most often a new process's. Only processes of
    // this network namespace, where the socket lives, are searched: others could hold it only
    // by passing descriptors or switching namespaces after creating it, and on a machine with
    // containers they would make every futile search long.
    std::sort(pids.begin(), pids.end(), std::greater<>());
    TrimNamespaces(pids);
    const std::string own_net = NetNamespace("self");
    std::erase_if(pids, [&](std::int32_t pid) { return NamespaceOf(pid) != own_net; });
    for (const std::int32_t pid : pids) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
      const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd < 0) continue;
      DirPtr fds(::fdopendir(dfd));
      if (!fds) {
        ::close(dfd);
        continue;
      }
      bool found = false;
      for (int count = 1; const dirent* f = ::readdir(fds.get()); ++count) {
        // A process with thousands of descriptors must not overrun the search's time.
        if (count % 256 == 0 && std::chrono::steady_clock::now() > deadline) return false;
        if (f->d_name[0] == '.') continue;
        const auto number = SocketInodeOfFd(dfd, f->d_name);
        if (!number) continue;
        seen.try_emplace(*number, pid);
        found = found || *number == inode;
      }
      if (found) return true;
    }
    return false;
  }

  std::string Name(std::int32_t pid) override { return identity::SystemProcessInfo().Name(pid); }

 private:
  // Processes seldom change namespace: each one's is read once. Entries of processes that are
  // gone are dropped when the cache has grown past twice the processes last listed.
  const std::string& NamespaceOf(std::int32_t pid) {
    auto [it, fresh] = namespaces_.try_emplace(pid);
    if (fresh) it->second = NetNamespace(std::to_string(pid));
    return it->second;
  }
  void TrimNamespaces(const std::vector<std::int32_t>& live) {
    if (namespaces_.size() <= 2 * live.size() + 64) return;
    std::unordered_map<std::int32_t, std::string> kept;
    for (const std::int32_t pid : live) {
      if (auto it = namespaces_.find(pid); it != namespaces_.end()) kept.emplace(pid, it->second);
    }
    namespaces_ = std::move(kept);
  }

  std::unordered_map<std::int32_t, std::string> namespaces_;
};

}  // namespace

std::unique_ptr<SocketSystem> NewLiveSocketSystem() {
  return std::make_unique<ProcSocketSystem>();
}

std::size_t SocketOwners::ConnHash::operator()(const ConnKey& k) const {
  const std::hash<IPAddress> hash;
  std::size_t h = HashMix(hash(k.local), hash(k.remote));
  return HashMix(
      h, std::uint64_t{k.protocol} << 32 | std::uint64_t{k.local_port} << 16 | k.remote_port);
}

std::size_t SocketOwners::EndHash::operator()(const EndKey& k) const {
  return HashMix(std::hash<IPAddress>{}(k.address), std::uint64_t{k.protocol} << 16 | k.port);
}

const SocketOwner* SocketOwners::Find(std::uint8_t protocol, const IPAddress& local,
                                      std::uint16_t local_port, const IPAddress& remote,
                                      std::uint16_t remote_port, Clock::time_point now) {
  const ConnKey key{protocol, local, local_port, remote, remote_port};
  if (const auto it = remembered_.find(key); it != remembered_.end()) {
    it->second.last_used = now;
    return &it->second.owner;
  }
  std::uint64_t inode = InodeFor(key);
  const SocketOwner* owner = inode != 0 ? OwnerOf(inode, false, now) : nullptr;
  // A connection that had no socket a moment ago has none
  // now: its packets (traffic passing through, the tail of a connection long closed) cost no
  // further lookups.
  if (owner == nullptr && inode == 0) {
    if (const auto gone = no_socket_.find(key);
        gone != no_socket_.end() && now - gone->second < kRetryNotFound) {
      return nullptr;
    }
  }
  if (owner == nullptr) {
    budget_ =
        std::min<Clock::duration>(kRefreshBudget, budget_ + (now - last_refill_) / kRefillDivisor);
    last_refill_ = now;
  }
  if (owner == nullptr && budget_.count() > 0) {
    const Clock::time_point start = Clock::now();
    ++refreshes_;
    Refresh(protocol, now);
    inode = InodeFor(key);
    if (inode != 0) {
      owner = OwnerOf(inode, true, now);
    } else {
      no_socket_[key] = now;
    }
    const auto cost = Clock::now() - start;
    refresh_time_ += cost;
    budget_ -= cost;
  }
  if (owner == nullptr) return nullptr;
  auto [it, inserted] = remembered_.try_emplace(key, Remembered{*owner, now});
  return &it->second.owner;
}

std::uint64_t SocketOwners::InodeFor(const ConnKey& key) const {
  if (const auto it = connected_.find(key); it != connected_.end()) return it->second;
  for (const IPAddress& a : {key.local, kAny4, kAny6}) {
    if (const auto b = bound_.find(EndKey{key.protocol, a, key.local_port}); b != bound_.end()) {
      return b->second;
    }
  }
  return 0;
}

const SocketOwner* SocketOwners::OwnerOf(std::uint64_t inode, bool scan, Clock::time_point now) {
  if (const auto it = inode_owners_.find(inode); it != inode_owners_.end()) return &it->second;
  auto pid = inode_pi_ds_.find(inode);
  if (pid == inode_pi_ds_.end()) {
    if (!scan) return nullptr;
    // A socket held by no process (a connection closed a moment ago), or by one whose search
    // ran out of time: do not search again for every packet.
    if (const auto tried = not_found_.find(inode);
        tried != not_found_.end() && now - tried->second < kRetryNotFound) {
      return nullptr;
    }
    if (!system_.ScanFor(inode, inode_pi_ds_, Clock::now() + kScanLimit)) {
      not_found_[inode] = now;
      return nullptr;
    }
    pid = inode_pi_ds_.find(inode);
    if (pid == inode_pi_ds_.end()) return nullptr;
  }
  SocketOwner owner{pid->second, system_.Name(pid->second)};
  auto [it, inserted] = inode_owners_.emplace(inode, std::move(owner));
  return &it->second;
}

bool SocketOwners::IsServer(std::uint8_t protocol, const IPAddress& address,
                            std::uint16_t port) const {
  for (const IPAddress& a : {address, kAny4, kAny6}) {
    if (bound_.contains(EndKey{protocol, a, port})) return true;
  }
  return false;
}

void SocketOwners::Refresh(std::uint8_t protocol, Clock::time_point now) {
  std::vector<InetSocket> sockets;
  if (!system_.List(protocol, sockets)) return;
  std::erase_if(connected_, [&](const auto& kv) { return kv.first.protocol == protocol; });
  std::erase_if(bound_, [&](const auto& kv) { return kv.first.protocol == protocol; });
  // What is known of the other protocol's sockets stays.
  Known kept;
  for (const auto& [key, inode] : connected_) Keep(inode, kept);
  for (const auto& [key, inode] : bound_) Keep(inode, kept);
  for (const InetSocket& s : sockets) {
    if (s.inode == 0) continue;
    const IPAddress local = Normalized(s.local, s.family);
    const IPAddress remote = Normalized(s.remote, s.family);
    if (Unspecified(remote) && s.remote_port == 0) {
      bound_.emplace(EndKey{s.protocol, local, s.local_port}, s.inode);
    } else {
      connected_.emplace(ConnKey{s.protocol, local, s.local_port, remote, s.remote_port}, s.inode);
    }
    // What is known of sockets that still exist stays known; the rest is forgotten, so the
    // maps never outgrow the socket table.
    Keep(s.inode, kept);
  }
  inode_owners_ = std::move(kept.owners);
  inode_pi_ds_ = std::move(kept.pids);
  std::erase_if(not_found_, [&](const auto& kv) { return now - kv.second >= kRetryNotFound; });
  std::erase_if(no_socket_, [&](const auto& kv) { return now - kv.second >= kRetryNotFound; });
}

void SocketOwners::Keep(std::uint64_t inode, Known& into) const {
  if (const auto o = inode_owners_.find(inode); o != inode_owners_.end())
    into.owners.emplace(inode, o->second);
  if (const auto p = inode_pi_ds_.find(inode); p != inode_pi_ds_.end())
    into.pids.emplace(inode, p->second);
}

void SocketOwners::Expire(Clock::time_point now) {
  std::erase_if(remembered_,
                [&](const auto& kv) { return now - kv.second.last_used > kConnectionMemory; });
}

}  // namespace vantrel::collector
