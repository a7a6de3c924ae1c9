// Capture records as the packet loop meets them: a PKTAP header, the inner frame, the IP and
// transport layers and a DNS message in a UDP payload; and plain frames of every link type the
// decoder knows, the type chosen by the first input byte.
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

constexpr std::uint32_t kLinkTypes[] = {kLinkNull,       kLinkEthernet, kLinkRaw,  kLinkRawOpenBSD,
                                        kLinkRawFile,    kLinkLoop,     kLinkLinuxSLL, kLinkIPv4,
                                        kLinkIPv6,       kLinkLinuxSLL2};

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
    if (const auto p = Packet::Decode(link_type, frame)) Walk(*p, frame);
  }
  return 0;
}
