/*
 * Checks the sink's buffer: the order within each kind, the limit that both kinds share, the drop
 * count, putting a batch back, and appends that race with drains. The helpers build observations
 * told apart by one field, a port or a host name, and reduce a drained batch to those fields. One
 * comparison then shows both which observations survived and in what order.
 */
#include "cli/daemon_sink.h"

#include <gtest/gtest.h>

#include <thread>

namespace vantrel::cli {
namespace {

model::Flow Flow(std::uint16_t port) {
  model::Flow f;
  f.remote_ip = "192.0.2.1";
  f.remote_port = port;
  f.proto = "tcp";
  return f;
}

model::DNSAnswer Answer(std::string host) {
  model::DNSAnswer a;
  a.host = std::move(host);
  a.ip = "192.0.2.1";
  return a;
}

std::vector<std::uint16_t> Ports(const std::vector<model::Flow>& flows) {
  std::vector<std::uint16_t> ports;
  for (const auto& f : flows) ports.push_back(f.remote_port);
  return ports;
}

std::vector<std::string> Hosts(const std::vector<model::DNSAnswer>& answers) {
  std::vector<std::string> hosts;
  for (const auto& a : answers) hosts.push_back(a.host);
  return hosts;
}

TEST(DaemonSinkTest, DrainTakesEverythingInArrivalOrder) {
  DaemonSink sink;
  sink.OnFlow(Flow(1));
  sink.OnDNS(Answer("a"));
  sink.OnFlow(Flow(2));
  sink.OnDNS(Answer("b"));
  Drained got = sink.Drain();
  EXPECT_EQ(Ports(got.flows), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(Hosts(got.answers), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.dropped, 0u);
  EXPECT_EQ(sink.size(), 0u);
  EXPECT_TRUE(sink.Drain().empty());
}

TEST(DaemonSinkTest, FullBufferDropsTheOldestOfEitherKindAndCountsThem) {
  DaemonSink sink(3);
  sink.OnDNS(Answer("a"));  // oldest
  sink.OnFlow(Flow(1));
  sink.OnFlow(Flow(2));
  sink.OnDNS(Answer("b"));  // drops "a"
  sink.OnFlow(Flow(3));     // drops flow 1
  EXPECT_EQ(sink.size(), 3u);
  Drained got = sink.Drain();
  EXPECT_EQ(Ports(got.flows), (std::vector<std::uint16_t>{2, 3}));
  EXPECT_EQ(Hosts(got.answers), (std::vector<std::string>{"b"}));
  EXPECT_EQ(got.dropped, 2u);
  // The count starts again after a drain.
  sink.OnFlow(Flow(4));
  EXPECT_EQ(sink.Drain().dropped, 0u);
}

TEST(DaemonSinkTest, RestorePutsABatchBackAheadOfNewerObservations) {
  DaemonSink sink(4);
  sink.OnFlow(Flow(1));
  sink.OnDNS(Answer("a"));
  Drained back = sink.Drain();
  sink.OnFlow(Flow(2));
  sink.OnFlow(Flow(3));
  sink.OnDNS(Answer("b"));
  sink.Restore(std::move(back));  // five held: the oldest restored one goes
  EXPECT_EQ(sink.TakeDropped(), 1u);
  EXPECT_EQ(sink.TakeDropped(), 0u);
  Drained got = sink.Drain();
  // The restore queues answers ahead of flows, so "a" is the one dropped although flow 1 arrived
  // before it.
  EXPECT_EQ(Ports(got.flows), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(Hosts(got.answers), (std::vector<std::string>{"b"}));
}

TEST(DaemonSinkTest, AppendsFromAnotherThreadWhileDrainingLoseNothing) {
  DaemonSink sink;
  // Far below the default limit of a million, so no flow is dropped however far the drains lag
  // behind.
  constexpr int kFlows = 20000;
  std::thread capture([&] {
    for (int i = 0; i < kFlows; ++i) sink.OnFlow(Flow(static_cast<std::uint16_t>(i % 60000)));
  });
  std::size_t total = 0;
  while (total < kFlows) total += sink.Drain().flows.size();
  capture.join();
  // The loop has already counted kFlows flows, so this last drain must find none; a surplus would
  // mean that a flow was handed out twice.
  EXPECT_EQ(total + sink.Drain().flows.size(), static_cast<std::size_t>(kFlows));
}

}  // namespace
}  // namespace vantrel::cli
