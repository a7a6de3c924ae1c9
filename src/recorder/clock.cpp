/*
 * Implements the default time source as one shared object that reads the system clock afresh.
 */
#include "recorder/clock.h"

namespace vantrel::recorder {
namespace {

class WallClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

const Clock& SystemClock() {
  // Initialized on the first call, once even when threads race.
  static const WallClock kClock;
  return kClock;
}

}  // namespace vantrel::recorder
