#include "collector/record.h"

#include "collector/pktap.h"

namespace vantrel::collector {

bool pktapRecordParser::Parse(Bytes record, Record& out) {
  const auto header = ParsePktap(record);
  if (!header) return false;
  auto packet = decodeInner(header->linkType, header->frame);
  if (!packet) return false;
  out.pid = header->pid;
  out.processName = header->processName;
  // A record that claims both directions, or none, says nothing usable.
  const bool in = (header->flags & kPktapFlagIn) != 0;
  const bool leaving = (header->flags & kPktapFlagOut) != 0;
  out.direction = in == leaving ? Direction::kUnknown
                  : in          ? Direction::kArriving
                                : Direction::kLeaving;
  out.packet = *packet;
  return true;
}

Direction cookedDirection(const LinkLayer& link) {
  if (link.loopback) return Direction::kUnknown;
  switch (link.type) {
    case PacketType::kOutgoing:
      return Direction::kLeaving;
    case PacketType::kToUs:
    case PacketType::kBroadcast:
    case PacketType::kMulticast:
      return Direction::kArriving;
    default:
      return Direction::kUnknown;
  }
}

bool frameRecordParser::Parse(Bytes record, Record& out) {
  auto packet = Packet::Decode(linkType_, record);
  if (!packet) return false;
  out.pid = pid_;
  out.processName = name_;
  out.direction = cookedDirection(packet->Link());
  out.packet = *packet;
  return true;
}

}  // namespace vantrel::collector
