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
  std::vector<InetSocket> sockets;
  std::unordered_map<std::uint64_t, std::int32_t> owners;
  int lists = 0;
  int scans = 0;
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

}  // namespace
}  // namespace vantrel::collector
