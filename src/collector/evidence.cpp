/*
 * Works out which host name a packet points to and how strongly, as a domain with an attribution
 * rank. A name read from a TLS or QUIC handshake comes first, and the DNS cache is asked when
 * there is none; a DNS query gives its own question. Empty evidence means the packet adds no name.
 */
#include "collector/evidence.h"

#include <optional>
#include <utility>

#include "collector/dns_message.h"
#include "names/quic.h"
#include "names/sni.h"
#include "names/tls_quic_constants.h"

namespace vantrel::collector {

Evidence ResolveEch(Evidence evidence, const model::IPAddress& address,
                    const LocalProcess& asker, model::TimePoint ts, const DnsCache& cache) {
  if (!evidence.ech_offer || evidence.rank != model::Attribution::kDirectSni ||
      !cache.KnowsEchOffer(evidence.domain, *evidence.ech_offer, ts)) {
    return evidence;
  }
  // The name seen was the ECH configuration's public one, so the cached name for the address
  // replaces it and brings its own rank. On a cache miss the public name stays, with ech still
  // set.
  evidence.ech = true;
  if (auto cached = cache.Lookup(address, asker, ts)) {
    evidence.domain = std::move(cached->host);
    evidence.rank = cached->attribution;
  }
  return evidence;
}

Evidence DomainFor(const TransportLayer& transport, const model::IPAddress& address,
                   const LocalProcess& asker, model::TimePoint ts, const DnsCache& cache,
                   model::Attribution have_rank, bool server_names) {
  // Ranks are compared by the order of their values; a flow already named this well skips the
  // parsing.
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
  if (auto cached = cache.Lookup(address, asker, ts)) {
    return {std::move(cached->host), cached->attribution};
  }
  return {};
}

Evidence QueryOf(const TransportLayer& transport) {
  if (transport.destination_port != kDNSPort) return {};
  Bytes message = transport.payload;
  if (transport.kind == Transport::kTCP) {
    // A length of two bytes, then exactly that many.
    if (message.size() < 2) return {};
    const std::size_t length = (std::size_t{message[0]} << 8) | message[1];
    // Length bytes 00 1d give 29, so the payload must be 31 bytes; a query split over segments, or
    // two in one, gives nothing.
    if (message.size() - 2 != length) return {};
    message = message.subspan(2);
  }
  const auto parsed = ParseDNSMessage(message);
  if (!parsed || parsed->IsResponse() || parsed->questions.empty()) return {};
  std::string name = model::NormalizeFQDN(parsed->questions.front());
  if (name.empty()) return {};
  return {std::move(name), model::Attribution::kDnsQuery};
}

}  // namespace vantrel::collector
