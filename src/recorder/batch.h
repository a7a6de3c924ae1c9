// Writing observations into one open write batch: captured DNS answers and flows (whose
// processes were resolved when they arrived), and connection-table snapshots.
#ifndef VANTREL_RECORDER_BATCH_H_
#define VANTREL_RECORDER_BATCH_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "identity/resolver.h"
#include "model/model.h"
#include "store/ingest.h"
#include "store/record.h"
#include "store/store.h"

namespace vantrel::recorder {

// The machine's host name; empty when the system refuses it.
std::string LocalHostName();

// Writes every captured observation it is given into `in`, a batch it borrows and never
// begins, commits or rolls back. A failed write is kept (the first one only) and the rest of
// that observation's rows are skipped; the next observation is written as usual. Not
// thread-safe: one task feeds it, and it lives no longer than its batch.
class BatchWriter {
 public:
  // `host` goes into every flow row (none when empty). `seen_time` says which time the rows
  // carry: the batch's for a live capture, the packets' own for a recording.
  BatchWriter(store::Ingest& in, std::string host,
              store::SeenTime seen_time = store::SeenTime::kBatch)
      : in_(in), host_(std::move(host)), seen_time_(seen_time) {}

  // Records that the answer's name resolved to its address (resolution source "dns_sniff").
  // Counted unless the address or name could not be written.
  void WriteAnswer(const model::DNSAnswer& answer);
  // Writes the flow's application and process (as `owner` says), address, domain with its
  // evidence, and the flow row. Counted unless a row before the flow row could not be written.
  void WriteFlow(const model::Flow& flow, const identity::Resolved& owner);

  std::int64_t Flows() const { return flows_; }
  std::int64_t DnsAnswers() const { return dns_answers_; }
  // The first write error, if any.
  const std::optional<Error>& Err() const { return err_; }

 private:
  void Note(Error e);

  store::Ingest& in_;
  std::string host_;
  store::SeenTime seen_time_;
  std::int64_t flows_ = 0;
  std::int64_t dns_answers_ = 0;
  std::optional<Error> err_;
};

// Records `connections` in one batch of its own, in order, with `host` as the collector host
// (none when empty), and commits. Each process is resolved by `resolver` before the batch
// begins. On any failed write the batch is rolled back and the write's error returned.
Status WriteSnapshot(store::Store& store, identity::Resolver& resolver,
                     const std::vector<model::Connection>& connections, std::string_view host);

}  // namespace vantrel::recorder

#endif  // VANTREL_RECORDER_BATCH_H_
