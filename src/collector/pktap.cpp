/*
 * Splits a PKTAP record into header fields and the inner frame, and decodes such a frame as an
 * ordinary packet. ParsePktap copies the numbers out but leaves the process name and frame as
 * views, so the record's bytes must outlive the result. DecodeInner works on the link type and
 * frame of that result.
 */
#include "collector/pktap.h"

namespace vantrel::collector {
namespace {

constexpr std::size_t kLinkTypeOffset = 8;
constexpr std::size_t kFlagsOffset = 36;
constexpr std::size_t kPIDOffset = 52;
constexpr std::size_t kCommOffset = 56;

std::optional<std::uint32_t> U32At(Bytes record, std::size_t offset) {
  ByteReader r(record);
  if (!r.Skip(offset)) return std::nullopt;
  return r.U32LE();
}

}  // namespace

std::optional<PktapRecord> ParsePktap(Bytes record) {
  if (record.size() < kPktapMinHeader) return std::nullopt;
  const auto header_length = U32At(record, 0);
  const auto link_type = U32At(record, kLinkTypeOffset);
  const auto flags = U32At(record, kFlagsOffset);
  const auto pid = U32At(record, kPIDOffset);
  if (!header_length || !link_type || !flags || !pid) return std::nullopt;
  // The inner frame starts at this length, so it must not pass the record's end: in a 100-byte
  // record 73 to 100 are accepted, and 100 leaves an empty frame.
  if (*header_length < kPktapMinHeader || *header_length > record.size()) return std::nullopt;

  ByteReader r(record);
  r.Skip(kCommOffset);
  const auto comm = r.Take(kPktapCommSize);
  if (!comm) return std::nullopt;
  // A name that fills all 17 bytes has no NUL and is kept whole.
  std::size_t name_length = 0;
  while (name_length < comm->size() && (*comm)[name_length] != 0) ++name_length;

  ByteReader whole(record);
  whole.Skip(*header_length);
  PktapRecord out;
  out.header_length = *header_length;
  out.link_type = *link_type;
  out.flags = *flags;
  out.pid = static_cast<std::int32_t>(*pid);
  out.process_name = std::string_view(reinterpret_cast<const char*>(comm->data()), name_length);
  out.frame = whole.Rest();
  return out;
}

std::optional<Packet> DecodeInner(std::uint32_t link_type, Bytes frame) {
  if (frame.empty()) return std::nullopt;
  switch (link_type) {
    case kLinkNull:
    case kLinkEthernet:
    case kLinkRaw:
    case kLinkRawOpenBSD:
      return Packet::Decode(link_type, frame);
    default:
      return std::nullopt;
  }
}

}  // namespace vantrel::collector
