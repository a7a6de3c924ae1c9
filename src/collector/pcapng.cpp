/*
 * Reads a pcapng stream one block at a time and hands out the packets in it. Next drives the work:
 * ReadBlock loads a whole block into block_ and checks its framing, then Section, Interface or
 * Packet interprets the body, and blocks of other types are skipped. A section header sets the
 * byte order and empties the interface list, interface descriptions fill the list, and packets
 * refer to it by index, so blocks must be handled in stream order. The first error is kept and
 * ends the reading for good.
 */
#include "collector/pcapng.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace vantrel::collector {
namespace {

constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kSimplePacket = 3;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
// What a big-endian section's magic looks like when its bytes are read as little-endian, which is
// how ReadBlock loads it.
constexpr std::uint32_t kByteOrderMagicSwapped = 0x4D3C2B1A;
// Type, total length and the trailing total length: the least a block holds.
constexpr std::uint32_t kBlockFrame = 12;
constexpr std::uint16_t kOptionEnd = 0;
constexpr std::uint16_t kOptionTsResol = 9;
constexpr std::uint16_t kOptionTsOffset = 14;
// The largest exponents whose units still convert to nanoseconds without losing the value
// range: 10^-18 s and 2^-63 s.
constexpr std::uint8_t kMaxDecimalExponent = 18;
constexpr std::uint8_t kMaxBinaryExponent = 63;

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters.
std::uint32_t Load32(const std::uint8_t* p, bool big_endian) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    v |= std::uint32_t{p[i]} << (big_endian ? 24 - 8 * i : 8 * i);
  }
  return v;
}

// Callers pass at most 9, as 9 - n for n up to 9 or n - 9 for n up to 18, so the result is far
// from overflowing.
std::uint64_t Pow10(std::uint8_t n) {
  std::uint64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

// Turns a count of the interface's time units into a time point. The 128-bit intermediate keeps
// every 64-bit count from overflowing before the final clamp.
model::TimePoint TimeOf(std::uint64_t units, const PcapngInterface& i) {
  using Wide = __int128;
  Wide ns = 0;
  if (i.binary_resolution) {
    // Multiplying before shifting keeps the fraction of a second: 1536 units of 2^-10 s give
    // 1,500,000,000 ns.
    ns = (static_cast<Wide>(units) * 1000000000) >> i.resolution_exponent;
  } else if (i.resolution_exponent <= 9) {
    // With exponent 6, each unit is 10^(9 - 6) = 1000 ns.
    ns = static_cast<Wide>(units) * static_cast<Wide>(Pow10(9 - i.resolution_exponent));
  } else {
    // Units finer than a nanosecond are divided and the remainder dropped: with exponent 12, 1999
    // units become 1 ns.
    ns = static_cast<Wide>(units / Pow10(i.resolution_exponent - 9));
  }
  ns += static_cast<Wide>(i.offset_seconds) * 1000000000;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Whole seconds near the top of the 64-bit range exceed what 64-bit nanoseconds can hold, so the
  // value is pinned to the nearest end before it is narrowed.
  const auto clamped = static_cast<std::int64_t>(std::clamp<Wide>(ns, kMin, kMax));
  return model::TimePoint(
      std::chrono::duration_cast<model::TimePoint::duration>(std::chrono::nanoseconds(clamped)));
}

}  // namespace

std::uint32_t PcapngReader::Get32(Bytes at) const { return Load32(at.data(), big_endian_); }

std::uint16_t PcapngReader::Get16(Bytes at) const {
  return static_cast<std::uint16_t>(big_endian_ ? at[0] << 8 | at[1] : at[1] << 8 | at[0]);
}

// Sets the state that makes every later Next return kMalformed. The returned status is for Packet
// to pass on; the methods that return bool ignore it.
PcapngReader::Status PcapngReader::Fail(std::string reason) {
  failed_ = true;
  error_ = std::move(reason);
  return Status::kMalformed;
}

// Returns false both at the end of the stream and on an error; failed_ tells the caller which. On
// success block_ holds the entire block, framing included.
bool PcapngReader::ReadBlock(std::uint32_t& type) {
  block_.resize(kBlockFrame);
  const std::size_t got = read_(block_.data(), kBlockFrame);
  // Nothing to read is a normal end only once a section was seen, so an empty stream is reported
  // as malformed.
  if (got == 0 && in_section_) return false;  // the end, between blocks
  if (got < kBlockFrame) {
    Fail(fmt::format("pcapng block at offset {} is cut off: {} of its first {} bytes there",
                     offset_, got, kBlockFrame));
    return false;
  }
  // The section header's type reads the same in both byte orders, so it can be recognised before
  // the order is known.
  const std::uint32_t raw_type = Load32(block_.data(), false);
  if (raw_type == kPcapngSectionHeader) {
    // The section header's own byte-order magic tells how to read it and its section.
    const std::uint32_t magic = Load32(block_.data() + 8, false);
    if (magic != kByteOrderMagic && magic != kByteOrderMagicSwapped) {
      Fail(fmt::format("pcapng section header at offset {} has no byte-order magic", offset_));
      return false;
    }
    // Must come before the length is read below, since a new section may use the other byte order.
    big_endian_ = magic == kByteOrderMagicSwapped;
  } else if (!in_section_) {
    Fail(fmt::format("pcapng block at offset {} comes before any section header", offset_));
    return false;
  }
  type = Get32(Bytes(block_).first(4));
  const std::uint32_t length = Get32(Bytes(block_).subspan(4, 4));
  // The lower bound also keeps length - kBlockFrame from wrapping around, and the upper one limits
  // the buffer a damaged length can ask for.
  if (length < kBlockFrame || length % 4 != 0 || length > kMaxPcapngBlock) {
    Fail(fmt::format("pcapng block at offset {} has a bad length {}", offset_, length));
    return false;
  }
  block_.resize(length);
  const std::size_t rest = read_(block_.data() + kBlockFrame, length - kBlockFrame);
  if (rest < length - kBlockFrame) {
    Fail(fmt::format("pcapng block at offset {} is cut off: {} of its {} bytes there", offset_,
                     kBlockFrame + rest, length));
    return false;
  }
  const std::uint32_t trailing = Get32(Bytes(block_).last(4));
  if (trailing != length) {
    Fail(fmt::format("pcapng block at offset {} ends with length {}, not {}", offset_, trailing,
                     length));
    return false;
  }
  return true;
}

bool PcapngReader::Section(Bytes body) {
  // Byte-order magic, major and minor version, section length (options are not needed).
  if (body.size() < 16) {
    Fail(fmt::format("pcapng section header at offset {} is too short", offset_));
    return false;
  }
  const std::uint16_t major = Get16(body.subspan(4, 2));
  const std::uint16_t minor = Get16(body.subspan(6, 2));
  if (major != 1) {
    Fail(fmt::format("pcapng section header at offset {}: version {}.{} is not supported", offset_,
                     major, minor));
    return false;
  }
  // Interface numbers start again at 0 in each section.
  interfaces_.clear();
  in_section_ = true;
  return true;
}

bool PcapngReader::Interface(Bytes body) {
  if (body.size() < 8) {
    Fail(fmt::format("pcapng interface description at offset {} is too short", offset_));
    return false;
  }
  if (interfaces_.size() == kMaxPcapngInterfaces) {
    Fail(fmt::format("pcapng interface description at offset {}: more than {} interfaces", offset_,
                     kMaxPcapngInterfaces));
    return false;
  }
  PcapngInterface i;
  i.link_type = Get16(body.first(2));
  i.snapshot_length = Get32(body.subspan(4, 4));
  Bytes options = body.subspan(8);
  // Fewer than 4 bytes cannot hold an option header, so a list without an end marker simply stops
  // here.
  while (options.size() >= 4) {
    const std::uint16_t code = Get16(options.first(2));
    const std::uint16_t length = Get16(options.subspan(2, 2));
    // Values are padded to 4 bytes, but the length leaves the padding out: a length of 5 takes up
    // 8 bytes.
    const std::size_t padded = (std::size_t{length} + 3) / 4 * 4;
    if (options.size() - 4 < padded) {
      Fail(fmt::format("pcapng interface description at offset {}: an option runs past the block",
                       offset_));
      return false;
    }
    const Bytes value = options.subspan(4, length);
    if (code == kOptionEnd) break;
    if (code == kOptionTsResol && length >= 1) {
      // The top bit selects powers of two, the low seven give the negative exponent: 0x06 is 10^-6
      // s and 0x8a is 2^-10 s.
      i.binary_resolution = (value[0] & 0x80) != 0;
      i.resolution_exponent = value[0] & 0x7f;
      if (i.resolution_exponent >
          (i.binary_resolution ? kMaxBinaryExponent : kMaxDecimalExponent)) {
        Fail(
            fmt::format("pcapng interface description at offset {}: time resolution {:#04x} "
                        "is not supported",
                        offset_, value[0]));
        return false;
      }
    } else if (code == kOptionTsOffset && length == 8) {
      // A 64-bit value in the section's byte order: its first word is the high one when that
      // order is big-endian.
      const std::uint64_t first = Get32(value.first(4)), second = Get32(value.subspan(4, 4));
      const std::uint64_t v = big_endian_ ? (first << 32 | second) : (second << 32 | first);
      i.offset_seconds = static_cast<std::int64_t>(v);
    }
    options = options.subspan(4 + padded);
  }
  // The position in this list is the number packet blocks use, so descriptions must be added in
  // stream order.
  interfaces_.push_back(i);
  return true;
}

// Fills packet from a block body. A simple packet block leaves packet.ts untouched, so the caller
// has to pass the same object on each call for the earlier time to carry over.
PcapngReader::Status PcapngReader::Packet(std::uint32_t type, Bytes body, PcapngPacket& packet) {
  std::uint32_t interface = 0, captured = 0, wire = 0;
  std::uint64_t units = 0;
  std::size_t header = 0;
  if (type == kEnhancedPacket) {
    header = 20;  // interface, time (high, low), captured length, original length
    if (body.size() < header) {
      return Fail(fmt::format("pcapng packet block at offset {} is too short", offset_));
    }
    interface = Get32(body.first(4));
    // The high word comes first in either byte order, unlike the 64-bit offset option above.
    units = std::uint64_t{Get32(body.subspan(4, 4))} << 32 | Get32(body.subspan(8, 4));
    captured = Get32(body.subspan(12, 4));
    wire = Get32(body.subspan(16, 4));
    if (captured > body.size() - header) {
      return Fail(
          fmt::format("pcapng packet block at offset {}: captured length {} runs past "
                      "the block",
                      offset_, captured));
    }
  } else {
    header = 4;  // original length; the packet was cut to interface 0's snapshot length
    if (body.size() < header) {
      return Fail(fmt::format("pcapng packet block at offset {} is too short", offset_));
    }
    wire = Get32(body.first(4));
    // The block stores no captured length, so this may still include padding: 1500 on the wire
    // with 96 bytes in the block gives 96, and a snapshot length of 94 then trims it to 94.
    captured = static_cast<std::uint32_t>(std::min<std::size_t>(wire, body.size() - header));
  }
  if (interface >= interfaces_.size()) {
    return Fail(fmt::format("pcapng packet block at offset {}: interface {} is not described",
                            offset_, interface));
  }
  const PcapngInterface& i = interfaces_[interface];
  // A snapshot length of 0 means no limit.
  if (type == kSimplePacket && i.snapshot_length != 0) {
    captured = std::min(captured, i.snapshot_length);
  }
  packet.data = body.subspan(header, captured);
  packet.wire_length = std::max(wire, captured);
  packet.interface = interface;
  // A simple packet block carries no time: it is taken to come with the packet before it.
  if (type == kEnhancedPacket) packet.ts = TimeOf(units, i);
  return Status::kPacket;
}

PcapngReader::Status PcapngReader::Next(PcapngPacket& packet) {
  while (!failed_) {
    std::uint32_t type = 0;
    if (!ReadBlock(type)) return failed_ ? Status::kMalformed : Status::kEnd;
    // Leaves out the 8 bytes of type and length in front and the 4 of trailing length. It points
    // into block_, which the next ReadBlock overwrites.
    const Bytes body = Bytes(block_).subspan(8, block_.size() - kBlockFrame);
    Status status = Status::kEnd;  // for the blocks that hold no packet
    bool ok = true;
    if (type == kPcapngSectionHeader) {
      ok = Section(body);
    } else if (type == kInterfaceDescription) {
      ok = Interface(body);
    } else if (type == kEnhancedPacket || type == kSimplePacket) {
      status = Packet(type, body, packet);
      ok = status == Status::kPacket;
    }
    if (!ok) return Status::kMalformed;
    // Advances only after the block was accepted, so error messages give the start of the block at
    // fault.
    offset_ += block_.size();
    if (status == Status::kPacket) return status;
  }
  return Status::kMalformed;
}

}  // namespace vantrel::collector
