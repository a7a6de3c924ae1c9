#include "collector/evidence.h"

#include <optional>
#include <utility>

#include "names/quic.h"
#include "names/sni.h"
#include "names/tls_quic_constants.h"

namespace vantrel::collector {

Evidence ResolveEch(Evidence evidence, const model::IPAddress& address, std::int32_t pid,
                    model::TimePoint ts, const DnsCache& cache) {
  if (!evidence.ech_offer || evidence.rank != model::Attribution::kDirectSni ||
      !cache.KnowsEchOffer(evidence.domain, *evidence.ech_offer, ts)) {
    return evidence;
  }
  evidence.ech = true;
  if (auto host = cache.Lookup(address, pid, ts)) {
    evidence.domain = std::move(*host);
    evidence.rank = model::Attribution::kDnsCorrelated;
  }
  return evidence;
}

Evidence DomainFor(const TransportLayer& transport, const model::IPAddress& address,
                   std::int32_t pid, model::TimePoint ts, const DnsCache& cache,
                   model::Attribution have_rank, bool server_names) {
  if (have_rank >= model::Attribution::kDirectSni) return {};
  if (server_names && !transport.payload.empty()) {
    std::optional<std::string> name;
    if (transport.kind == Transport::kTCP) {
      name = names::SNIFromTLSClientHello(transport.payload);
    } else if (transport.destination_port == names::kQUICPort) {
      name = names::SNIFromQUICInitial(transport.payload);
    }
    if (name) return {std::move(*name), model::Attribution::kDirectSni};
  }
  if (have_rank >= model::Attribution::kDnsCorrelated) return {};
  if (auto host = cache.Lookup(address, pid, ts))
    return {std::move(*host), model::Attribution::kDnsCorrelated};
  return {};
}

}  // namespace vantrel::collector
