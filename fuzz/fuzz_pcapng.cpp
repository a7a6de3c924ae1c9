// pcapng files as the replay reads them: blocks in either byte order, interfaces of any link
// type, snapshot length and time resolution, every packet decoded by its interface's link type.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "collector/packet.h"
#include "collector/pcapng.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::collector;
  std::size_t at = 0;
  PcapngReader reader([&](std::uint8_t* into, std::size_t want) {
    const std::size_t n = std::min(want, size - at);
    if (n > 0) std::memcpy(into, data + at, n);
    at += n;
    return n;
  });
  PcapngPacket packet;
  // Every block takes at least twelve bytes of the input, so the loop ends.
  while (reader.Next(packet) == PcapngReader::Status::kPacket) {
    if (packet.interface >= reader.Interfaces().size()) std::abort();
    if (packet.data.size() > packet.wire_length || packet.data.size() > kMaxPcapngBlock) {
      std::abort();
    }
    const std::uint32_t link_type = reader.Interfaces()[packet.interface].link_type;
    if (const auto p = Packet::Decode(link_type, packet.data)) {
      if (const auto t = p->DecodeTransport()) {
        if (p->PayloadOnWire(packet.data, packet.wire_length, *t) > packet.wire_length) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
