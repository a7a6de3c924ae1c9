// streamBuffer: the first bytes of a byte stream, put together from pieces that may arrive out
// of order, overlap or repeat (TCP segments, QUIC CRYPTO frames). Only the first `capacity`
// bytes of the stream are kept; everything at or past it is dropped.
//
// Not thread-safe: one owner at a time.
#ifndef VANTREL_COLLECTOR_STREAM_BUFFER_H_
#define VANTREL_COLLECTOR_STREAM_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace vantrel::collector {

// Pieces that are not yet joined to the start of the stream are remembered as at most this
// many separate ranges; a piece that would need one more is dropped (a sender that resends
// it is heard again later).
inline constexpr std::size_t kMaxStreamRanges = 32;

class StreamBuffer {
 public:
  explicit StreamBuffer(std::size_t capacity) : capacity_(capacity) {}

  // Places `data` at stream offset `offset`. Bytes already joined to the start keep their
  // first value; a repeated range changes nothing. True when the contiguous start grew.
  bool Add(std::uint64_t offset, Bytes data);

  // Forgets the first `count` bytes of the contiguous start (at most all of it): the stream
  // then begins after them, and offsets count from there.
  void Drop(std::size_t count);

  // The bytes from stream offset 0 up to the first gap.
  Bytes Prefix() const { return Bytes(data_.data(), contiguous_); }
  // True when the contiguous start has reached the capacity: nothing more can join it.
  bool Full() const { return contiguous_ >= capacity_; }
  // The memory the buffer holds for stream bytes.
  std::size_t Allocated() const { return data_.size(); }

 private:
  std::size_t capacity_;
  std::size_t contiguous_ = 0;
  std::vector<std::uint8_t> data_;
  // Ranges [first, second) received beyond the contiguous start: sorted, disjoint, not touching.
  std::vector<std::pair<std::size_t, std::size_t>> ranges_;
};

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_STREAM_BUFFER_H_
