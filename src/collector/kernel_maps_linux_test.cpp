// The kernel capture programs attached to the cgroup v2 root, on real sockets (loopback, and
// network namespaces made here). Root only; other traffic of the machine is seen too, so every
// check picks the events of its own sockets by cookie.
#include "collector/kernel_maps_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "collector/capture_engine.h"
#include "collector/cgroup_linux.h"

namespace vantrel::collector {
namespace {

std::uint64_t CookieOf(int fd) {
  std::uint64_t cookie = 0;
  socklen_t size = sizeof cookie;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &size), 0);
  return cookie;
}

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::uint16_t Port() const {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);  // same offset in v6
  }
};

// A socket bound to the loopback address of `family` on a port of the kernel's choice.
UniqueFd BoundSocket(int family, int type, Endpoint& at) {
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd.Valid());
  at = Endpoint{};
  at.address.ss_family = static_cast<sa_family_t>(family);
  if (family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(at.address).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.length = sizeof(sockaddr_in);
  } else {
    reinterpret_cast<sockaddr_in6&>(at.address).sin6_addr = in6addr_loopback;
    at.length = sizeof(sockaddr_in6);
  }
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&at.address), at.length), 0)
      << std::strerror(errno);
  EXPECT_EQ(::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&at.address), &at.length), 0);
  return fd;
}

// A TCP connection over the loopback address of `family`: the listener, the client and, when
// `accept`, the accepted end; a client receive buffer of `receive_buffer` bytes unless 0.
struct TcpPair {
  Endpoint server_at, client_at;
  UniqueFd listener, client, server;
};

void ConnectTcp(int family, TcpPair& pair, bool accept = true, int receive_buffer = 0) {
  pair.listener = BoundSocket(family, SOCK_STREAM, pair.server_at);
  ASSERT_EQ(::listen(pair.listener.Get(), 1), 0);
  pair.client = BoundSocket(family, SOCK_STREAM, pair.client_at);
  if (receive_buffer != 0) {
    ASSERT_EQ(::setsockopt(pair.client.Get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                           sizeof receive_buffer),
              0);
  }
  ASSERT_EQ(::connect(pair.client.Get(), reinterpret_cast<sockaddr*>(&pair.server_at.address),
                      pair.server_at.length),
            0)
      << std::strerror(errno);
  if (!accept) return;
  pair.server.Reset(::accept4(pair.listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(pair.server.Valid());
}

vt_conn_key KeyTo(std::uint64_t cookie, int family, std::uint16_t port, std::uint8_t protocol) {
  vt_conn_key key{};
  key.cookie = cookie;
  if (family == AF_INET) {
    key.remote[10] = key.remote[11] = 0xff;
    key.remote[12] = 127;
    key.remote[15] = 1;
  } else {
    key.remote[15] = 1;
  }
  key.remote_port = port;
  key.protocol = protocol;
  return key;
}

bool SameKey(const vt_conn_key& a, const vt_conn_key& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void SendAll(int fd, std::size_t n) {
  const std::vector<char> data(n, 'x');
  std::size_t sent = 0;
  while (sent < n) {
    const ssize_t k = ::send(fd, data.data() + sent, n - sent, 0);
    ASSERT_GT(k, 0) << std::strerror(errno);
    sent += static_cast<std::size_t>(k);
  }
}

void ReceiveAll(int fd, std::size_t n) {
  std::vector<char> data(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t k = ::recv(fd, data.data() + got, n - got, 0);
    ASSERT_GT(k, 0) << std::strerror(errno);
    got += static_cast<std::size_t>(k);
  }
}

std::uint64_t OwnCgroupId() {
  auto root = OpenCgroupRoot();
  EXPECT_TRUE(root);
  std::ifstream in("/proc/self/cgroup");
  const std::string own = OwnCgroupPath(std::string(std::istreambuf_iterator<char>(in), {}));
  struct stat st {};
  EXPECT_EQ(::fstatat(root->Get(), own == "/" ? "." : own.c_str() + 1, &st, 0), 0);
  return st.st_ino;
}

struct Seen {
  vt_event event;
  std::size_t packet_size;
};

class KernelMapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    auto maps = LoadKernelPrograms(DebugLog{});
    ASSERT_TRUE(maps) << maps.error().Message();
    maps_ = std::move(*maps);
  }

  // Reads events, keeping those of `cookies`, until `done` holds or 5 s have passed.
  void ReadUntil(const std::vector<std::uint64_t>& cookies, const std::function<bool()>& done) {
    StopCondition stop;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      const Status read = maps_->Poll(std::chrono::milliseconds(100), stop,
                                      [&](const vt_event& event, Bytes packet) {
                                        for (const std::uint64_t c : cookies) {
                                          if (event.key.cookie == c) {
                                            seen_.push_back({event, packet.size()});
                                          }
                                        }
                                      });
      ASSERT_TRUE(read) << read.error().Message();
    }
  }

  std::vector<Seen> Of(std::uint64_t cookie, std::uint32_t kind) const {
    std::vector<Seen> out;
    for (const Seen& s : seen_) {
      if (s.event.key.cookie == cookie && s.event.kind == kind) out.push_back(s);
    }
    return out;
  }

  bool Closed(std::uint64_t cookie) const { return !Of(cookie, VT_EVENT_CLOSE).empty(); }

  std::unique_ptr<KernelMaps> maps_;
  std::vector<Seen> seen_;
};

// A whole TCP connection opens, carries a request and a bulk answer, and closes before the first
// read of the ring: its counts are whole all the same, and its CLOSE comes after its last
// packet.
TEST_F(KernelMapsTest, CountsAShortTCPConnectionWhole) {
  constexpr std::size_t kRequest = 300, kAnswer = 200'000;
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    seen_.clear();
    TcpPair pair;
    ConnectTcp(family, pair);
    const Endpoint& server_at = pair.server_at;
    const Endpoint& client_at = pair.client_at;
    UniqueFd& client = pair.client;
    UniqueFd& server = pair.server;
    const std::uint64_t client_cookie = CookieOf(client.Get());
    const std::uint64_t listener_cookie = CookieOf(pair.listener.Get());
    const auto owner = maps_->Owner(client_cookie);
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->pid, static_cast<std::uint32_t>(::getpid()));
    const std::uint64_t server_cookie = CookieOf(server.Get());
    SendAll(client.Get(), kRequest);
    ReceiveAll(server.Get(), kRequest);
    const vt_conn_key client_key = KeyTo(client_cookie, family, server_at.Port(), IPPROTO_TCP);
    const vt_conn_key server_key = KeyTo(server_cookie, family, client_at.Port(), IPPROTO_TCP);
    // The handshake and the request, once the request's ACK (maybe delayed) is out: SYN, ACK
    // and request from the client, SYN-ACK and ACK to it; the listener and the request socket
    // handle the SYN, the handshake's ACK and the SYN-ACK, so the server's connection has one
    // packet each way.
    using Counts = std::array<std::uint64_t, 4>;
    const auto counts = [&] {
      const auto c = maps_->Stats(client_key);
      const auto s = maps_->Stats(server_key);
      return c && s ? Counts{c->packets[VT_OUT], c->packets[VT_IN], s->packets[VT_OUT],
                             s->packets[VT_IN]}
                    : Counts{};
    };
    const Counts handshake{3, 2, 1, 1};
    for (int i = 0; i < 100 && counts() != handshake; ++i) usleep(10'000);
    EXPECT_EQ(counts(), handshake);
    SendAll(server.Get(), kAnswer);
    ReceiveAll(client.Get(), kAnswer);
    client.Reset();
    server.Reset();

    ReadUntil({client_cookie, server_cookie},
              [&] { return Closed(client_cookie) && Closed(server_cookie); });
    ASSERT_TRUE(Closed(client_cookie));
    ASSERT_TRUE(Closed(server_cookie));
    EXPECT_FALSE(maps_->Owner(client_cookie).has_value());
    // The listener's handshake packets start no connection that would never be released.
    EXPECT_FALSE(
        maps_->Stats(KeyTo(listener_cookie, family, client_at.Port(), IPPROTO_TCP)).has_value());

    const auto c = maps_->Stats(client_key);
    const auto s = maps_->Stats(server_key);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(c->bytes[VT_OUT], kRequest);
    EXPECT_EQ(c->bytes[VT_IN], kAnswer);
    EXPECT_EQ(s->bytes[VT_IN], kRequest);
    EXPECT_EQ(s->bytes[VT_OUT], kAnswer);
    // Packets are counted as the socket hands them to IP and as IP hands them to it: a large
    // one may be cut in two on its way, so only the FIN and ACKs after the handshake are sure.
    EXPECT_GE(c->packets[VT_OUT], handshake[0] + 2);
    EXPECT_GE(c->packets[VT_IN], handshake[1] + 2);
    EXPECT_GE(s->packets[VT_OUT], handshake[2] + 2);
    EXPECT_GE(s->packets[VT_IN], handshake[3] + 2);

    const std::vector<Seen> opens = Of(client_cookie, VT_EVENT_OPEN);
    ASSERT_EQ(opens.size(), 1u);
    const vt_event& open = opens[0].event;
    EXPECT_TRUE(SameKey(open.key, client_key));
    EXPECT_EQ(open.direction, VT_OUT);
    EXPECT_EQ(open.tcp_flags, 0x02);  // SYN
    EXPECT_EQ(open.local_port, client_at.Port());
    EXPECT_EQ(open.owner.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(open.owner.cgroup, OwnCgroupId());
    EXPECT_EQ(open.sk_cgroup, OwnCgroupId());
    const std::vector<Seen> server_opens = Of(server_cookie, VT_EVENT_OPEN);
    ASSERT_EQ(server_opens.size(), 1u);
    EXPECT_EQ(server_opens[0].event.direction, VT_IN);
    // Accepted: no process created it, it has its listener's owner.
    EXPECT_EQ(server_opens[0].event.owner.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(server_opens[0].event.owner.cgroup, OwnCgroupId());
    EXPECT_EQ(server_opens[0].event.owner.flags, VT_OWNER_ACCEPTED);
    EXPECT_EQ(open.owner.flags, 0u);
    EXPECT_FALSE(maps_->Owner(server_cookie).has_value());

    // The first payload packets each way are copied, the bulk is only counted; a copy holds at
    // most VT_PACKET_MAX bytes of a larger (segmentation offload) packet.
    std::size_t out = 0, in = 0, cut = 0;
    for (const Seen& p : Of(client_cookie, VT_EVENT_PACKET)) {
      ++(p.event.direction == VT_OUT ? out : in);
      EXPECT_EQ(p.packet_size, p.event.length);
      EXPECT_EQ(p.event.length, std::min<std::uint32_t>(p.event.wire_length, VT_PACKET_MAX));
      if (p.event.wire_length > VT_PACKET_MAX) ++cut;
    }
    EXPECT_EQ(out, 1u);
    EXPECT_EQ(in, VT_FIRST_PACKETS);
    EXPECT_GT(cut, 0u);
    EXPECT_EQ(c->copied[VT_IN], VT_FIRST_PACKETS);
    // CLOSE follows the last packet: nothing is counted after it.
    usleep(50'000);
    EXPECT_EQ(maps_->Stats(client_key)->packets[VT_IN], c->packets[VT_IN]);
    EXPECT_EQ(maps_->Stats(server_key)->packets[VT_IN], s->packets[VT_IN]);

    maps_->Forget(client_key);
    maps_->Forget(server_key);
    EXPECT_FALSE(maps_->Stats(client_key).has_value());
  }
}

// A TCP socket closed with data still queued sends it after its release: its CLOSE waits
// until the connection is done, so the counts read at CLOSE hold all of it.
TEST_F(KernelMapsTest, CloseWaitsForQueuedData) {
  TcpPair pair;
  ConnectTcp(AF_INET, pair, true, 4096);
  const Endpoint& client_at = pair.client_at;
  UniqueFd& client = pair.client;
  UniqueFd& server = pair.server;
  const std::uint64_t cookie = CookieOf(server.Get());
  const vt_conn_key key = KeyTo(cookie, AF_INET, client_at.Port(), IPPROTO_TCP);
  // As much as the socket takes without waiting: far more than the client's window.
  const std::vector<char> data(1 << 20, 'x');
  std::size_t queued = 0;
  for (ssize_t n = 0; (n = ::send(server.Get(), data.data(), data.size(), MSG_DONTWAIT)) > 0;) {
    queued += static_cast<std::size_t>(n);
  }
  ASSERT_GT(queued, 100'000u);
  server.Reset();

  std::optional<std::uint64_t> at_close;
  const auto read = [&](std::chrono::milliseconds wait) {
    StopCondition stop;
    ASSERT_TRUE(maps_->Poll(wait, stop, [&](const vt_event& e, Bytes) {
      if (e.key.cookie == cookie && e.kind == VT_EVENT_CLOSE)
        at_close = maps_->Stats(key)->bytes[VT_OUT];
    }));
  };
  for (int i = 0; i < 3; ++i) read(std::chrono::milliseconds(50));
  EXPECT_FALSE(at_close.has_value()) << "CLOSE with data still queued";

  std::vector<char> buffer(65536);
  std::size_t received = 0;
  for (ssize_t n = 0; (n = ::recv(client.Get(), buffer.data(), buffer.size(), 0)) > 0;) {
    received += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(received, queued);
  client.Reset();
  for (int i = 0; i < 50 && !at_close; ++i) read(std::chrono::milliseconds(100));
  ASSERT_TRUE(at_close.has_value());
  EXPECT_EQ(*at_close, queued);
}

// A connection its listener closes before accepting it is never released, yet gets its CLOSE.
TEST_F(KernelMapsTest, ClosesAConnectionNeverAccepted) {
  TcpPair pair;
  ConnectTcp(AF_INET, pair, false);
  const Endpoint& server_at = pair.server_at;
  const Endpoint& client_at = pair.client_at;
  SendAll(pair.client.Get(), 100);
  // The child's first packet is the request, which opens its connection.
  std::uint64_t child = 0;
  const auto find = [&] {
    for (const Seen& s : seen_) {
      if (s.event.kind == VT_EVENT_OPEN && s.event.key.remote_port == client_at.Port() &&
          s.event.local_port == server_at.Port()) {
        child = s.event.key.cookie;
      }
    }
    return child != 0;
  };
  StopCondition stop;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!find() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(maps_->Poll(std::chrono::milliseconds(100), stop, [&](const vt_event& e, Bytes p) {
      seen_.push_back({e, p.size()});
    }));
  }
  ASSERT_NE(child, 0u);
  EXPECT_EQ(Of(child, VT_EVENT_OPEN)[0].event.owner.pid, static_cast<std::uint32_t>(::getpid()));
  pair.listener.Reset();
  ReadUntil({child}, [&] { return Closed(child); });
  EXPECT_TRUE(Closed(child));
  // It is never released: the owner it took from its listener goes at its close.
  EXPECT_FALSE(maps_->Owner(child).has_value());
  const auto stats = maps_->Stats(KeyTo(child, AF_INET, client_at.Port(), IPPROTO_TCP));
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->bytes[VT_IN], 100u);
}

// An unconnected UDP socket talking to two ports has two connections, each counted exactly.
TEST_F(KernelMapsTest, CountsEachRemoteEndOfAUDPSocket) {
  Endpoint a_at, b_at, sender_at;
  UniqueFd a = BoundSocket(AF_INET, SOCK_DGRAM, a_at);
  UniqueFd b = BoundSocket(AF_INET, SOCK_DGRAM, b_at);
  UniqueFd sender = BoundSocket(AF_INET, SOCK_DGRAM, sender_at);
  const std::uint64_t cookie = CookieOf(sender.Get());
  const char data[700] = {};
  const auto send_to = [&](const Endpoint& to, std::size_t n) {
    ASSERT_EQ(::sendto(sender.Get(), data, n, 0, reinterpret_cast<const sockaddr*>(&to.address),
                       to.length),
              static_cast<ssize_t>(n));
  };
  for (int i = 0; i < 3; ++i) send_to(a_at, 100);
  for (int i = 0; i < 6; ++i) send_to(b_at, 700);
  char buffer[1000];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::recv(a.Get(), buffer, sizeof buffer, 0), 100);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(::recv(b.Get(), buffer, sizeof buffer, 0), 700);
  ASSERT_EQ(::sendto(b.Get(), data, 50, 0, reinterpret_cast<sockaddr*>(&sender_at.address),
                     sender_at.length),
            50);
  ASSERT_EQ(::recv(sender.Get(), buffer, sizeof buffer, 0), 50);
  sender.Reset();
  ReadUntil({cookie}, [&] { return Closed(cookie); });
  ASSERT_TRUE(Closed(cookie));

  const auto to_a = maps_->Stats(KeyTo(cookie, AF_INET, a_at.Port(), IPPROTO_UDP));
  const auto to_b = maps_->Stats(KeyTo(cookie, AF_INET, b_at.Port(), IPPROTO_UDP));
  ASSERT_TRUE(to_a.has_value());
  ASSERT_TRUE(to_b.has_value());
  EXPECT_EQ(to_a->packets[VT_OUT], 3u);
  EXPECT_EQ(to_a->bytes[VT_OUT], 300u);
  EXPECT_EQ(to_a->packets[VT_IN], 0u);
  EXPECT_EQ(to_b->packets[VT_OUT], 6u);
  EXPECT_EQ(to_b->bytes[VT_OUT], 4200u);
  EXPECT_EQ(to_b->packets[VT_IN], 1u);
  EXPECT_EQ(to_b->bytes[VT_IN], 50u);
  EXPECT_EQ(Of(cookie, VT_EVENT_OPEN).size(), 2u);
  // Three copies to a, four of the six to b, the answer from b.
  EXPECT_EQ(Of(cookie, VT_EVENT_PACKET).size(), 3u + VT_FIRST_PACKETS + 1u);
}

// Sets the loopback interface of this thread's network namespace up.
bool LoopbackUp() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  if (::ioctl(fd.Get(), SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags |= IFF_UP;
  return ::ioctl(fd.Get(), SIOCSIFFLAGS, &request) == 0;
}

// Runs `body` on a thread in a network namespace of its own (unshare moves the calling thread
// only), which ends with the thread.
void InNewNetworkNamespace(const std::function<void()>& body) {
  std::thread([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    body();
  }).join();
}

// The programs are loaded from the test's namespace; a connection in another namespace is
// counted all the same.
TEST_F(KernelMapsTest, SeesSocketsOfOtherNetworkNamespaces) {
  std::uint64_t cookie = 0;
  std::uint16_t port = 0;
  InNewNetworkNamespace([&] {
    ASSERT_TRUE(LoopbackUp());
    TcpPair pair;
    ConnectTcp(AF_INET, pair);
    SendAll(pair.client.Get(), 1234);
    ReceiveAll(pair.server.Get(), 1234);
    cookie = CookieOf(pair.client.Get());
    port = pair.server_at.Port();
  });
  ReadUntil({cookie}, [&] { return Closed(cookie); });
  ASSERT_TRUE(Closed(cookie));
  const auto stats = maps_->Stats(KeyTo(cookie, AF_INET, port, IPPROTO_TCP));
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->bytes[VT_OUT], 1234u);
}

// Two network namespaces of the test's own joined by a veth pair, removed at the end.
class NamespacePair {
 public:
  NamespacePair()
      : a_("vt-kmaps-a-" + std::to_string(::getpid())),
        b_("vt-kmaps-b-" + std::to_string(::getpid())) {
    ok_ = Run("ip netns add " + a_) && Run("ip netns add " + b_) &&
          Run("ip -n " + a_ + " link add va type veth peer name vb netns " + b_) &&
          Run("ip -n " + a_ + " addr add 10.203.0.1/30 dev va") &&
          Run("ip -n " + b_ + " addr add 10.203.0.2/30 dev vb") &&
          Run("ip -n " + a_ + " link set va up") && Run("ip -n " + b_ + " link set vb up") &&
          Run("ip -n " + a_ + " link set lo up") && Run("ip -n " + b_ + " link set lo up");
  }
  ~NamespacePair() {
    Run("ip netns del " + a_ + " 2>/dev/null");
    Run("ip netns del " + b_ + " 2>/dev/null");
  }
  bool Ok() const { return ok_; }

  // The file of namespace a (false) or b (true).
  std::string Path(bool b) const { return "/run/netns/" + (b ? b_ : a_); }

  // Runs `body` on a thread in namespace a (false) or b (true).
  void In(bool b, const std::function<void()>& body) const {
    std::thread([&] {
      UniqueFd ns(::open(Path(b).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(ns.Valid()) << std::strerror(errno);
      ASSERT_EQ(::setns(ns.Get(), CLONE_NEWNET), 0) << std::strerror(errno);
      body();
    }).join();
  }

 private:
  static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

  std::string a_, b_;
  bool ok_ = false;
};

// Across a veth pair between two namespaces, both ends' connections are counted.
TEST_F(KernelMapsTest, SeesAConnectionBetweenTwoOtherNamespaces) {
  NamespacePair pair;
  ASSERT_TRUE(pair.Ok());
  sockaddr_in server_at{};
  server_at.sin_family = AF_INET;
  ::inet_pton(AF_INET, "10.203.0.2", &server_at.sin_addr);
  UniqueFd listener, server, client;
  pair.In(true, [&] {
    listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t size = sizeof server_at;
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&server_at), size), 0);
    ASSERT_EQ(::listen(listener.Get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&server_at), &size), 0);
  });
  // A socket keeps the namespace it was made in, whichever thread uses it later.
  pair.In(false, [&] {
    client.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&server_at), sizeof server_at), 0)
        << std::strerror(errno);
  });
  server.Reset(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server.Valid());
  SendAll(client.Get(), 5000);
  ReceiveAll(server.Get(), 5000);
  SendAll(server.Get(), 70'000);
  ReceiveAll(client.Get(), 70'000);
  const std::uint64_t client_cookie = CookieOf(client.Get());
  const std::uint64_t server_cookie = CookieOf(server.Get());
  sockaddr_in client_at{};
  socklen_t size = sizeof client_at;
  ASSERT_EQ(::getsockname(client.Get(), reinterpret_cast<sockaddr*>(&client_at), &size), 0);
  client.Reset();
  server.Reset();
  ReadUntil({client_cookie, server_cookie},
            [&] { return Closed(client_cookie) && Closed(server_cookie); });

  const auto key = [](std::uint64_t cookie, const char* remote, std::uint16_t port) {
    vt_conn_key k{};
    k.cookie = cookie;
    k.remote[10] = k.remote[11] = 0xff;
    ::inet_pton(AF_INET, remote, &k.remote[12]);
    k.remote_port = port;
    k.protocol = IPPROTO_TCP;
    return k;
  };
  const auto c = maps_->Stats(key(client_cookie, "10.203.0.2", ntohs(server_at.sin_port)));
  const auto s = maps_->Stats(key(server_cookie, "10.203.0.1", ntohs(client_at.sin_port)));
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(c->bytes[VT_OUT], 5000u);
  EXPECT_EQ(c->bytes[VT_IN], 70'000u);
  EXPECT_EQ(s->bytes[VT_IN], 5000u);
  EXPECT_EQ(s->bytes[VT_OUT], 70'000u);
  const std::vector<Seen> opens = Of(server_cookie, VT_EVENT_OPEN);
  ASSERT_EQ(opens.size(), 1u);
  std::uint8_t local[4];
  ::inet_pton(AF_INET, "10.203.0.2", local);
  EXPECT_EQ(std::memcmp(opens[0].event.local + 12, local, 4), 0);
}

// The OPEN of the socket accepted at `server_port` for a client at `client_port`.
std::optional<vt_event> AcceptedOpen(KernelMaps& maps, std::uint16_t client_port,
                                     std::uint16_t server_port) {
  std::optional<vt_event> open;
  StopCondition stop;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!open && std::chrono::steady_clock::now() < deadline) {
    EXPECT_TRUE(maps.Poll(std::chrono::milliseconds(100), stop, [&](const vt_event& e, Bytes) {
      if (e.kind == VT_EVENT_OPEN && e.key.protocol == IPPROTO_TCP &&
          e.key.remote_port == client_port && e.local_port == server_port) {
        open = e;
      }
    }));
  }
  return open;
}

// The name of this process as /proc has it: its main thread's.
std::string ProcessName() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A socket made on a thread of its own name is recorded under the process's name (a
// resolver's thread, whose process may be gone before /proc could name it).
TEST_F(KernelMapsTest, NamesTheProcessNotTheThread) {
  Endpoint to, from;
  UniqueFd receiver = BoundSocket(AF_INET, SOCK_DGRAM, to);
  std::uint64_t cookie = 0;
  std::thread([&] {
    ASSERT_EQ(::prctl(PR_SET_NAME, "vt-resolver-0"), 0);
    UniqueFd sender = BoundSocket(AF_INET, SOCK_DGRAM, from);
    cookie = CookieOf(sender.Get());
    ASSERT_EQ(::sendto(sender.Get(), "q", 1, 0, reinterpret_cast<sockaddr*>(&to.address),
                       to.length),
              1);
  }).join();
  ReadUntil({cookie}, [&] { return !Of(cookie, VT_EVENT_OPEN).empty(); });
  const std::vector<Seen> opens = Of(cookie, VT_EVENT_OPEN);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].event.owner.comm, ProcessName());
  EXPECT_EQ(opens[0].event.owner.pid, static_cast<std::uint32_t>(::getpid()));
}

// A socket accepted from a listener has the listener's owner: the process that made the
// listener (a child of this test, named for it), not the one whose client connected, in this
// network namespace and in another one.
TEST_F(KernelMapsTest, AcceptedSocketsTakeTheirListenersOwner) {
  NamespacePair namespaces;
  ASSERT_TRUE(namespaces.Ok());
  struct Case {
    const char* name;
    bool other_namespace;
    const char* server;   // the listener's address
    const char* process;  // the name of the process that listens
  };
  for (const Case& test : {Case{"this namespace", false, "127.0.0.1", "vt-listen-here"},
                           Case{"another namespace", true, "10.203.0.2", "vt-listen-there"}}) {
    SCOPED_TRACE(test.name);
    int ports[2];
    ASSERT_EQ(::pipe2(ports, O_CLOEXEC), 0);
    UniqueFd port_in(ports[0]), port_out(ports[1]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Serves one connection: takes 10 bytes, answers 10.
      const auto serve = [&]() -> bool {
        if (::prctl(PR_SET_NAME, test.process) != 0) return false;
        if (test.other_namespace) {
          UniqueFd ns(::open(namespaces.Path(true).c_str(), O_RDONLY | O_CLOEXEC));
          if (!ns.Valid() || ::setns(ns.Get(), CLONE_NEWNET) != 0) return false;
        }
        sockaddr_in at{};
        at.sin_family = AF_INET;
        ::inet_pton(AF_INET, test.server, &at.sin_addr);
        socklen_t size = sizeof at;
        UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&at), size) != 0 ||
            ::listen(listener.Get(), 1) != 0 ||
            ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&at), &size) != 0 ||
            ::write(port_out.Get(), &at.sin_port, sizeof at.sin_port) != sizeof at.sin_port) {
          return false;
        }
        UniqueFd server(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        char data[10];
        return server.Valid() && ::recv(server.Get(), data, sizeof data, MSG_WAITALL) == 10 &&
               ::send(server.Get(), data, sizeof data, 0) == 10;
      };
      ::_exit(serve() ? 0 : 1);
    }
    port_out.Reset();
    sockaddr_in server_at{};
    server_at.sin_family = AF_INET;
    ::inet_pton(AF_INET, test.server, &server_at.sin_addr);
    ASSERT_EQ(::read(port_in.Get(), &server_at.sin_port, sizeof server_at.sin_port),
              static_cast<ssize_t>(sizeof server_at.sin_port));
    UniqueFd client;
    const auto connect = [&] {
      client.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_EQ(
          ::connect(client.Get(), reinterpret_cast<sockaddr*>(&server_at), sizeof server_at), 0)
          << std::strerror(errno);
    };
    if (test.other_namespace) {
      namespaces.In(false, connect);
    } else {
      connect();
    }
    SendAll(client.Get(), 10);
    ReceiveAll(client.Get(), 10);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    sockaddr_in client_at{};
    socklen_t size = sizeof client_at;
    ASSERT_EQ(::getsockname(client.Get(), reinterpret_cast<sockaddr*>(&client_at), &size), 0);

    const auto open = AcceptedOpen(*maps_, ntohs(client_at.sin_port), ntohs(server_at.sin_port));
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(open->direction, VT_IN);
    EXPECT_EQ(open->owner.pid, static_cast<std::uint32_t>(child));
    EXPECT_STREQ(open->owner.comm, test.process);
    EXPECT_EQ(open->owner.flags, VT_OWNER_ACCEPTED);
    EXPECT_EQ(open->owner.cgroup, OwnCgroupId());
  }
}

// A listener made before the programs were loaded has no owner to give: its accepted socket
// has none either, and nothing is counted lost for it.
TEST_F(KernelMapsTest, AcceptedFromAnOlderListenerHasNoOwner) {
  Endpoint server_at, client_at;
  UniqueFd listener = BoundSocket(AF_INET, SOCK_STREAM, server_at);
  ASSERT_EQ(::listen(listener.Get(), 1), 0);
  auto later = LoadKernelPrograms(DebugLog{});
  ASSERT_TRUE(later) << later.error().Message();
  const KernelLosses before = (*later)->Losses();
  UniqueFd client = BoundSocket(AF_INET, SOCK_STREAM, client_at);
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&server_at.address),
                      server_at.length),
            0);
  UniqueFd server(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server.Valid());
  SendAll(client.Get(), 10);
  ReceiveAll(server.Get(), 10);
  const auto open = AcceptedOpen(**later, client_at.Port(), server_at.Port());
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->owner.pid, 0u);
  EXPECT_FALSE((*later)->Owner(CookieOf(server.Get())).has_value());
  EXPECT_EQ((*later)->Losses(), before);
  // The client was made after the load: its own socket is owned as ever.
  EXPECT_TRUE((*later)->Owner(CookieOf(client.Get())).has_value());
}

// Where the loopback interface is down, the self-check cannot connect and says so.
TEST(KernelMapsSelfCheckTest, FailsWhereLoopbackIsDown) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  InNewNetworkNamespace([] {
    auto maps = LoadKernelPrograms(DebugLog{});
    ASSERT_FALSE(maps);
    EXPECT_EQ(maps.error().Message(), "self-check: loopback connection: Network is unreachable");
  });
}

// An unprivileged process can neither load nor attach the programs, and is told why.
TEST(KernelMapsRightsTest, RefusesAnUnprivilegedProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    auto maps = LoadKernelPrograms(DebugLog{});
    const std::string text =
        maps ? std::string("loaded")
             : maps.error().Message() +
                   (maps.error().Is(ErrorCode::kPermission) ? " (permission)" : "");
    const bool written =
        ::write(write_end.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  write_end.Reset();
  std::string text;
  char buffer[512];
  for (ssize_t n = 0; (n = ::read(read_end.Get(), buffer, sizeof buffer)) > 0;)
    text.append(buffer, n);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(text, "load BPF object kernel_capture: Operation not permitted (permission)");
}

std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// Nothing the loader opens is passed on to a program the capturer runs.
TEST(KernelMapsDescriptorTest, EveryDescriptorIsCloseOnExec) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::vector<int> before = OpenDescriptors();
  auto maps = LoadKernelPrograms(DebugLog{});
  ASSERT_TRUE(maps) << maps.error().Message();
  int opened = 0;
  for (const int fd : OpenDescriptors()) {
    if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the listing's own descriptor, closed by now
    ++opened;
    std::error_code error;
    EXPECT_NE(flags & FD_CLOEXEC, 0)
        << fd << " -> "
        << std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  }
  EXPECT_GT(opened, 5);  // the programs, links, maps and ring at least
}

// A process of another user gets no say: its connection is counted and named after it.
TEST_F(KernelMapsTest, CountsAConnectionOfAnUnprivilegedProcess) {
  Endpoint server_at;
  UniqueFd listener = BoundSocket(AF_INET, SOCK_STREAM, server_at);
  ASSERT_EQ(::listen(listener.Get(), 1), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string url = "http://127.0.0.1:" + std::to_string(server_at.Port()) + "/";
    ::execlp("setpriv", "setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups",
             "curl", "-s", "-m", "5", "-o", "/dev/null", url.c_str(), nullptr);
    ::_exit(127);
  }
  UniqueFd server(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server.Valid());
  char request[4096];
  const ssize_t request_size = ::recv(server.Get(), request, sizeof request, 0);
  ASSERT_GT(request_size, 0);
  const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ASSERT_EQ(::send(server.Get(), answer.data(), answer.size(), 0),
            static_cast<ssize_t>(answer.size()));
  server.Reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);

  // The child's connection: an OPEN to the listener's port from a socket this process never
  // made.
  std::optional<vt_event> open;
  StopCondition stop;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!open && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(maps_->Poll(std::chrono::milliseconds(100), stop, [&](const vt_event& e, Bytes) {
      if (e.kind == VT_EVENT_OPEN && e.key.remote_port == server_at.Port() &&
          e.key.protocol == IPPROTO_TCP && e.direction == VT_OUT) {
        open = e;
      }
    }));
  }
  ASSERT_TRUE(open.has_value());
  EXPECT_STREQ(open->owner.comm, "curl");
  EXPECT_EQ(open->owner.pid, static_cast<std::uint32_t>(child));  // setpriv execs curl
  const auto stats = maps_->Stats(open->key);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->bytes[VT_IN], answer.size());
  EXPECT_EQ(stats->bytes[VT_OUT], static_cast<std::uint64_t>(request_size));
}

}  // namespace
}  // namespace vantrel::collector
