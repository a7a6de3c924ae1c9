// The buffer between a capture thread and the batches that write what it captured.
#ifndef VANTREL_RECORDER_BUFFER_H_
#define VANTREL_RECORDER_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "identity/resolver.h"
#include "model/model.h"

namespace vantrel::recorder {

// About a million observations: a few hundred megabytes at most, hours of a busy machine's
// capture while the database refuses every write.
inline constexpr std::size_t kMaxBufferedObservations = 1'000'000;

// A captured flow with the identity of its process, resolved when the flow arrived.
struct OwnedFlow {
  model::Flow flow;
  identity::Resolved owner;
};

// What one drain takes out: the observations in arrival order, per kind, and how many older
// ones were dropped since the previous drain because the buffer was full.
struct Drained {
  std::vector<model::DNSAnswer> answers;
  std::vector<OwnedFlow> flows;
  std::uint64_t dropped = 0;

  bool empty() const { return answers.empty() && flows.empty(); }
};

// Keeps the observations a capturer hands over until a batch drains them. Holds at most
// `limit` observations (answers and flows together); beyond that the oldest one is dropped and
// counted. Thread-safe: the lock is held for one append, one drain or one restore.
class ObservationBuffer {
 public:
  explicit ObservationBuffer(std::size_t limit = kMaxBufferedObservations) : limit_(limit) {}

  // Each returns the number of observations held after it.
  std::size_t Add(const model::DNSAnswer& answer);
  std::size_t Add(OwnedFlow flow);

  // Takes everything out, leaving the buffer empty and the drop count at zero.
  Drained Drain();
  // Puts back what a drain took out (a batch that could not be written), ahead of whatever
  // arrived since; the bound still holds, so the oldest are dropped first. The drop count of
  // `back` is added to the buffer's.
  void Restore(Drained back);
  // The number of observations dropped since the last drain or TakeDropped, set back to zero.
  std::uint64_t TakeDropped();

  // The numbers of observations held.
  struct Held {
    std::size_t flows = 0;
    std::size_t answers = 0;
  };
  Held Holding() const;
  std::size_t size() const;

 private:
  enum class Kind : std::uint8_t { kAnswer, kFlow };
  // Drops the oldest observations while more than the limit are held. Requires mu_.
  void Trim();

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::deque<model::DNSAnswer> answers_;  // guarded by mu_
  std::deque<OwnedFlow> flows_;           // guarded by mu_
  std::deque<Kind> order_;                // guarded by mu_; the kinds in arrival order
  std::uint64_t dropped_ = 0;             // guarded by mu_
};

}  // namespace vantrel::recorder

#endif  // VANTREL_RECORDER_BUFFER_H_
