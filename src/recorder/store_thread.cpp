#include "recorder/store_thread.h"

#include <fmt/format.h>

#include <utility>

namespace vantrel::recorder {
namespace {

void Count(StoredCounts& c, const HandedBatch& b) {
  ++c.batches;
  c.flows += static_cast<std::int64_t>(b.observations.flows.size());
  c.answers += static_cast<std::int64_t>(b.observations.answers.size());
}

}  // namespace

StoreThread::StoreThread(std::size_t in_flight, StoreFn store, std::function<void()> idle,
                         std::function<void()> on_failure)
    : in_flight_(in_flight > 0 ? in_flight : 1),
      store_(std::move(store)),
      idle_(std::move(idle)),
      on_failure_(std::move(on_failure)),
      thread_([this] { Loop(); }) {}

StoreThread::~StoreThread() {
  {
    const std::lock_guard lock(mu_);
    closing_ = true;
    abandon_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StoreThread::HandOver(HandedBatch batch) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return failure_ || queue_.size() + writing_ < in_flight_; });
  if (failure_) {
    Count(not_stored_, batch);
    return;
  }
  queue_.push_back(std::move(batch));
  lock.unlock();
  changed_.notify_all();
}

std::size_t StoreThread::InFlight() const {
  const std::lock_guard lock(mu_);
  return queue_.size() + writing_;
}

void StoreThread::Loop() {
  std::unique_lock lock(mu_);
  while (true) {
    changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty() || abandon_) return;
    // Everything waiting goes into one transaction: after a burst the store catches up in a few
    // large batches rather than many small ones.
    std::vector<HandedBatch> batches(std::make_move_iterator(queue_.begin()),
                                     std::make_move_iterator(queue_.end()));
    queue_.clear();
    writing_ = batches.size();
    lock.unlock();
    // The database is written without the lock: the capture hands the next batch over meanwhile.
    Result<Wrote> wrote = store_(batches);
    lock.lock();
    writing_ = 0;
    if (!wrote) {
      failure_ = std::move(wrote).error();
      for (const HandedBatch& b : batches) Count(not_stored_, b);
      for (const HandedBatch& b : queue_) Count(not_stored_, b);
      queue_.clear();
      lock.unlock();
      changed_.notify_all();
      if (on_failure_) on_failure_();
      lock.lock();
      // Nothing more is stored; the thread waits only for the capture to finish.
      changed_.wait(lock, [this] { return closing_; });
      return;
    }
    stored_.batches += static_cast<std::int64_t>(batches.size());
    stored_.flows += wrote->flows;
    stored_.answers += wrote->answers;
    const bool idle = queue_.empty();
    lock.unlock();
    changed_.notify_all();
    if (idle && idle_) idle_();
    lock.lock();
  }
}

Result<StoredCounts> StoreThread::Finish() {
  {
    const std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  const std::lock_guard lock(mu_);
  if (!failure_) return stored_;
  // Nothing stored: the failure says so itself, as a capture stored in one batch says it.
  if (stored_.batches == 0) return Fail(*failure_);
  return Fail(Error(
      fmt::format("batch {} not stored: {}; stored before it: {} flow(s), {} DNS answer(s) in {} "
                  "batch(es); not stored: {} flow(s), {} DNS answer(s)",
                  stored_.batches + 1, failure_->Message(), stored_.flows, stored_.answers,
                  stored_.batches, not_stored_.flows, not_stored_.answers),
      failure_->Code()));
}

}  // namespace vantrel::recorder
