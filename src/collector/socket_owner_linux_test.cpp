#include "collector/socket_owner_linux.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "model/ip.h"

namespace vantrel::collector {
namespace {

using namespace std::chrono_literals;
using model::IPAddress;

IPAddress Addr(std::string_view ip) { return *model::ParseIP(ip); }

InetSocket Sock(std::uint8_t protocol, std::string_view local, std::uint16_t lport,
                std::string_view remote, std::uint16_t rport, std::uint64_t inode) {
  InetSocket s;
  const auto l = model::ParseIP(local);
  const auto r = model::ParseIP(remote);
  const bool v4 = l->HasIPv4Form() && local.find(':') == std::string_view::npos;
  s.family = v4 ? AF_INET : AF_INET6;
  s.protocol = protocol;
  std::copy(l->bytes.begin() + (v4 ? 12 : 0), l->bytes.end(), s.local.begin());
  std::copy(r->bytes.begin() + (v4 ? 12 : 0), r->bytes.end(), s.remote.begin());
  s.local_port = lport;
  s.remote_port = rport;
  s.inode = inode;
  return s;
}

class FakeSystem final : public SocketSystem {
 public:
  Status List(std::uint8_t protocol, std::vector<InetSocket>& out) override {
    ++lists;
    for (const InetSocket& s : sockets) {
      if (s.protocol == protocol) out.push_back(s);
    }
    return Ok();
  }
  bool ScanFor(std::uint64_t inode, std::unordered_map<std::uint64_t, std::int32_t>& seen,
               std::chrono::steady_clock::time_point) override {
    ++scans;
    for (const auto& [i, pid] : owners) seen.try_emplace(i, pid);
    return owners.contains(inode);
  }
  std::string Name(std::int32_t pid) override { return "proc" + std::to_string(pid); }
  bool Connector(const IPAddress& local, std::uint16_t local_port, const IPAddress& remote,
                 std::uint16_t remote_port, SocketOwner& out) override {
    ++connector_lookups;
    for (const auto& [s, owner] : connectors) {
      if (IPAddress{s.local} == local && s.local_port == local_port &&
          IPAddress{s.remote} == remote && s.remote_port == remote_port) {
        out = owner;
        return true;
      }
    }
    return false;
  }
  bool Creator(std::uint64_t cookie, SocketOwner& out) override {
    const auto it = creators.find(cookie);
    if (it == creators.end()) return false;
    out = it->second;
    return true;
  }

  std::vector<InetSocket> sockets;
  // Owners recorded at connect time (addresses in the 16-byte form) and at creation.
  std::vector<std::pair<InetSocket, SocketOwner>> connectors;
  std::unordered_map<std::uint64_t, SocketOwner> creators;
  std::unordered_map<std::uint64_t, std::int32_t> owners;
  int lists = 0;
  int scans = 0;
  int connector_lookups = 0;
};

TEST(SocketOwnersTest, FindsConnectedBoundAndWildcardSockets) {
  FakeSystem sys;
  sys.sockets = {Sock(IPPROTO_TCP, "192.0.2.1", 40000, "203.0.113.5", 443, 11),
                 Sock(IPPROTO_UDP, "0.0.0.0", 5353, "0.0.0.0", 0, 12),
                 Sock(IPPROTO_TCP, "::", 22, "::", 0, 13),
                 Sock(IPPROTO_TCP, "192.0.2.1", 22, "203.0.113.9", 51000, 0)};  // TIME_WAIT
  sys.owners = {{11, 100}, {12, 200}, {13, 300}};
  SocketOwners owners(sys);
  const auto t0 = SocketOwners::Clock::time_point() + 1h;

  const SocketOwner* o =
      owners.Find(IPPROTO_TCP, Addr("192.0.2.1"), 40000, Addr("203.0.113.5"), 443, t0);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->pid, 100);
  EXPECT_EQ(o->name, "proc100");
  o = owners.Find(IPPROTO_UDP, Addr("192.0.2.1"), 5353, Addr("198.51.100.1"), 5353, t0);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->pid, 200);
  // A v6 wildcard listener serves IPv4 connections too.
  o = owners.Find(IPPROTO_TCP, Addr("192.0.2.1"), 22, Addr("203.0.113.7"), 50000, t0);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->pid, 300);
  EXPECT_TRUE(owners.IsServer(IPPROTO_TCP, Addr("192.0.2.1"), 22));
  EXPECT_TRUE(owners.IsServer(IPPROTO_UDP, Addr("127.0.0.1"), 5353));
  EXPECT_FALSE(owners.IsServer(IPPROTO_TCP, Addr("192.0.2.1"), 40000));
  EXPECT_EQ(sys.lists, 2);  // one refresh per protocol served all three

  // The connection's owner is remembered after its socket is gone (another miss has read the
  // emptied table)...
  sys.sockets.clear();
  EXPECT_EQ(owners.Find(IPPROTO_TCP, Addr("192.0.2.1"), 9, Addr("203.0.113.5"), 9, t0 + 1s),
            nullptr);
  o = owners.Find(IPPROTO_TCP, Addr("192.0.2.1"), 40000, Addr("203.0.113.5"), 443, t0 + 1s);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->pid, 100);
  // ...until it has been unused for a while.
  owners.Expire(t0 + 1s + SocketOwners::kConnectionMemory + 1s);
  EXPECT_EQ(owners.Find(IPPROTO_TCP, Addr("192.0.2.1"), 40000, Addr("203.0.113.5"), 443, t0 + 200s),
            nullptr);
}

TEST(SocketOwnersTest, MissesDoNotRefreshForEveryPacket) {
  FakeSystem sys;
  SocketOwners owners(sys);
  auto now = SocketOwners::Clock::time_point() + 1h;
  // Packets of a connection with no socket: one refresh, then none until the retry time.
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(owners.Find(IPPROTO_TCP, Addr("192.0.2.1"), 1, Addr("203.0.113.5"), 2, now), nullptr);
    now += 1ms;
  }
  EXPECT_EQ(sys.lists, 1);
  EXPECT_EQ(sys.connector_lookups, 1);
  // A socket no process holds is searched for once, not for every packet.
  sys.sockets = {Sock(IPPROTO_TCP, "192.0.2.1", 3, "203.0.113.5", 4, 77)};
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(owners.Find(IPPROTO_TCP, Addr("192.0.2.1"), 3, Addr("203.0.113.5"), 4, now), nullptr);
    now += 1ms;
  }
  EXPECT_EQ(sys.scans, 1);
  // Distinct misses (a port scan) are paid from the time budget; with refreshes that cost
  // nothing here, they all go through, each one a single refresh.
  const int before = sys.lists;
  for (std::uint16_t port = 1000; port < 1100; ++port) {
    owners.Find(IPPROTO_TCP, Addr("192.0.2.1"), port, Addr("203.0.113.5"), 80, now);
  }
  EXPECT_EQ(sys.lists - before, 100);
}

// Owners recorded when sockets were made name the processes that have exited by the time their
// packets are read, and never override a process found holding the socket.
TEST(SocketOwnersTest, RecordedOwnersFindProcessesThatHaveExited) {
  FakeSystem sys;
  InetSocket conn;
  conn.local = Addr("192.0.2.1").bytes;
  conn.local_port = 41000;
  conn.remote = Addr("192.0.2.2").bytes;
  conn.remote_port = 443;
  sys.connectors.push_back({conn, {700, "curl"}});
  sys.creators = {{5001, {800, "dig"}}, {5002, {900, "parent"}}};
  SocketOwners owners(sys);
  const auto t0 = SocketOwners::Clock::time_point() + 1h;

  // A TCP connection whose socket is gone: its connector, without reading the table.
  const SocketOwner* o =
      owners.Find(IPPROTO_TCP, Addr("192.0.2.1"), 41000, Addr("192.0.2.2"), 443, t0);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->pid, 700);
  EXPECT_EQ(o->name, "curl");
  EXPECT_EQ(sys.lists, 0);
  // UDP sockets recorded as they sent: a connected one by its ends, an unconnected one by its
  // local end alone (no remote end), one bound to no address by its port.
  InetSocket connected_udp = conn;
  connected_udp.local_port = 42000;
  InetSocket unconnected = conn;
  unconnected.local_port = 42001;
  unconnected.remote = Addr("0.0.0.0").bytes;
  unconnected.remote_port = 0;
  InetSocket unbound = unconnected;
  unbound.local = Addr("::").bytes;
  unbound.local_port = 42002;
  unbound.remote = Addr("::").bytes;
  sys.connectors.push_back({connected_udp, {710, "quic"}});
  sys.connectors.push_back({unconnected, {720, "dig"}});
  sys.connectors.push_back({unbound, {730, "ntp"}});
  const std::pair<std::uint16_t, std::int32_t> udp[] = {{42000, 710}, {42001, 720}, {42002, 730}};
  for (const auto& [port, pid] : udp) {
    o = owners.Find(IPPROTO_UDP, Addr("192.0.2.1"), port, Addr("192.0.2.2"), 443, t0);
    ASSERT_NE(o, nullptr) << port;
    EXPECT_EQ(o->pid, pid);
  }
  EXPECT_EQ(owners.Find(IPPROTO_UDP, Addr("192.0.2.1"), 42003, Addr("192.0.2.2"), 443, t0),
            nullptr);

  // A socket in the table that no process holds any more: its creator.
  InetSocket orphan = Sock(IPPROTO_UDP, "192.0.2.1", 5300, "192.0.2.53", 53, 41);
  orphan.cookie = 5001;
  // A socket held by a process other than its creator (handed down): the holder.
  InetSocket inherited = Sock(IPPROTO_UDP, "192.0.2.1", 5301, "192.0.2.53", 53, 42);
  inherited.cookie = 5002;
  sys.sockets = {orphan, inherited};
  sys.owners = {{42, 901}};
  o = owners.Find(IPPROTO_UDP, Addr("192.0.2.1"), 5300, Addr("192.0.2.53"), 53, t0);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->pid, 800);
  EXPECT_EQ(o->name, "dig");
  o = owners.Find(IPPROTO_UDP, Addr("192.0.2.1"), 5301, Addr("192.0.2.53"), 53, t0);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->pid, 901);
  EXPECT_EQ(o->name, "proc901");
}

}  // namespace
}  // namespace vantrel::collector
