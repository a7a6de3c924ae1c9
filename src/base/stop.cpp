#include "base/stop.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vantrel {
namespace {

// Without a pipe, WaitFor wakes up this often to look at the flag.
constexpr std::chrono::milliseconds kFallbackSlice{20};

}  // namespace

StopCondition::StopCondition() {
  int fds[2];
  if (OpenPipe(fds, true) == 0) {
    read_.Reset(fds[0]);
    write_.Reset(fds[1]);
  }
}

void StopCondition::Stop() {
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  if (write_.Valid()) {
    const int saved = errno;  // a signal handler must leave errno as it found it
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(write_.Get(), &byte, 1);
    errno = saved;
  }
}

bool StopCondition::WaitFor(std::chrono::nanoseconds timeout) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!Stopped()) {
    // Rounded up: cutting a remaining 0.4 ms down to 0 would end the wait before its deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (read_.Valid()) {
      pollfd pfd{read_.Get(), POLLIN, 0};
      // poll takes an int, so one sleep is capped at 1 << 30 ms, about 12 days; a longer wait goes
      // round the loop again.
      const int ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
      // A signal may interrupt the sleep, perhaps the very one whose handler called Stop, so EINTR
      // goes back to the flag; other errors end the wait.
      if (::poll(&pfd, 1, ms) < 0 && errno != EINTR) break;
    } else {
      const int ms = static_cast<int>(std::min(left, kFallbackSlice).count());
      ::poll(nullptr, 0, ms);
    }
  }
  return Stopped();
}

}  // namespace vantrel
