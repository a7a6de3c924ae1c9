// daemonSink: the buffer between a capture thread and the cycles that write what it captured.
#ifndef VANTREL_CLI_DAEMON_SINK_H_
#define VANTREL_CLI_DAEMON_SINK_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "collector/capturer.h"
#include "model/model.h"

namespace vantrel::cli {

// About a million observations: a few hundred megabytes at most, hours of a busy machine's
// capture while the database refuses every write.
inline constexpr std::size_t kMaxBufferedObservations = 1'000'000;

// What one drain takes out: the observations in arrival order, per kind, and how many older
// ones were dropped since the previous drain because the buffer was full.
struct Drained {
  std::vector<model::DNSAnswer> answers;
  std::vector<model::Flow> flows;
  std::uint64_t dropped = 0;

  bool empty() const { return answers.empty() && flows.empty(); }
};

// Keeps copies of the observations a capturer hands over until a cycle drains them. Holds at
// most `limit` observations (answers and flows together); beyond that the oldest one is dropped
// and counted. Thread-safe: the lock is held for one append, one drain or one restore.
class DaemonSink final : public collector::Sink {
 public:
  explicit DaemonSink(std::size_t limit = kMaxBufferedObservations) : limit_(limit) {}

  void OnDNS(const model::DNSAnswer& answer) override;
  void OnFlow(const model::Flow& flow) override;

  // Takes everything out, leaving the buffer empty and the drop count at zero.
  Drained Drain();
  // Puts back what a drain took out (a batch that could not be written), ahead of whatever
  // arrived since; the bound still holds, so the oldest are dropped first. The drop count of
  // `back` is added to the sink's.
  void Restore(Drained back);
  // The number of observations dropped since the last drain or takeDropped, set back to zero.
  std::uint64_t TakeDropped();
  // The number of observations held.
  std::size_t size() const;

 private:
  enum class Kind : std::uint8_t { kAnswer, kFlow };
  // Drops the oldest observations while more than the limit are held. Requires mu_.
  void Trim();

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::deque<model::DNSAnswer> answers_;  // guarded by mu_
  std::deque<model::Flow> flows_;         // guarded by mu_
  std::deque<Kind> order_;                // guarded by mu_; the kinds in arrival order
  std::uint64_t dropped_ = 0;             // guarded by mu_
};

}  // namespace vantrel::cli

#endif  // VANTREL_CLI_DAEMON_SINK_H_
