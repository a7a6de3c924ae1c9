// The time source of a recorder: where its batches, rollups and prunings read the time.
#ifndef VANTREL_RECORDER_CLOCK_H_
#define VANTREL_RECORDER_CLOCK_H_

#include <chrono>

namespace vantrel::recorder {

// The wall clock seam. Implementations must be safe to call from several threads.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// The system's wall clock. Stateless; lives for the whole program.
const Clock& SystemClock();

}  // namespace vantrel::recorder

#endif  // VANTREL_RECORDER_CLOCK_H_
