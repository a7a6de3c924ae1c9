#include "store/record.h"

#include <string>

#include "names/registrable.h"
#include "store/store.h"

namespace vantrel::store {
namespace {

Result<std::int64_t> UpsertProcessOf(Ingest& ingest, const Owner& owner,
                                     std::string_view seen = {}) {
  const std::int64_t app_id = TRY(ingest.UpsertApplication(owner.app, seen));
  return ingest.UpsertProcess(app_id, owner.process_name, owner.process_exe, owner.app.signature_id,
                              seen, owner.app.unit);
}

Result<std::int64_t> UpsertDomain(Ingest& ingest, std::string_view name, std::string_view seen) {
  return ingest.UpsertDomain(name, names::Registrable(name), seen);
}

// The timestamp text the rows of an observation at `at` carry; empty for the batch's own.
std::string SeenText(SeenTime seen_time, model::TimePoint at) {
  // Returned as an owned string: callers keep it in a local, since the upserts are handed views of
  // it.
  return seen_time == SeenTime::kObserved ? FormatTimestamp(at) : std::string();
}

// The timestamp text of the flow's first packet, for a row observed at `observed` (empty: the
// batch's time); empty when the flow has none, so that the row begins when it was observed. A
// first packet after the observation (a clock that stepped back) is taken as the observation.
std::string FirstAtText(const model::Flow& flow, std::string_view observed, std::string_view now) {
  if (flow.first_at == model::TimePoint()) return {};
  std::string first = FormatTimestamp(flow.first_at);
  const std::string_view last = observed.empty() ? now : observed;
  if (first > last) first = last;
  return first;
}

// A name the flow carried itself is direct evidence; anything else came from DNS.
std::string_view ResolutionSource(model::Attribution attribution) {
  // This includes reverse DNS: a flow named "printer" with kReverseDns is stored with source
  // "dns_sniff".
  const bool direct = attribution == model::Attribution::kDirectSni ||
                      attribution == model::Attribution::kDirectHttpHost;
  return direct ? "sni" : "dns_sniff";
}

}  // namespace

Recorded RecordDNSAnswer(Ingest& ingest, const model::DNSAnswer& answer, SeenTime seen_time) {
  Recorded out;
  const std::string seen = SeenText(seen_time, answer.observed_at);
  auto endpoint = ingest.UpsertEndpoint(answer.ip, seen);
  if (!endpoint) return {.placed = false, .error = std::move(endpoint).error()};
  auto domain = UpsertDomain(ingest, answer.host, seen);
  if (!domain) return {.placed = false, .error = std::move(domain).error()};
  // Set before the resolution is written, so a failure there leaves `placed` true with `error`
  // filled in.
  out.placed = true;
  if (Status s = ingest.UpsertDomainResolution(*domain, *endpoint, "dns_sniff", seen); !s) {
    out.error = std::move(s).error();
  }
  return out;
}

Recorded RecordFlow(Ingest& ingest, const model::Flow& flow, const Owner& owner,
                    std::string_view host, SeenTime seen_time) {
  Recorded out;
  const std::string seen = SeenText(seen_time, flow.observed_at);
  auto process = UpsertProcessOf(ingest, owner, seen);
  if (!process) return {.placed = false, .error = std::move(process).error()};
  auto endpoint = ingest.UpsertEndpoint(flow.remote_ip, seen);
  if (!endpoint) return {.placed = false, .error = std::move(endpoint).error()};
  std::int64_t domain_id = 0;
  if (!flow.domain.empty()) {
    auto domain = UpsertDomain(ingest, flow.domain, seen);
    if (!domain) return {.placed = false, .error = std::move(domain).error()};
    domain_id = *domain;
    // The name a DNS query asked is no name of the server it asked.
    if (flow.attribution != model::Attribution::kDnsQuery) {
      if (Status s = ingest.UpsertDomainResolution(domain_id, *endpoint,
                                                   ResolutionSource(flow.attribution), seen);
          !s) {
        out.error = std::move(s).error();
      }
    }
  }
  out.placed = true;

  const std::string first_at = FirstAtText(flow, seen, ingest.Now());
  if (Status s = ingest.InsertFlow({.process_id = *process,
                                    .endpoint_id = *endpoint,
                                    .domain_id = domain_id,
                                    .attribution = flow.attribution,
                                    .remote_port = flow.remote_port,
                                    .proto = flow.proto,
                                    .direction = flow.direction,
                                    .bytes_out = flow.bytes_out,
                                    .bytes_in = flow.bytes_in,
                                    .collector_host = host,
                                    .observed_at = seen,
                                    .ech = flow.ech,
                                    .connections = flow.connections,
                                    .first_at = first_at});
      !s && !out.error) {
    out.error = std::move(s).error();
  }
  return out;
}

Status RecordConnection(Ingest& ingest, const model::Connection& connection, const Owner& owner,
                        std::string_view host) {
  const std::int64_t process_id = TRY(UpsertProcessOf(ingest, owner));
  const std::int64_t endpoint_id = TRY(ingest.UpsertEndpoint(connection.remote_ip));
  // A DNS server's address may have names of its own (a web server's too): a connection to its
  // DNS port is not named after them.
  const std::optional<std::int64_t> domain_id =
      model::IsDnsPort(connection.remote_port) ? std::nullopt
                                               : ingest.DomainForEndpoint(endpoint_id);
  return ingest.InsertFlow({
      .process_id = process_id,
      .endpoint_id = endpoint_id,
      .domain_id = domain_id.value_or(0),
      .attribution = domain_id ? model::Attribution::kDnsCorrelated : model::Attribution::kNone,
      .remote_port = connection.remote_port,
      .proto = connection.proto,
      .collector_host = host,
  });
}

}  // namespace vantrel::store
