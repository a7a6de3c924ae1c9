#include "recorder/batch.h"

#include <limits.h>
#include <unistd.h>

namespace vantrel::recorder {

std::string LocalHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

void BatchWriter::Note(Error e) {
  if (!err_) err_ = std::move(e);
}

void BatchWriter::WriteAnswer(const model::DNSAnswer& answer) {
  store::Recorded recorded = store::RecordDNSAnswer(in_, answer, seen_time_);
  if (recorded.error) Note(std::move(*recorded.error));
  if (recorded.placed) ++dns_answers_;
}

void BatchWriter::WriteFlow(const model::Flow& flow, const identity::Resolved& owner) {
  const store::Owner row_owner{
      .app = owner.app, .process_name = owner.process_name, .process_exe = owner.process_exe};
  store::Recorded recorded = store::RecordFlow(in_, flow, row_owner, host_, seen_time_);
  if (recorded.error) Note(std::move(*recorded.error));
  if (recorded.placed) ++flows_;
}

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

}  // namespace vantrel::recorder
