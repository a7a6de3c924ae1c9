/*
 * Holds answers and flows in separate queues, with a third queue of kinds recording how the two
 * interleave, so that the oldest observation overall can be found. Adding and restoring change the
 * kinds and the data together and then trim to the limit, all under one lock. Draining swaps the
 * data out and clears the kinds.
 */
#include "recorder/buffer.h"

#include <utility>

namespace vantrel::recorder {

std::size_t ObservationBuffer::Add(const model::DNSAnswer& answer) {
  const std::lock_guard lock(mu_);
  answers_.push_back(answer);
  order_.push_back(Kind::kAnswer);
  Trim();
  // Read after the trim, so the result never exceeds the limit.
  return order_.size();
}

std::size_t ObservationBuffer::Add(OwnedFlow flow) {
  const std::lock_guard lock(mu_);
  flows_.push_back(std::move(flow));
  order_.push_back(Kind::kFlow);
  Trim();
  return order_.size();
}

// Relies on order_ having exactly one entry for each queued item: its front then names the queue
// whose front is oldest, and that queue can't be empty.
void ObservationBuffer::Trim() {
  while (order_.size() > limit_) {
    if (order_.front() == Kind::kAnswer) {
      answers_.pop_front();
    } else {
      flows_.pop_front();
    }
    order_.pop_front();
    ++dropped_;
  }
}

Drained ObservationBuffer::Drain() {
  // Declared outside the locked block, so the emptied elements are also destroyed after the lock
  // is released.
  std::deque<model::DNSAnswer> answers;
  std::deque<OwnedFlow> flows;
  Drained out;
  {
    const std::lock_guard lock(mu_);
    answers.swap(answers_);
    flows.swap(flows_);
    order_.clear();
    // The count leaves with the batch; Restore adds it back if the batch fails.
    out.dropped = std::exchange(dropped_, 0);
  }
  // The moves into vectors happen outside the lock, so the capture thread never waits on them.
  out.answers.assign(std::make_move_iterator(answers.begin()),
                     std::make_move_iterator(answers.end()));
  out.flows.assign(std::make_move_iterator(flows.begin()), std::make_move_iterator(flows.end()));
  return out;
}

void ObservationBuffer::Restore(Drained back) {
  const std::lock_guard lock(mu_);
  // The order between the two kinds is lost in a drain; putting the answers first keeps it as
  // the batches write them.
  order_.insert(order_.begin(), back.flows.size(), Kind::kFlow);
  order_.insert(order_.begin(), back.answers.size(), Kind::kAnswer);
  answers_.insert(answers_.begin(), std::make_move_iterator(back.answers.begin()),
                  std::make_move_iterator(back.answers.end()));
  flows_.insert(flows_.begin(), std::make_move_iterator(back.flows.begin()),
                std::make_move_iterator(back.flows.end()));
  dropped_ += back.dropped;
  Trim();
}

std::uint64_t ObservationBuffer::TakeDropped() {
  const std::lock_guard lock(mu_);
  return std::exchange(dropped_, 0);
}

ObservationBuffer::Held ObservationBuffer::Holding() const {
  const std::lock_guard lock(mu_);
  return {.flows = flows_.size(), .answers = answers_.size()};
}

std::size_t ObservationBuffer::size() const {
  const std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace vantrel::recorder
