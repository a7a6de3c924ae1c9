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
std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

Status WriteSnapshot(store::Store& store, identity::Resolver& resolver,
                     const std::vector<model::Connection>& connections, std::string_view host) {
  // Identity lookups may run external programs for seconds (on macOS); they finish before the
  // batch takes the database's write lock, so other writers never wait on them.
  std::vector<identity::Resolved> resolved;
  resolved.reserve(connections.size());
  for (const model::Connection& c : connections) {
    resolved.push_back(resolver.Resolve(c.pid, c.process_name, c.exe_path));
  }
  store::Ingest ingest = TRY(store::Ingest::Begin(store));
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const identity::Resolved& r = resolved[i];
    const store::Owner owner{
        .app = r.app, .process_name = r.process_name, .process_exe = r.process_exe};
    if (Status s = store::RecordConnection(ingest, connections[i], owner, host); !s) {
      // The rollback's own failure adds nothing: the write's error is the one to report, and
      // the batch is abandoned either way.
      (void)ingest.Rollback();
      return s;
    }
  }
  return ingest.Commit();
}

Result<int> CollectSnapshot(store::Store& store) {
  const std::vector<model::Connection> connections = TRY(collector::Snapshotter().Snapshot());
  const std::string host = HostName();
  identity::Resolver resolver = identity::NewResolver();
  TRY(WriteSnapshot(store, resolver, connections, host));
  TRY(store::Rollup(store));
  return static_cast<int>(connections.size());
}

}  // namespace vantrel::cli
