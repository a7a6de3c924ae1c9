#include "cli/collect.h"

#include <limits.h>
#include <unistd.h>

#include "collector/snapshot.h"
#include "store/ingest.h"
#include "store/record.h"
#include "store/rollup.h"

namespace vantrel::cli {
namespace {

// The machine's name; empty when it cannot be read.
std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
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
  store::Ingest ingest = TRY(store::Ingest::Begin(store));
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const identity::Resolved& r = resolved[i];
    const store::Owner owner{
        .app = r.App, .process_name = r.ProcessName, .process_exe = r.ProcessExe};
    if (Status s = store::RecordConnection(ingest, connections[i], owner, host); !s) {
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
  TRY(store::Rollup(store));
  return static_cast<int>(connections.size());
}

}  // namespace vantrel::cli
