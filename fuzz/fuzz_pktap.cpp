// Capture records as the packet loop meets them: a PKTAP header, the inner frame, the IP and
// transport layers and a DNS message in a UDP payload; and plain frames of every link type the
// decoder knows (with their VLAN tags, PPPoE and MPLS headers), the type chosen by the first
// input byte, decoded alone and through the frame parser that infers directions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "collector/dns_message.h"
#include "collector/packet.h"
#include "collector/pktap.h"
#include "collector/record.h"

namespace {

using namespace vantrel;
using namespace vantrel::collector;

// Every view the decoder hands out must lie inside the input.
void Inside(Bytes part, Bytes whole) {
  if (part.empty()) return;
  if (part.data() < whole.data() || part.data() + part.size() > whole.data() + whole.size()) {
    std::abort();
  }
}

void Walk(const Packet& p, Bytes whole) {
  Inside(p.Source(), whole);
  Inside(p.Destination(), whole);
  if (p.Source().size() != (p.Version() == 4 ? 4u : 16u)) std::abort();
  const auto t = p.DecodeTransport();
  if (!t) return;
  Inside(t->payload, whole);
  if (t->kind == Transport::kUDP && (t->source_port == 53 || t->destination_port == 53)) {
    if (const auto m = ParseDNSMessage(t->payload)) {
      for (const auto& r : m->answers) Inside(r.Address(), whole);
    }
  }
}

constexpr std::uint32_t kLinkTypes[] = {
    kLinkNull, kLinkEthernet,  kLinkRaw,   kLinkRawOpenBSD, kLinkRawFile,
    kLinkLoop, kLinkLinuxSLL,  kLinkIPv4,  kLinkIPv6,       kLinkLinuxSLL2,
    kLinkPPP,  kLinkPPPSerial, kLinkPPPoE, kLinkCiscoHDLC,  kLinkNFLOG};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);
  if (const auto header = ParsePktap(input)) {
    if (header->header_length < kPktapMinHeader || header->header_length > size) std::abort();
    if (header->process_name.size() > kPktapCommSize) std::abort();
    Inside(header->frame, input);
  }
  PktapRecordParser parser;
  Record record;
  if (parser.Parse(input, record)) Walk(record.packet, input);

  if (size > 0) {
    const Bytes frame = input.subspan(1);
    const std::uint32_t link_type = kLinkTypes[data[0] % std::size(kLinkTypes)];
    if (const auto p = Packet::Decode(link_type, frame)) {
      Walk(*p, frame);
      const auto wire = static_cast<std::uint32_t>(frame.size());
      if (p->LengthOnWire(frame, wire) > frame.size()) std::abort();
      // The payload is what the headers leave of the packet, never more.
      if (const auto t = p->DecodeTransport();
          t && p->PayloadOnWire(frame, wire, *t) > p->LengthOnWire(frame, wire)) {
        std::abort();
      }
    }
    // The same frame twice through a parser that infers directions: the second time meets
    // what the first taught it.
    FrameRecordParser frames(link_type, 0, "fuzz");
    for (int i = 0; i < 2; ++i) {
      if (frames.Parse(frame, record)) Walk(record.packet, frame);
    }
  }
  return 0;
}
