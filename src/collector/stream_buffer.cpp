#include "collector/stream_buffer.h"

#include <algorithm>

namespace vantrel::collector {

bool StreamBuffer::Add(std::uint64_t offset, Bytes data) {
  if (offset >= capacity_) return false;
  const std::size_t start = static_cast<std::size_t>(offset);
  // start < capacity, so this cannot overflow.
  const std::size_t end = start + std::min(data.size(), capacity_ - start);
  if (end <= contiguous_) return false;  // nothing new
  // Bytes before the contiguous end are already settled; only the rest is written.
  const std::size_t from = std::max(start, contiguous_);

  // Merge [from, end) into the ranges; refuse it when it would add a range past the limit.
  std::size_t lo = from;
  std::size_t hi = end;
  auto first = std::lower_bound(ranges_.begin(), ranges_.end(), lo,
                                [](const auto& r, std::size_t v) { return r.second < v; });
  auto last = first;
  while (last != ranges_.end() && last->first <= hi) {
    lo = std::min(lo, last->first);
    hi = std::max(hi, last->second);
    ++last;
  }
  const bool joins_start = lo <= contiguous_;
  if (first == last && !joins_start && ranges_.size() >= kMaxStreamRanges) return false;

  if (data_.size() < end) data_.resize(end);
  std::copy(data.begin() + static_cast<std::ptrdiff_t>(from - start),
            data.begin() + static_cast<std::ptrdiff_t>(end - start),
            data_.begin() + static_cast<std::ptrdiff_t>(from));

  first = ranges_.erase(first, last);
  if (joins_start) {
    contiguous_ = hi;
    return true;
  }
  ranges_.insert(first, {lo, hi});
  return false;
}

void StreamBuffer::Drop(std::size_t count) {
  count = std::min(count, contiguous_);
  if (count == 0) return;
  data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(count));
  contiguous_ -= count;
  for (auto& [first, last] : ranges_) {
    first -= count;
    last -= count;
  }
}

}  // namespace vantrel::collector
