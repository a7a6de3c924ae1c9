// ByteReader: the one way the program reads bytes that come from outside (packets, capture
// records, wire messages). Every read tests its bounds first; a read that does not fit fails
// and leaves the position where it was, so a parser never looks past the end of its input.
//
// Multi-byte integers are unsigned and big-endian (network order). The reader borrows its
// bytes: they must outlive the reader and every view it hands out. Reads never allocate.
//
// This header must stay free of base/error.h and <expected>: the fuzz targets that reach the
// parsers are built with clang, which cannot compile libstdc++ 12's <expected>.
#ifndef VANTREL_BASE_BYTES_H_
#define VANTREL_BASE_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vantrel {

using Bytes = std::span<const std::uint8_t>;

class ByteReader {
 public:
  constexpr ByteReader() = default;
  constexpr explicit ByteReader(Bytes data) : data_(data) {}

  // The number of bytes consumed so far.
  constexpr std::size_t Position() const { return pos_; }
  // The number of bytes left to read.
  constexpr std::size_t Remaining() const { return data_.size() - pos_; }
  constexpr bool AtEnd() const { return pos_ == data_.size(); }
  // The unread bytes, from the position to the end.
  constexpr Bytes Rest() const { return data_.subspan(pos_); }

  // Fixed-width big-endian unsigned integers: the value and the position advanced by its
  // width, or nullopt with the position unchanged when fewer bytes remain.
  constexpr std::optional<std::uint8_t> U8() { return ReadBe<std::uint8_t>(1); }
  constexpr std::optional<std::uint16_t> U16() { return ReadBe<std::uint16_t>(2); }
  constexpr std::optional<std::uint32_t> U24() { return ReadBe<std::uint32_t>(3); }
  constexpr std::optional<std::uint32_t> U32() { return ReadBe<std::uint32_t>(4); }
  constexpr std::optional<std::uint64_t> U64() { return ReadBe<std::uint64_t>(8); }

  // Little-endian unsigned integers, for the few formats written in a machine's own byte order
  // (capture record headers of little-endian hosts); same failure rule as above.
  constexpr std::optional<std::uint16_t> U16LE() { return ReadLe<std::uint16_t>(2); }
  constexpr std::optional<std::uint32_t> U32LE() { return ReadLe<std::uint32_t>(4); }

  // The next byte without consuming it; nullopt at the end.
  constexpr std::optional<std::uint8_t> PeekU8() const {
    if (Remaining() < 1) return std::nullopt;
    return data_[pos_];
  }

  // A QUIC variable-length integer (RFC 9000, section 16): the two high bits of the first
  // byte give the encoded length (1, 2, 4 or 8 bytes), the other 62 bits the value.
  // Fails, position unchanged, when the encoding is cut off.
  constexpr std::optional<std::uint64_t> QUICVarint() {
    if (Remaining() < 1) return std::nullopt;
    const std::size_t n = std::size_t{1} << (data_[pos_] >> 6);
    if (Remaining() < n) return std::nullopt;
    std::uint64_t v = data_[pos_] & 0x3f;
    for (std::size_t i = 1; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    return v;
  }

  // A view of the next n bytes (no copy), or nullopt with the position unchanged when fewer
  // than n remain.
  constexpr std::optional<Bytes> Take(std::uint64_t n) {
    if (Remaining() < n) return std::nullopt;
    const Bytes out = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  // The next n bytes, or all remaining bytes when fewer than n remain; never fails. For
  // length fields that may promise more than a truncated capture holds.
  constexpr Bytes TakeUpTo(std::uint64_t n) {
    const std::size_t k = Remaining() < n ? Remaining() : static_cast<std::size_t>(n);
    const Bytes out = data_.subspan(pos_, k);
    pos_ += k;
    return out;
  }

  // A reader over the next n bytes; the same failure rule as Take.
  constexpr std::optional<ByteReader> Sub(std::uint64_t n) {
    const auto bytes = Take(n);
    if (!bytes) return std::nullopt;
    return ByteReader(*bytes);
  }

  // Advances by n bytes; false, position unchanged, when fewer than n remain.
  constexpr bool Skip(std::uint64_t n) {
    if (Remaining() < n) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

 private:
  template <class T>
  constexpr std::optional<T> ReadBe(std::size_t width) {
    if (Remaining() < width) return std::nullopt;
    T v = 0;
    for (std::size_t i = 0; i < width; ++i) v = static_cast<T>((v << 8) | data_[pos_ + i]);
    pos_ += width;
    return v;
  }

  template <class T>
  constexpr std::optional<T> ReadLe(std::size_t width) {
    if (Remaining() < width) return std::nullopt;
    T v = 0;
    for (std::size_t i = width; i > 0; --i) v = static_cast<T>((v << 8) | data_[pos_ + i - 1]);
    pos_ += width;
    return v;
  }

  Bytes data_;
  std::size_t pos_ = 0;
};

}  // namespace vantrel

#endif  // VANTREL_BASE_BYTES_H_
