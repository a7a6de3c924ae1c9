// The PKTAP record header of macOS captures: every record names the process that sent or
// received the packet. The layout (all integers little-endian):
//
//   offset  size  field
//        0     4  header length: bytes from the start of the record to the inner frame
//        8     4  link type of the inner frame
//       36     4  flags: 0x1 the packet arrived, 0x2 it left
//       52     4  process ID (signed)
//       56    17  process name, ended by the first NUL inside the field
//
// Portable and pure; no <expected> (fuzzed with clang).
#ifndef VANTREL_COLLECTOR_PKTAP_H_
#define VANTREL_COLLECTOR_PKTAP_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "collector/packet.h"

namespace vantrel::collector {

// The pcap link type of PKTAP records in files (DLT_PKTAP of a live macOS handle is 149).
inline constexpr std::uint32_t kLinkPKTAP = 258;
// Older macOS wrote PKTAP files with the live handle's number, which pcap otherwise calls
// USER2; those files are read as PKTAP.
inline constexpr std::uint32_t kLinkPKTAPLegacy = 149;

// The fixed part every PKTAP header has; shorter header lengths are invalid.
inline constexpr std::size_t kPktapMinHeader = 73;
inline constexpr std::size_t kPktapCommSize = 17;

inline constexpr std::uint32_t kPktapFlagIn = 0x1;
inline constexpr std::uint32_t kPktapFlagOut = 0x2;

struct PktapRecord {
  std::uint32_t header_length = 0;
  std::uint32_t link_type = 0;  // of the inner frame
  std::uint32_t flags = 0;
  std::int32_t pid = 0;
  std::string_view process_name;  // a view into the record
  Bytes frame;                   // the inner frame, possibly empty; a view into the record
};

// The header of one record. nullopt when the record is shorter than kPktapMinHeader or the
// header length is below kPktapMinHeader or beyond the record.
std::optional<PktapRecord> ParsePktap(Bytes record);

// Decodes a PKTAP inner frame. Only the link types a PKTAP device produces are known: 0 (BSD
// loopback), 1 (Ethernet), 12 and 14 (raw IP). nullopt for an empty frame, any other type, or
// a frame that decodes to no IP packet.
std::optional<Packet> DecodeInner(std::uint32_t link_type, Bytes frame);

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_PKTAP_H_
