// Which name a packet gives for its remote end, and with what rank: the evidence a flow's
// domain rests on.
#ifndef VANTREL_COLLECTOR_EVIDENCE_H_
#define VANTREL_COLLECTOR_EVIDENCE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "collector/dns_cache.h"
#include "collector/packet.h"
#include "model/ip.h"
#include "model/model.h"
#include "names/ech.h"

namespace vantrel::collector {

inline constexpr std::uint16_t kDNSPort = 53;

struct Evidence {
  Evidence() = default;
  Evidence(std::string name, model::Attribution name_rank)
      : domain(std::move(name)), rank(name_rank) {}

  std::string domain;  // canonical; empty with kNone
  // kDirectSni for a server name, kDirectHttpHost for a Host, kDnsCorrelated or kDnsOtherApp
  // for a DNS answer (DnsCache::Lookup), kDnsQuery for the question of a DNS query.
  model::Attribution rank = model::Attribution::kNone;
  // The outer ECH extension of the ClientHello that gave the server name, if it had one.
  std::optional<names::EchOffer> ech_offer;
  bool ech = false;  // the name stands for one the ClientHello hid with ECH (ResolveEch)
};

// The evidence of a ClientHello with an ECH offer: when its server name is a public name whose
// published configuration the offer names, the connection used ECH and its real name is
// hidden, so the name DNS answered for the address (DnsCache::Lookup for `asker`) stands in
// with the cache's attribution, marked `ech`; without such an answer the public name stays,
// marked too. Any other evidence (GREASE ECH among it) comes back as it is.
Evidence ResolveEch(Evidence evidence, const model::IPAddress& address,
                    const LocalProcess& asker, model::TimePoint ts, const DnsCache& cache);

// The domain of a packet sent to `address`: the server name of a TLS ClientHello (TCP, any
// port) or of a QUIC Initial (UDP port 443) in the payload, kDirectSni; else the cached answer
// for the address as `asker` would be told it (kDnsCorrelated or kDnsOtherApp); else nothing.
// Evidence that could not beat `have_rank` is not looked for (a flow keeps the first name of
// the best rank it saw), and `server_names` false skips the payload (packets that arrive carry
// no server name of the peer).
Evidence DomainFor(const TransportLayer& transport, const model::IPAddress& address,
                   const LocalProcess& asker, model::TimePoint ts, const DnsCache& cache,
                   model::Attribution have_rank = model::Attribution::kNone,
                   bool server_names = true);

// The name a packet sent to a DNS server asks for: the first question of the DNS query it
// carries, kDnsQuery; over TCP only a segment that holds one whole length-prefixed query (as
// a client's first segment does). Nothing for a packet to any other port, a response, a
// message that does not parse, or a question for the root.
Evidence QueryOf(const TransportLayer& transport);

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_EVIDENCE_H_
