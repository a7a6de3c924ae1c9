#include "cli/capture_sink.h"

#include <limits.h>
#include <unistd.h>

#include "names/registrable.h"

namespace vantrel::cli {

std::string localHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

void captureSink::note(Error e) {
  if (!err_) err_ = std::move(e);
}

void captureSink::OnDNS(const model::DNSAnswer& answer) {
  auto endpoint = in_.UpsertEndpoint(answer.IP);
  if (!endpoint) return note(std::move(endpoint).error());
  auto domain = in_.UpsertDomain(answer.Host, names::Registrable(answer.Host));
  if (!domain) return note(std::move(domain).error());
  if (Status s = in_.UpsertDomainResolution(*domain, *endpoint, "dns_sniff"); !s) {
    note(std::move(s).error());
  }
  ++dnsAnswers_;
}

void captureSink::OnFlow(const model::Flow& flow) {
  const identity::Resolved r = res_.Resolve(flow.PID, flow.ProcessName, flow.ExePath);
  auto app = in_.UpsertApplication(r.App);
  if (!app) return note(std::move(app).error());
  auto process = in_.UpsertProcess(*app, r.ProcessName, r.ProcessExe, r.App.SignatureID);
  if (!process) return note(std::move(process).error());
  auto endpoint = in_.UpsertEndpoint(flow.RemoteIP);
  if (!endpoint) return note(std::move(endpoint).error());

  std::int64_t domain_id = 0;
  if (!flow.Domain.empty()) {
    auto domain = in_.UpsertDomain(flow.Domain, names::Registrable(flow.Domain));
    if (!domain) return note(std::move(domain).error());
    domain_id = *domain;
    // A name the flow itself carried is direct evidence; anything else came from DNS.
    const bool direct = flow.Attribution == model::kAttrDirectSNI ||
                        flow.Attribution == model::kAttrDirectHTTPHost;
    if (Status s = in_.UpsertDomainResolution(domain_id, *endpoint, direct ? "sni" : "dns_sniff");
        !s) {
      note(std::move(s).error());
    }
  }

  store::FlowRow row;
  row.ProcessID = *process;
  row.EndpointID = *endpoint;
  row.DomainID = domain_id;
  row.Attribution = flow.Attribution;
  row.RemotePort = flow.RemotePort;
  row.Proto = flow.Proto;
  row.L7 = flow.L7;
  row.Direction = flow.Direction;
  row.BytesOut = flow.BytesOut;
  row.BytesIn = flow.BytesIn;
  row.CollectorHost = host_;
  if (Status s = in_.InsertFlow(row); !s) note(std::move(s).error());
  ++flows_;
}

}  // namespace vantrel::cli
