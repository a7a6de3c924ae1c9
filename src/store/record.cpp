#include "store/record.h"

#include "names/registrable.h"

namespace vantrel::store {
namespace {

Result<std::int64_t> upsertProcessOf(Ingest& ingest, const Owner& owner) {
  const std::int64_t app_id = TRY(ingest.UpsertApplication(owner.app));
  return ingest.UpsertProcess(app_id, owner.process_name, owner.process_exe, owner.app.SignatureID);
}

Result<std::int64_t> upsertDomain(Ingest& ingest, std::string_view name) {
  return ingest.UpsertDomain(name, names::Registrable(name));
}

// A name the flow carried itself is direct evidence; anything else came from DNS.
std::string_view resolutionSource(model::Attribution attribution) {
  const bool direct = attribution == model::Attribution::kDirectSni ||
                      attribution == model::Attribution::kDirectHttpHost;
  return direct ? "sni" : "dns_sniff";
}

}  // namespace

Recorded RecordDNSAnswer(Ingest& ingest, const model::DNSAnswer& answer) {
  Recorded out;
  auto endpoint = ingest.UpsertEndpoint(answer.IP);
  if (!endpoint) return {.placed = false, .error = std::move(endpoint).error()};
  auto domain = upsertDomain(ingest, answer.Host);
  if (!domain) return {.placed = false, .error = std::move(domain).error()};
  out.placed = true;
  if (Status s = ingest.UpsertDomainResolution(*domain, *endpoint, "dns_sniff"); !s) {
    out.error = std::move(s).error();
  }
  return out;
}

Recorded RecordFlow(Ingest& ingest, const model::Flow& flow, const Owner& owner,
                    std::string_view host) {
  Recorded out;
  auto process = upsertProcessOf(ingest, owner);
  if (!process) return {.placed = false, .error = std::move(process).error()};
  auto endpoint = ingest.UpsertEndpoint(flow.RemoteIP);
  if (!endpoint) return {.placed = false, .error = std::move(endpoint).error()};
  std::int64_t domain_id = 0;
  if (!flow.Domain.empty()) {
    auto domain = upsertDomain(ingest, flow.Domain);
    if (!domain) return {.placed = false, .error = std::move(domain).error()};
    domain_id = *domain;
    if (Status s =
            ingest.UpsertDomainResolution(domain_id, *endpoint, resolutionSource(flow.Attribution));
        !s) {
      out.error = std::move(s).error();
    }
  }
  out.placed = true;

  const std::string_view l7 = model::GuessL7(flow.RemotePort, flow.Proto);
  if (Status s = ingest.InsertFlow({.ProcessID = *process,
                                    .EndpointID = *endpoint,
                                    .DomainID = domain_id,
                                    .Attribution = flow.Attribution,
                                    .RemotePort = flow.RemotePort,
                                    .Proto = flow.Proto,
                                    .L7 = l7,
                                    .Direction = flow.Direction,
                                    .BytesOut = flow.BytesOut,
                                    .BytesIn = flow.BytesIn,
                                    .CollectorHost = host});
      !s && !out.error) {
    out.error = std::move(s).error();
  }
  return out;
}

Status RecordConnection(Ingest& ingest, const model::Connection& connection, const Owner& owner,
                        std::string_view host) {
  const std::int64_t process_id = TRY(upsertProcessOf(ingest, owner));
  const std::int64_t endpoint_id = TRY(ingest.UpsertEndpoint(connection.RemoteIP));
  const std::optional<std::int64_t> domain_id = ingest.DomainForEndpoint(endpoint_id);
  return ingest.InsertFlow({
      .ProcessID = process_id,
      .EndpointID = endpoint_id,
      .DomainID = domain_id.value_or(0),
      .Attribution = domain_id ? model::Attribution::kDnsCorrelated : model::Attribution::kNone,
      .RemotePort = connection.RemotePort,
      .Proto = connection.Proto,
      .L7 = model::GuessL7(connection.RemotePort, connection.Proto),
      .CollectorHost = host,
  });
}

}  // namespace vantrel::store
