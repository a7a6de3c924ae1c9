#include "cli/collect.h"

#include <limits.h>
#include <unistd.h>

#include "collector/snapshot.h"
#include "store/ingest.h"

namespace vantrel::cli {
namespace {

// The machine's name; empty when it cannot be read.
std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

Status writeConnection(store::Ingest& ingest, const model::Connection& c,
                       const identity::Resolved& r, std::string_view host) {
  const std::int64_t app_id = TRY(ingest.UpsertApplication(r.App));
  const std::int64_t process_id =
      TRY(ingest.UpsertProcess(app_id, r.ProcessName, r.ProcessExe, r.App.SignatureID));
  const std::int64_t endpoint_id = TRY(ingest.UpsertEndpoint(c.RemoteIP));
  const std::optional<std::int64_t> domain_id = ingest.DomainForEndpoint(endpoint_id);

  store::FlowRow flow;
  flow.ProcessID = process_id;
  flow.EndpointID = endpoint_id;
  flow.DomainID = domain_id.value_or(0);
  flow.Attribution = domain_id ? model::kAttrDNSCorrelated : model::kAttrNone;
  flow.RemotePort = c.RemotePort;
  flow.Proto = c.Proto;
  flow.L7 = model::GuessL7(c.RemotePort, c.Proto);
  flow.CollectorHost = host;
  return ingest.InsertFlow(flow);
}

}  // namespace

Status writeSnapshot(store::Store& store, identity::Resolver& resolver,
                     const std::vector<model::Connection>& connections, std::string_view host) {
  // Identity lookups may run external programs for seconds (on macOS); they finish before the
  // batch takes the database's write lock, so other writers never wait on them.
  std::vector<identity::Resolved> resolved;
  resolved.reserve(connections.size());
  for (const model::Connection& c : connections) {
    resolved.push_back(resolver.Resolve(c.PID, c.ProcessName, c.ExePath));
  }
  store::Ingest ingest = TRY(store.BeginIngest());
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (Status s = writeConnection(ingest, connections[i], resolved[i], host); !s) {
      // The rollback's own failure adds nothing: the write's error is the one to report, and
      // the batch is abandoned either way.
      (void)ingest.Rollback();
      return s;
    }
  }
  return ingest.Commit();
}

Result<int> collectSnapshot(store::Store& store) {
  const std::vector<model::Connection> connections = TRY(collector::Snapshotter().Snapshot());
  const std::string host = hostName();
  identity::Resolver resolver = identity::NewResolver();
  TRY(writeSnapshot(store, resolver, connections, host));
  TRY(store.Rollup());
  return static_cast<int>(connections.size());
}

}  // namespace vantrel::cli
