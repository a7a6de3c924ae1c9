/*
 * Checks the dump parser against netlink datagrams built in memory, then the whole path against
 * the running kernel. Datagram frames messages, while DiagMsg and Int make their bodies, so the
 * parser tests need no netlink socket. The live test opens a real listener and looks for it in the
 * dump, in the /proc owner map and in the snapshot layer above.
 */
#include "collector/sock_diag_linux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/fd.h"
#include "collector/snapshot.h"

namespace vantrel::collector {
namespace {

// Builds netlink messages in this machine's byte order, as the kernel sends them.
class Datagram {
 public:
  // Returns the object itself so that messages can be chained into one datagram.
  Datagram& Message(std::uint16_t type, std::uint32_t seq, const std::vector<std::uint8_t>& body) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
    h.nlmsg_type = type;
    h.nlmsg_flags = NLM_F_MULTI;
    h.nlmsg_seq = seq;
    Append(&h, sizeof h);
    bytes.insert(bytes.end(), body.begin(), body.end());
    // The header's length leaves out this padding, as in real netlink traffic, and the next header
    // must start on a 4-byte boundary.
    bytes.resize(NLMSG_ALIGN(bytes.size()));
    return *this;
  }
  void Append(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
  std::vector<std::uint8_t> bytes;
};

// Builds the body of one socket record. With a family that inet_pton does not support, such as
// AF_UNIX, the addresses simply stay zero, which is enough for testing rejection by family.
std::vector<std::uint8_t> DiagMsg(std::uint8_t family, std::uint8_t state, const char* src,
                                  std::uint16_t sport, const char* dst, std::uint16_t dport,
                                  std::uint32_t inode) {
  inet_diag_msg m{};
  m.idiag_family = family;
  m.idiag_state = state;
  m.id.idiag_sport = htons(sport);
  m.id.idiag_dport = htons(dport);
  ::inet_pton(family, src, m.id.idiag_src);
  ::inet_pton(family, dst, m.id.idiag_dst);
  m.idiag_uid = 1000;
  m.idiag_inode = inode;
  std::vector<std::uint8_t> out(sizeof m);
  std::memcpy(out.data(), &m, sizeof m);
  // An attribute the parser must step over.
  out.insert(out.end(), {8, 0, 1, 0, 0, 0, 0, 0});
  return out;
}

// The 4-byte status that a done or error message carries, in host order.
std::vector<std::uint8_t> Int(std::int32_t v) {
  std::vector<std::uint8_t> out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}

// The second message carries sequence 9 while the parser is asked for 1, so it must vanish without
// disturbing the messages around it.
TEST(ParseDiagBatchTest, SocketsThenDone) {
  Datagram d;
  d.Message(SOCK_DIAG_BY_FAMILY, 1, DiagMsg(AF_INET, 8, "192.0.2.1", 40000, "192.0.2.2", 80, 77))
      .Message(SOCK_DIAG_BY_FAMILY, 9, DiagMsg(AF_INET, 1, "192.0.2.1", 1, "192.0.2.2", 2, 5))
      .Message(SOCK_DIAG_BY_FAMILY, 1,
               DiagMsg(AF_INET6, 1, "2001:db8::1", 5, "2001:db8::2", 443, 78))
      .Message(NLMSG_DONE, 1, Int(0));
  std::vector<InetSocket> out;
  auto batch = ParseDiagBatch(d.bytes, 1, IPPROTO_TCP, out);
  ASSERT_TRUE(batch) << batch.error().Message();
  EXPECT_EQ(*batch, DiagBatch::kDone);
  ASSERT_EQ(out.size(), 2u);  // the message of another request is skipped
  EXPECT_EQ(out[0].family, AF_INET);
  EXPECT_EQ(out[0].protocol, IPPROTO_TCP);
  EXPECT_EQ(TCPStateName(out[0].state), "CLOSE_WAIT");
  EXPECT_EQ(out[0].local_port, 40000);
  EXPECT_EQ(out[0].remote_port, 80);
  EXPECT_EQ(std::vector<std::uint8_t>(out[0].remote.begin(), out[0].remote.begin() + 4),
            (std::vector<std::uint8_t>{192, 0, 2, 2}));
  EXPECT_EQ(out[0].uid, 1000u);
  EXPECT_EQ(out[0].inode, 77u);
  EXPECT_EQ(out[1].family, AF_INET6);
  // 2001:db8::2 in network order begins with 0x20 and ends with 2, so these two bytes show that
  // the full 16-byte address was copied.
  EXPECT_EQ(out[1].remote[0], 0x20);
  EXPECT_EQ(out[1].remote[15], 2);
  EXPECT_EQ(out[1].remote_port, 443);
}

// Cuts a two-message datagram at each possible length short of the whole, to show that truncation
// is reported and never mistaken for a finished dump.
TEST(ParseDiagBatchTest, EveryStrictPrefixIsRejectedOrHandled) {
  Datagram d;
  d.Message(SOCK_DIAG_BY_FAMILY, 1, DiagMsg(AF_INET, 1, "192.0.2.1", 1, "192.0.2.2", 2, 3))
      .Message(NLMSG_DONE, 1, Int(0));
  // The first message ends at 16 bytes of header, plus the record, plus the 8-byte attribute from
  // DiagMsg.
  const std::size_t first_end = NLMSG_ALIGN(NLMSG_HDRLEN + sizeof(inet_diag_msg) + 8);
  for (std::size_t n = 0; n < d.bytes.size(); ++n) {
    std::vector<InetSocket> out;
    const std::vector<std::uint8_t> prefix(d.bytes.begin(), d.bytes.begin() + n);
    auto batch = ParseDiagBatch(prefix, 1, IPPROTO_TCP, out);
    // Only these two cuts fall on a message boundary, so what remains is well formed but lacks the
    // end marker: kMore with zero sockets or one. Any other cut lands inside a header or payload.
    if (n == 0 || n == first_end) {
      ASSERT_TRUE(batch) << n;
      EXPECT_EQ(*batch, DiagBatch::kMore) << n;
      EXPECT_EQ(out.size(), n == 0 ? 0u : 1u) << n;
    } else {
      ASSERT_FALSE(batch) << n;
      EXPECT_TRUE(batch.error().Is(ErrorCode::kCorrupt)) << n;
    }
  }
}

TEST(ParseDiagBatchTest, Errors) {
  // The two socket record cases fail for different reasons: the 4-byte body ends before the ports,
  // while the AF_UNIX one is complete but has an unsupported family.
  const struct {
    Datagram datagram;
    const char* want;
  } cases[] = {
      {Datagram().Message(NLMSG_ERROR, 1, Int(-EPERM)), "request: Operation not permitted"},
      {Datagram().Message(NLMSG_DONE, 1, Int(-EINTR)), "dump ended: Interrupted system call"},
      {Datagram().Message(NLMSG_ERROR, 1, {}), "malformed netlink error"},
      {Datagram().Message(SOCK_DIAG_BY_FAMILY, 1, {2, 1, 0, 0}), "malformed socket record"},
      {Datagram().Message(SOCK_DIAG_BY_FAMILY, 1,
                          DiagMsg(AF_UNIX, 1, "192.0.2.1", 1, "192.0.2.2", 2, 3)),
       "malformed socket record"},
  };
  for (const auto& c : cases) {
    std::vector<InetSocket> out;
    auto batch = ParseDiagBatch(c.datagram.bytes, 1, IPPROTO_TCP, out);
    ASSERT_FALSE(batch) << c.want;
    EXPECT_EQ(batch.error().Message(), c.want);
  }
  // A length field shorter than the header, and one longer than the datagram.
  std::vector<InetSocket> out;
  Datagram shrt = Datagram().Message(NLMSG_DONE, 1, Int(0));
  // On a little-endian machine byte 0 is the low byte of the message length, 20 before the change.
  // A value of 4 is below the 16-byte header; the 200 set later asks for 184 payload bytes where 4
  // exist.
  shrt.bytes[0] = 4;
  EXPECT_EQ(ParseDiagBatch(shrt.bytes, 1, IPPROTO_TCP, out).error().Message(),
            "malformed netlink message");
  shrt.bytes[0] = 200;
  EXPECT_EQ(ParseDiagBatch(shrt.bytes, 1, IPPROTO_TCP, out).error().Message(),
            "netlink message exceeds datagram");
}

// Needs a kernel with TCP socket diagnostics and a readable /proc, since nothing is faked here.
TEST(SockDiagLiveTest, FindsOwnListeningSocketAndItsOwner) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd.Valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd.Get(), 1), 0);
  socklen_t len = sizeof addr;
  // The bind left the port at 0, so the kernel chose a free one; reading the address back gives
  // the port that later checks compare with.
  ASSERT_EQ(::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  struct stat st {};
  // The inode that fstat reports for a socket is the number found both in the dump and in the
  // "socket:[...]" link, so it identifies this listener among all others.
  ASSERT_EQ(::fstat(fd.Get(), &st), 0);

  std::vector<InetSocket> sockets;
  ASSERT_TRUE(DumpInetSockets(AF_INET, IPPROTO_TCP, sockets));
  const auto it = std::find_if(sockets.begin(), sockets.end(),
                               [&](const InetSocket& s) { return s.inode == st.st_ino; });
  ASSERT_NE(it, sockets.end());
  EXPECT_EQ(TCPStateName(it->state), "LISTEN");
  EXPECT_EQ(it->local_port, ntohs(addr.sin_port));
  EXPECT_EQ(it->uid, ::geteuid());
  // at() throws when the inode has no entry, so a missing owner fails the test as well as a wrong
  // one.
  EXPECT_EQ(ScanSocketOwners().at(st.st_ino), ::getpid());

  // Listening on loopback, it is listed but never becomes a connection.
  auto rows = ListSockets();
  ASSERT_TRUE(rows);
  EXPECT_TRUE(std::any_of(rows->begin(), rows->end(), [&](const SocketRow& r) {
    return r.pid == ::getpid() && r.local_port == ntohs(addr.sin_port) && r.state == "LISTEN";
  }));
  auto connections = Snapshotter().Snapshot();
  ASSERT_TRUE(connections);
  // The port is compared in host order, as the rows hold it, while sockaddr_in keeps it in network
  // order.
  for (const auto& c : *connections) EXPECT_NE(c.local_port, ntohs(addr.sin_port));
}

}  // namespace
}  // namespace vantrel::collector
