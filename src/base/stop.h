// StopCondition: a one-way "stop now" signal shared between the thread that runs a loop and
// the threads (or signal handlers) that end it.
//
// Stop() is async-signal-safe: it sets an atomic flag and writes one byte to a pipe, so it may
// be called from a signal handler as well as from any thread. Once stopped, the condition stays
// stopped. Waiters either poll Stopped(), sleep in WaitFor(), or add Fd() to their own poll set
// (it becomes readable at the first Stop() and stays readable).
#ifndef VANTREL_BASE_STOP_H_
#define VANTREL_BASE_STOP_H_

#include <atomic>
#include <chrono>

#include "base/fd.h"

namespace vantrel {

class StopCondition {
 public:
  StopCondition();
  StopCondition(const StopCondition&) = delete;
  StopCondition& operator=(const StopCondition&) = delete;

  // Fires the condition. Idempotent; async-signal-safe.
  void Stop();
  // Whether Stop() has been called. Never blocks.
  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Waits until the condition fires or `timeout` passes; returns Stopped().
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // A descriptor that polls readable once the condition has fired; -1 if the pipe could not be
  // made, in which case WaitFor falls back to short sleeps.
  int Fd() const { return read_.Get(); }

 private:
  std::atomic<bool> stopped_{false};
  UniqueFd read_;
  UniqueFd write_;
};

}  // namespace vantrel

#endif  // VANTREL_BASE_STOP_H_
