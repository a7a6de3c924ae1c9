// The second thread of an overlapped capture: it stores the batches the capture hands over, one
// after another in the order given, while the capture goes on reading.
#ifndef VANTREL_RECORDER_STORE_THREAD_H_
#define VANTREL_RECORDER_STORE_THREAD_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/error.h"
#include "recorder/buffer.h"
#include "store/ingest.h"

namespace vantrel::recorder {

// How many batches an overlapped capture may have handed over and not yet stored (the one being
// written among them): the capture's memory beyond its own tables is at most this many batches,
// and the one it is filling.
inline constexpr std::size_t kBatchesInFlight = 3;

// What the stored batches held.
struct StoredCounts {
  std::int64_t batches = 0;
  std::int64_t flows = 0;
  std::int64_t answers = 0;
};

// One batch handed over: the observations, and what else goes into its transaction (may be
// empty).
struct HandedBatch {
  Drained observations;
  std::function<Status(store::Ingest&)> last;
};

// Owns the thread and the bounded hand-over between it and the capture. `store` writes the
// batches it is given (all those waiting when the thread comes to them, in order) in one
// transaction, whole or not at all, and returns what it wrote; `idle` runs whenever no batch
// is left waiting after a write (the rollup: once after a burst, not once per batch), the last
// time before Finish returns. Both run on the store thread only. After the first write that
// fails, no other batch is begun: the batches handed over after it are counted as not stored,
// and `on_failure` runs once, on the store thread (to stop the capture early). HandOver and
// Finish are called from one thread, the capture's.
class StoreThread {
 public:
  struct Wrote {
    std::int64_t flows = 0;
    std::int64_t answers = 0;
  };
  using StoreFn = std::function<Result<Wrote>(std::span<const HandedBatch>)>;

  StoreThread(std::size_t in_flight, StoreFn store, std::function<void()> idle = nullptr,
              std::function<void()> on_failure = nullptr);
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;
  // Stores the batches being written, abandons those not begun (as a kill would: whole batches
  // only) and joins the thread.
  ~StoreThread();

  // Hands a batch over; waits while `in_flight` batches are not yet stored. Once a batch has
  // failed it returns at once, and the batch is counted as not stored.
  void HandOver(HandedBatch batch);

  // Waits until every batch handed over is stored, and ends the thread. Errors: the first
  // failed batch's, as it is when it was the first batch; else as "batch K not stored: <its
  // error>; stored before it: F flow(s), A DNS answer(s) in K-1 batch(es); not stored: F'
  // flow(s), A' DNS answer(s)" (the failed batch and every batch after it), with the failure's
  // code. Call once.
  Result<StoredCounts> Finish();

  // The numbers of batches handed over and not yet stored.
  std::size_t InFlight() const;

 private:
  void Loop();

  const std::size_t in_flight_;
  const StoreFn store_;
  const std::function<void()> idle_;
  const std::function<void()> on_failure_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<HandedBatch> queue_;  // guarded by mu_: handed over, not begun
  std::size_t writing_ = 0;        // guarded by mu_: the batches being written
  bool closing_ = false;           // guarded by mu_: no batch comes after those queued
  bool abandon_ = false;           // guarded by mu_: batches not begun are dropped
  std::optional<Error> failure_;   // guarded by mu_
  StoredCounts stored_;            // guarded by mu_
  StoredCounts not_stored_;        // guarded by mu_; batches counts the failed one among them
  std::thread thread_;
};

}  // namespace vantrel::recorder

#endif  // VANTREL_RECORDER_STORE_THREAD_H_
