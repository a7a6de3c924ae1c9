#include "cli/stop_signals.h"

#include <atomic>

namespace vantrel::cli {
namespace {

std::atomic<StopCondition*> target{nullptr};

void OnSignal(int) {
  if (StopCondition* stop = target.load(std::memory_order_acquire); stop != nullptr) stop->Stop();
}

}  // namespace

StopOnSignals::StopOnSignals(StopCondition& stop) {
  target.store(&stop, std::memory_order_release);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART a blocking read or poll returns EINTR and its loop looks at the stop
  // condition at once.
  sa.sa_flags = 0;
  ::sigaction(SIGINT, &sa, &old_int_);
  ::sigaction(SIGTERM, &sa, &old_term_);
}

StopOnSignals::~StopOnSignals() {
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  target.store(nullptr, std::memory_order_release);
}

}  // namespace vantrel::cli
