// First flights over several packets: the input is a script of packets sent by up to eight
// clients, each op a TCP SYN, segment or FIN at a sequence offset, or a client Initial sealed
// around frames of the fuzzer's choosing (so decryption succeeds and the CRYPTO frame walk, the
// reassembly and the ClientHello parser see the data). The caps are small so that floods,
// evictions and expiry are reached. The TCP ops also go, as a DNS server's segments, to the
// DNS-over-TCP reassembly, whose messages are parsed. Also the HTTP Host scanner and the
// first-flight reader over the whole input.
//
// Op layout: u8 (bits 0-1 kind: 0 segment, 1 SYN, 2 FIN, 3 Initial; bits 2-4 client),
// u16 sequence offset (Initial: packet number), u16 length, data (cut to what is left).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "collector/dns_message.h"
#include "collector/dns_tcp.h"
#include "collector/http_host.h"
#include "collector/quic_reassembly.h"
#include "collector/tcp_reassembly.h"
#include "names/names_testing.h"

namespace {

using namespace vantrel;
using namespace vantrel::collector;

constexpr ReassemblyLimits kLimits{std::chrono::seconds(5), 4, 8 * 1024};
const model::IPAddress kClient = *model::ParseIP("192.0.2.10");
const model::IPAddress kServer = *model::ParseIP("192.0.2.1");

// A name comes with its attribution: a server name, or a Host (TCP only); kNone has no name.
void Check(const Evidence& e, bool host_allowed) {
  const bool known = e.rank == model::Attribution::kDirectSni ||
                     (host_allowed && e.rank == model::Attribution::kDirectHttpHost);
  if (e.rank != model::Attribution::kNone && (!known || e.domain.empty())) std::abort();
  if (e.rank == model::Attribution::kNone && !e.domain.empty()) std::abort();
  // An ECH offer is read only from a ClientHello that gave a server name.
  if (e.ech_offer && e.rank != model::Attribution::kDirectSni) std::abort();
}

template <class Table>
void CheckCaps(const Table& t) {
  if (t.Pending() > kLimits.max_connections) std::abort();
  if (t.BufferedBytes() > std::max(kLimits.max_bytes, kMaxFirstFlight)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);
  const HTTPHost host = HostFromHTTPRequest(input);
  if ((host.status == HostScan::kFound) == host.host.empty()) std::abort();
  const FirstFlight flight = ReadFirstFlight(input);
  Check(flight.evidence, true);

  TcpReassembly tcp(kLimits);
  QuicReassembly quic(kLimits);
  DnsTcpReassembly dns(kLimits);
  const auto message = [](Bytes m) {
    if (m.size() > kMaxDnsTcpMessage) std::abort();
    (void)ParseDNSMessage(m);
  };
  ByteReader r(input);
  model::TimePoint now{};
  int ops = 0;
  while (!r.AtEnd() && ops++ < 64) {
    const std::uint8_t op = *r.U8();
    const std::uint16_t offset = r.U16().value_or(0);
    const std::uint16_t length = r.U16().value_or(0);
    const Bytes payload = r.TakeUpTo(length);
    now += std::chrono::milliseconds(150);

    TransportLayer t;
    t.source_port = static_cast<std::uint16_t>(40000 + ((op >> 2) & 7));
    t.destination_port = 443;
    switch (op & 3) {
      case 0:
      case 1:
      case 2:
        t.kind = Transport::kTCP;
        t.sequence = 0xfffff000u + offset;  // wraps inside the first flight
        t.flags = (op & 3) == 1 ? 0x02 : (op & 3) == 2 ? 0x11 : 0x18;
        t.payload = (op & 3) == 1 ? Bytes{} : payload;
        Check(tcp.Observe(kClient, kServer, t, now), true);
        CheckCaps(tcp);
        t.destination_port = t.source_port;
        t.source_port = 53;
        if ((op & 3) == 1) t.flags = 0x12;  // the server's SYN-ACK
        dns.Observe(kServer, kClient, t, now, message);
        if (dns.Pending() > kLimits.max_connections) std::abort();
        if (dns.BufferedBytes() > std::max(kLimits.max_bytes, kMaxDnsTcpMessage)) std::abort();
        break;
      case 3: {
        names::testing::InitialSpec spec;
        spec.packet_number = offset;
        const auto sealed = names::testing::SealInitial(spec, payload);
        t.kind = Transport::kUDP;
        t.payload = sealed;
        Check(quic.Observe(kClient, kServer, t, now), false);
        CheckCaps(quic);
        break;
      }
    }
    if (ops % 16 == 0) {
      tcp.Expire(now);
      quic.Expire(now);
      dns.Expire(now);
    }
  }
  return 0;
}
