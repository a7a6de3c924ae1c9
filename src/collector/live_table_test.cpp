#include "collector/live_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/collector_testing.h"
#include "model/model_testing.h"

namespace vantrel::collector {
namespace {

using testing::At;
using ::testing::ElementsAre;

constexpr std::chrono::seconds kIdle{10};

LiveKey KeyTo(std::uint16_t remote_port, Transport proto = Transport::kTCP) {
  return LiveKey{model::testing::Ip("192.0.2.10"), model::testing::Ip("203.0.113.5"), 40000,
                 remote_port, proto};
}

LivePacket Sent(double at, std::int64_t bytes, std::uint8_t flags = kTCPAck) {
  return LivePacket{At(at), 7, "app", false, flags, bytes, {}, model::Attribution::kNone};
}
LivePacket Received(double at, std::int64_t bytes, std::uint8_t flags = kTCPAck) {
  LivePacket p = Sent(at, bytes, flags);
  p.arriving = true;
  return p;
}

// Each connection of a snapshot as "port:id:out/in", closed ones marked.
std::vector<std::string> Shown(const LiveSnapshot& s) {
  std::vector<std::string> out;
  for (const LiveConnection& c : s.connections) {
    out.push_back(std::to_string(c.remote_port) + ":" + std::to_string(c.id) + ":" +
                  std::to_string(c.bytes_out) + "/" + std::to_string(c.bytes_in) +
                  (c.closed ? " closed" : ""));
  }
  return out;
}

// Full, the table lets go of the connection quiet the longest, however early it began.
TEST(LiveTableTest, FullTableDropsTheConnectionQuietTheLongest) {
  LiveTable table(2);
  table.Start(At(0));
  table.Count(KeyTo(1), Sent(0.1, 10));
  table.Count(KeyTo(2), Sent(0.2, 20));
  table.Count(KeyTo(1), Sent(0.3, 5));   // 1 is now the more recent
  table.Count(KeyTo(3), Sent(0.4, 30));  // 2 goes
  EXPECT_EQ(table.Size(), 2u);
  EXPECT_THAT(Shown(table.Tick(At(1), kIdle)), ElementsAre("1:1:15/0", "3:3:30/0"));
  // One heard again after it went is a new connection, counted from nothing.
  table.Count(KeyTo(2), Received(1.1, 4));
  EXPECT_THAT(Shown(table.Tick(At(2), kIdle)), ElementsAre("3:3:30/0", "2:4:0/4"));
}

// What closes a TCP connection, what does not, and what a packet after the close does.
TEST(LiveTableTest, ClosesAndReopens) {
  struct Case {
    const char* name;
    std::vector<LivePacket> after_open;  // after a SYN sent at 0.0 and 10 bytes at 0.1
    std::vector<std::string> at_one;     // the snapshot at 1.0
    std::vector<std::string> at_two;     // at 2.0, a packet at 1.5 between
    LivePacket at_one_and_a_half;
  };
  const std::vector<Case> cases = {
      {"a FIN one way leaves it open",
       {Sent(0.5, 0, kTCPFin | kTCPAck)},
       {"443:1:10/0"},
       {"443:1:10/3"},
       Received(1.5, 3)},
      {"a FIN each way closes it; later segments still count",
       {Sent(0.5, 0, kTCPFin | kTCPAck), Received(0.6, 0, kTCPFin | kTCPAck)},
       {"443:1:10/0 closed"},
       {"443:1:10/0 closed"},
       Received(1.5, 0)},
      {"a RST closes it; a SYN then opens a new one",
       {Received(0.5, 0, kTCPRst)},
       {"443:1:10/0 closed"},
       {"443:2:0/0"},
       Sent(1.5, 0, kTCPSyn)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveTable table;
    table.Start(At(0));
    table.Count(KeyTo(443), Sent(0.0, 0, kTCPSyn));
    table.Count(KeyTo(443), Sent(0.1, 10));
    for (const LivePacket& p : c.after_open) table.Count(KeyTo(443), p);
    EXPECT_EQ(Shown(table.Tick(At(1), kIdle)), c.at_one);
    table.Count(KeyTo(443), c.at_one_and_a_half);
    EXPECT_EQ(Shown(table.Tick(At(2), kIdle)), c.at_two);
  }
}

// Quiet for the idle limit, a connection shows closed; heard again, it is open again, the same
// connection; a closed one goes after two snapshots.
TEST(LiveTableTest, IdleClosesUntilHeardAgainAndClosedOnesGo) {
  LiveTable table;
  table.Start(At(0));
  table.Count(KeyTo(53, Transport::kUDP), Sent(0.5, 40));
  table.Count(KeyTo(443), Sent(0.5, 1));
  EXPECT_THAT(Shown(table.Tick(At(11), kIdle)),
              ElementsAre("53:1:40/0 closed", "443:2:1/0 closed"));
  table.Count(KeyTo(53, Transport::kUDP), Received(11.5, 60));
  const LiveSnapshot& second = table.Tick(At(12), kIdle);
  EXPECT_EQ(second.from, std::chrono::seconds(11) + At(0).time_since_epoch());
  EXPECT_THAT(Shown(second), ElementsAre("443:2:1/0 closed", "53:1:40/60"));
  EXPECT_THAT(Shown(table.Tick(At(13), kIdle)), ElementsAre("53:1:40/60"));
  EXPECT_EQ(table.Size(), 1u);
}

// The name kept is the best ranked so far: a later one of lower rank does not replace it.
TEST(LiveTableTest, NameOfTheHighestRankStays) {
  LiveTable table;
  table.Start(At(0));
  LivePacket p = Sent(0.1, 1);
  p.domain = "cdn.example";
  p.rank = model::Attribution::kDnsCorrelated;
  table.Count(KeyTo(443), p);
  p.domain = "api.example";
  p.rank = model::Attribution::kDirectSni;
  table.Count(KeyTo(443), p);
  p.domain = "other.example";
  p.rank = model::Attribution::kDnsCorrelated;
  table.Count(KeyTo(443), p);
  p.domain = {};
  table.Count(KeyTo(443), p);
  const LiveSnapshot& s = table.Tick(At(1), kIdle);
  ASSERT_EQ(s.connections.size(), 1u);
  EXPECT_EQ(s.connections[0].domain, "api.example");
  EXPECT_EQ(s.connections[0].pid, 7);
  EXPECT_EQ(s.connections[0].process_name, "app");
  EXPECT_FALSE(s.connections[0].inbound);
}

}  // namespace
}  // namespace vantrel::collector
