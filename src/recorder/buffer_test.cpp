/*
 * Exercises the buffer through its public calls: order within each kind, dropping at the limit,
 * putting a failed batch back, and use from two threads. Flows are told apart by port and answers
 * by host, so an expected list of ports or hosts shows what survived and in which order.
 */
#include "recorder/buffer.h"

#include <gtest/gtest.h>

#include <thread>

#include "model/model_testing.h"

namespace vantrel::recorder {
namespace {

// The process name is derived from the port, so port 2 goes with "p2" and Ports can tell whether a
// flow has kept its own identity.
OwnedFlow Flow(std::uint16_t port) {
  OwnedFlow f;
  f.flow.remote_ip = model::testing::Ip("192.0.2.1");
  f.flow.remote_port = port;
  f.flow.proto = model::Transport::kTCP;
  f.owner.process_name = "p" + std::to_string(port);
  return f;
}

model::DNSAnswer Answer(std::string host) {
  model::DNSAnswer a;
  a.host = std::move(host);
  a.ip = model::testing::Ip("192.0.2.1");
  return a;
}

std::vector<std::uint16_t> Ports(const std::vector<OwnedFlow>& flows) {
  std::vector<std::uint16_t> ports;
  for (const auto& f : flows) {
    // Each flow keeps the identity it arrived with.
    EXPECT_EQ(f.owner.process_name, "p" + std::to_string(f.flow.remote_port));
    ports.push_back(f.flow.remote_port);
  }
  return ports;
}

std::vector<std::string> Hosts(const std::vector<model::DNSAnswer>& answers) {
  std::vector<std::string> hosts;
  for (const auto& a : answers) hosts.push_back(a.host);
  return hosts;
}

TEST(ObservationBufferTest, DrainTakesEverythingInArrivalOrder) {
  ObservationBuffer sink;
  sink.Add(Flow(1));
  sink.Add(Answer("a"));
  sink.Add(Flow(2));
  sink.Add(Answer("b"));
  Drained got = sink.Drain();
  // Order is checked per kind only, since a drain does not report how flows and answers were
  // mixed.
  EXPECT_EQ(Ports(got.flows), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(Hosts(got.answers), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.dropped, 0u);
  EXPECT_EQ(sink.size(), 0u);
  EXPECT_TRUE(sink.Drain().empty());
}

TEST(ObservationBufferTest, FullBufferDropsTheOldestOfEitherKindAndCountsThem) {
  ObservationBuffer sink(3);
  sink.Add(Answer("a"));  // oldest
  sink.Add(Flow(1));
  sink.Add(Flow(2));
  sink.Add(Answer("b"));  // drops "a"
  sink.Add(Flow(3));     // drops flow 1
  EXPECT_EQ(sink.size(), 3u);
  Drained got = sink.Drain();
  EXPECT_EQ(Ports(got.flows), (std::vector<std::uint16_t>{2, 3}));
  EXPECT_EQ(Hosts(got.answers), (std::vector<std::string>{"b"}));
  EXPECT_EQ(got.dropped, 2u);
  // The count starts again after a drain.
  sink.Add(Flow(4));
  EXPECT_EQ(sink.Drain().dropped, 0u);
}

TEST(ObservationBufferTest, RestorePutsABatchBackAheadOfNewerObservations) {
  ObservationBuffer sink(4);
  sink.Add(Flow(1));
  sink.Add(Answer("a"));
  Drained back = sink.Drain();
  sink.Add(Flow(2));
  sink.Add(Flow(3));
  sink.Add(Answer("b"));
  sink.Restore(std::move(back));  // five held: the oldest restored one goes
  // The restored part is queued as "a" then flow 1, because a restore puts answers first. So "a"
  // is the one dropped, although flow 1 had arrived before it.
  EXPECT_EQ(sink.TakeDropped(), 1u);
  EXPECT_EQ(sink.TakeDropped(), 0u);
  Drained got = sink.Drain();
  EXPECT_EQ(Ports(got.flows), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(Hosts(got.answers), (std::vector<std::string>{"b"}));
}

// The default limit is far above 20000, so no flow may be dropped and the drained total must match
// exactly.
TEST(ObservationBufferTest, AppendsFromAnotherThreadWhileDrainingLoseNothing) {
  ObservationBuffer sink;
  constexpr int kFlows = 20000;
  std::thread capture([&] {
    for (int i = 0; i < kFlows; ++i) sink.Add(Flow(static_cast<std::uint16_t>(i % 60000)));
  });
  std::size_t total = 0;
  while (total < kFlows) total += sink.Drain().flows.size();
  capture.join();
  // The loop has already counted every flow, so this last drain must add nothing.
  EXPECT_EQ(total + sink.Drain().flows.size(), static_cast<std::size_t>(kFlows));
}

}  // namespace
}  // namespace vantrel::recorder
