#include "collector/record.h"

#include "collector/direction_inference.h"
#include "collector/pktap.h"

namespace vantrel::collector {

bool PktapRecordParser::Parse(Bytes record, Record& out) {
  const auto header = ParsePktap(record);
  if (!header) return false;
  auto packet = DecodeInner(header->link_type, header->frame);
  if (!packet) return false;
  out.pid = header->pid;
  // The system leaves the name empty where it knows none (a PID without a command): such a
  // packet is shown as live capture shows packets of no known process, never as a nameless
  // application.
  out.process_name = header->process_name.empty() ? kUnknownProcessName : header->process_name;
  // A record that claims both directions, or none, says nothing usable.
  const bool in = (header->flags & kPktapFlagIn) != 0;
  const bool leaving = (header->flags & kPktapFlagOut) != 0;
  out.direction = in == leaving ? Direction::kUnknown
                  : in          ? Direction::kArriving
                                : Direction::kLeaving;
  out.packet = *packet;
  return true;
}

Direction CookedDirection(const LinkLayer& link) {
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

FrameRecordParser::FrameRecordParser(std::uint32_t link_type, std::int32_t pid, std::string name)
    : link_type_(link_type),
      pid_(pid),
      name_(std::move(name)),
      inference_(std::make_unique<DirectionInference>()) {}

FrameRecordParser::~FrameRecordParser() = default;

bool FrameRecordParser::Parse(Bytes record, Record& out) {
  auto packet = Packet::Decode(link_type_, record);
  if (!packet) return false;
  out.pid = pid_;
  out.process_name = name_;
  out.direction = CookedDirection(packet->Link());
  if (out.direction == Direction::kUnknown) out.direction = inference_->Infer(*packet);
  out.packet = *packet;
  return true;
}

}  // namespace vantrel::collector
