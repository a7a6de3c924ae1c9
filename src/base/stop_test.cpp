/*
 * Exercises the stop signal from another thread, through its descriptor and from a signal handler.
 * The timing checks use wide margins, so that a slow machine does not fail them. The handler
 * reaches the condition under test through a global pointer, since it receives nothing but the
 * signal number.
 */
#include "base/stop.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <csignal>
#include <thread>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(StopConditionTest, WaitTimesOutUntilStoppedThenReturnsAtOnce) {
  StopCondition stop;
  EXPECT_FALSE(stop.Stopped());
  EXPECT_FALSE(stop.WaitFor(20ms));

  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.Stop();
  });
  const auto start = std::chrono::steady_clock::now();
  // A wait that missed the wake-up would last the full 30 s and break the 10 s bound below.
  EXPECT_TRUE(stop.WaitFor(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  stopper.join();

  stop.Stop();  // a second Stop changes nothing
  EXPECT_TRUE(stop.Stopped());
  EXPECT_TRUE(stop.WaitFor(0ms));
}

TEST(StopConditionTest, FdTurnsReadableAtStop) {
  StopCondition stop;
  ASSERT_GE(stop.Fd(), 0);
  pollfd pfd{stop.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 0), 0);
  stop.Stop();
  EXPECT_EQ(::poll(&pfd, 1, 0), 1);
  EXPECT_EQ(::poll(&pfd, 1, 0), 1);  // stays readable for every waiter
}

StopCondition* g_signal_stop = nullptr;
void OnSignal(int) { g_signal_stop->Stop(); }

TEST(StopConditionTest, StopFromSignalHandler) {
  StopCondition stop;
  // Set before the handler is installed and cleared only after the old one is back, because
  // OnSignal dereferences it unchecked.
  g_signal_stop = &stop;
  struct sigaction action {};
  struct sigaction old {};
  action.sa_handler = OnSignal;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
  ::raise(SIGUSR1);
  EXPECT_TRUE(stop.WaitFor(5s));
  ::sigaction(SIGUSR1, &old, nullptr);
  g_signal_stop = nullptr;
}

}  // namespace
}  // namespace vantrel
