// Test fakes for the recorder's seams.
#ifndef VANTREL_RECORDER_RECORDER_TESTING_H_
#define VANTREL_RECORDER_RECORDER_TESTING_H_

#include <atomic>
#include <chrono>

#include "recorder/clock.h"

namespace vantrel::recorder::testing {

// A clock that stands still until told to move.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start) : now_(start) {}
  std::chrono::system_clock::time_point Now() const override { return now_.load(); }
  void Advance(std::chrono::system_clock::duration by) { now_.store(now_.load() + by); }

 private:
  std::atomic<std::chrono::system_clock::time_point> now_;
};

}  // namespace vantrel::recorder::testing

#endif  // VANTREL_RECORDER_RECORDER_TESTING_H_
