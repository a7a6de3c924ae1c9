/*
 * Feeds hand-written socket rows to ConnectionsFromRows and checks which survive, in what order
 * and with what fields. No system listing is involved, so the outcome does not depend on the
 * machine's own sockets.
 */
#include "collector/snapshot.h"

#include <gtest/gtest.h>

#include "model/model_testing.h"

namespace vantrel::collector {
namespace {

// An empty remote stands for a socket with no remote end and becomes the default address instead
// of being parsed.
SocketRow Row(std::int32_t pid, int type, std::string_view local, std::uint16_t local_port,
              std::string_view remote, std::uint16_t remote_port, std::string state) {
  return {pid,
          type,
          model::testing::Ip(local),
          local_port,
          remote.empty() ? model::IPAddress{} : model::testing::Ip(remote),
          remote_port,
          std::move(state)};
}

TEST(ConnectionsFromRowsTest, KeepsRoutableRemotesWithPorts) {
  const std::vector<SocketRow> rows = {
      Row(10, 1, "0.0.0.0", 8080, "0.0.0.0", 0, "LISTEN"),
      Row(10, 1, "::", 8080, "::", 0, "LISTEN"),
      Row(11, 1, "127.0.0.1", 40000, "127.0.0.1", 8080, "ESTABLISHED"),
      Row(11, 1, "::1", 40001, "::1", 8080, "ESTABLISHED"),
      Row(12, 1, "192.168.1.5", 40002, "192.168.1.20", 443, "ESTABLISHED"),
      Row(13, 2, "192.0.2.1", 5353, "192.0.2.53", 53, ""),
      Row(14, 1, "192.0.2.1", 40003, "192.0.2.80", 80, "CLOSE_WAIT"),
      Row(15, 1, "192.0.2.1", 40004, "192.0.2.80", 0, "SYN_SENT"),
      Row(16, 2, "fe80::1", 546, "fe80::2", 547, ""),
      Row(17, 2, "0.0.0.0", 68, "", 0, ""),
      Row(18, 3, "2001:db8::1", 1, "2001:db8::2", 9, ""),
      Row(12, 1, "192.168.1.5", 40005, "192.168.1.20", 443, "ESTABLISHED"),
      Row(19, 2, "::ffff:192.0.2.1", 1000, "::ffff:192.0.2.9", 443, ""),
      Row(20, 1, "224.0.0.5", 1, "224.0.0.251", 5353, ""),
  };
  const std::vector<model::Connection> got = ConnectionsFromRows(rows);

  struct Want {
    std::int32_t pid;
    const char* remote;
    std::uint16_t port;
    const char* proto;
    const char* state;
  };
  // PID 12 appears twice because equal remote ends are not merged, and the IPv4-mapped remote of
  // PID 19 is expected in its plain IPv4 form.
  const std::vector<Want> want = {
      {12, "192.168.1.20", 443, "tcp", "ESTABLISHED"}, {13, "192.0.2.53", 53, "udp", ""},
      {14, "192.0.2.80", 80, "tcp", "CLOSE_WAIT"},     {18, "2001:db8::2", 9, "other", ""},
      {12, "192.168.1.20", 443, "tcp", "ESTABLISHED"}, {19, "192.0.2.9", 443, "udp", ""},
  };
  // Must stop the test on a mismatch, since the loop below indexes got by the length of want.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].pid, want[i].pid) << i;
    EXPECT_EQ(got[i].remote_ip.ToString(), want[i].remote) << i;
    EXPECT_EQ(got[i].remote_port, want[i].port) << i;
    EXPECT_EQ(model::TransportName(got[i].proto), want[i].proto) << i;
    EXPECT_EQ(got[i].state, want[i].state) << i;
    EXPECT_EQ(got[i].process_name, "") << i;
    EXPECT_EQ(got[i].exe_path, "") << i;
  }
  EXPECT_EQ(got[0].local_ip, model::testing::Ip("192.168.1.5"));
  EXPECT_EQ(got[0].local_port, 40002);
  // The two connections of PID 12 differ only in local port, so 40002 at index 0 and 40005 at
  // index 4 prove that input order was kept.
  EXPECT_EQ(got[4].local_port, 40005);

  EXPECT_TRUE(ConnectionsFromRows({}).empty());
}

}  // namespace
}  // namespace vantrel::collector
