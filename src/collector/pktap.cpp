#include "collector/pktap.h"

namespace vantrel::collector {
namespace {

constexpr std::size_t kLinkTypeOffset = 8;
constexpr std::size_t kFlagsOffset = 36;
constexpr std::size_t kPIDOffset = 52;
constexpr std::size_t kCommOffset = 56;

std::optional<std::uint32_t> u32At(Bytes record, std::size_t offset) {
  ByteReader r(record);
  if (!r.Skip(offset)) return std::nullopt;
  return r.U32LE();
}

}  // namespace

std::optional<PktapRecord> ParsePktap(Bytes record) {
  if (record.size() < kPktapMinHeader) return std::nullopt;
  const auto headerLength = u32At(record, 0);
  const auto linkType = u32At(record, kLinkTypeOffset);
  const auto flags = u32At(record, kFlagsOffset);
  const auto pid = u32At(record, kPIDOffset);
  if (!headerLength || !linkType || !flags || !pid) return std::nullopt;
  if (*headerLength < kPktapMinHeader || *headerLength > record.size()) return std::nullopt;

  ByteReader r(record);
  r.Skip(kCommOffset);
  const auto comm = r.Take(kPktapCommSize);
  if (!comm) return std::nullopt;
  std::size_t nameLength = 0;
  while (nameLength < comm->size() && (*comm)[nameLength] != 0) ++nameLength;

  ByteReader whole(record);
  whole.Skip(*headerLength);
  PktapRecord out;
  out.headerLength = *headerLength;
  out.linkType = *linkType;
  out.flags = *flags;
  out.pid = static_cast<std::int32_t>(*pid);
  out.processName = std::string_view(reinterpret_cast<const char*>(comm->data()), nameLength);
  out.frame = whole.Rest();
  return out;
}

std::optional<Packet> decodeInner(std::uint32_t linkType, Bytes frame) {
  if (frame.empty()) return std::nullopt;
  switch (linkType) {
    case kLinkNull:
    case kLinkEthernet:
    case kLinkRaw:
    case kLinkRawOpenBSD:
      return Packet::Decode(linkType, frame);
    default:
      return std::nullopt;
  }
}

}  // namespace vantrel::collector
