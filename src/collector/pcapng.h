// A reader of pcapng files of our own: libpcap refuses a whole file whose interfaces differ in
// link type or snapshot length (an ordinary capture on several interfaces), where this one
// reads each packet by its own interface's description.
//
// Blocks read: the section header (either byte order; a new section starts its interfaces
// afresh), interface descriptions (link type, snapshot length, if_tsresol, if_tsoffset),
// enhanced packet blocks and simple packet blocks; every other block is skipped by its length.
// Every length is checked against the block that holds it and against kMaxPcapngBlock before
// anything is read; a malformed block ends the file with a one-line reason that names the
// block's offset.
//
// Not thread-safe. Free of <expected> (a fuzz target reaches it).
#ifndef VANTREL_COLLECTOR_PCAPNG_H_
#define VANTREL_COLLECTOR_PCAPNG_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "model/model.h"

namespace vantrel::collector {

// The first four bytes of every pcapng file: the section header block's type.
inline constexpr std::uint32_t kPcapngSectionHeader = 0x0A0D0D0A;
// The longest block read; a longer one is refused as malformed.
inline constexpr std::uint32_t kMaxPcapngBlock = std::uint32_t{16} << 20;
// The most interfaces one section may describe.
inline constexpr std::size_t kMaxPcapngInterfaces = 4096;

struct PcapngInterface {
  std::uint32_t link_type = 0;
  std::uint32_t snapshot_length = 0;  // 0: none given
  bool binary_resolution = false;     // if_tsresol: units of 2^-exponent s, else 10^-exponent s
  std::uint8_t resolution_exponent = 6;
  std::int64_t offset_seconds = 0;  // if_tsoffset
};

struct PcapngPacket {
  Bytes data;  // valid until the next call of Next
  // A simple packet block carries no time: Next then leaves `ts` as the packet before it set it.
  model::TimePoint ts;
  std::uint32_t wire_length = 0;
  std::uint32_t interface = 0;  // its index in the section's interfaces
};

class PcapngReader {
 public:
  // Reads up to `size` bytes into `into`; fewer only at the end of the input or on an error.
  using Read = std::function<std::size_t(std::uint8_t* into, std::size_t size)>;

  explicit PcapngReader(Read read) : read_(std::move(read)) {}

  enum class Status { kPacket, kEnd, kMalformed };
  // The next packet. kEnd at the input's end between blocks; kMalformed with Error() set for a
  // damaged or cut-off block (or input that is no pcapng at all), after which the reader stays
  // there.
  Status Next(PcapngPacket& packet);

  const std::string& Error() const { return error_; }
  // The interfaces of the current section, as described so far.
  const std::vector<PcapngInterface>& Interfaces() const { return interfaces_; }

 private:
  Status Fail(std::string reason);
  // Reads the block at offset_ whole into block_; false at a clean end (`end_` set) or with
  // error_ set.
  bool ReadBlock(std::uint32_t& type);
  std::uint32_t Get32(Bytes at) const;
  std::uint16_t Get16(Bytes at) const;
  bool Section(Bytes body);
  bool Interface(Bytes body);
  Status Packet(std::uint32_t type, Bytes body, PcapngPacket& packet);

  Read read_;
  std::vector<std::uint8_t> block_;
  std::vector<PcapngInterface> interfaces_;
  std::uint64_t offset_ = 0;  // where the block being read starts
  bool big_endian_ = false;
  bool in_section_ = false;
  bool failed_ = false;
  std::string error_;
};

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_PCAPNG_H_
