// Observations to rows: the one place that decides what a connection-table entry, a captured
// flow or a DNS answer becomes in the database. Every function writes into a batch it borrows
// and never begins, commits or rolls back.
#ifndef VANTREL_STORE_RECORD_H_
#define VANTREL_STORE_RECORD_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "model/app.h"
#include "model/model.h"
#include "store/ingest.h"

namespace vantrel::store {

// The process an observation belongs to, as identity resolution found it. Borrowed for one
// call.
struct Owner {
  const model::App& app;
  std::string_view process_name;
  std::string_view process_exe;  // may be empty
};

// The time the rows of a captured observation carry.
enum class SeenTime : std::uint8_t {
  // The batch's timestamp: a live capture, written moments after its packets.
  kBatch,
  // The observation's own time (a flow's latest packet, an answer's packet): a recording,
  // whenever it was made.
  kObserved,
};

// What became of one captured observation.
struct Recorded {
  // The rows that place the observation (its application, process, address and name) were
  // written; only the rows that add to it (the name's resolution evidence, the flow row) may
  // have failed since.
  bool placed = false;
  // The first failed write, if any. A failure of a placing row ends the observation; the
  // other rows are still attempted after a failure of the resolution evidence.
  std::optional<Error> error;
};

// Records that the answer's name resolved to its address (resolution source "dns_sniff"), the
// name with its registrable domain.
Recorded RecordDNSAnswer(Ingest& ingest, const model::DNSAnswer& answer,
                         SeenTime seen_time = SeenTime::kBatch);

// Records the flow's application, process, address, name (with its registrable domain and
// resolution evidence: "sni" for a name the flow carried itself, else "dns_sniff") and the
// flow row. `host` goes into the flow row (none when empty).
Recorded RecordFlow(Ingest& ingest, const model::Flow& flow, const Owner& owner,
                    std::string_view host, SeenTime seen_time = SeenTime::kBatch);

// Records one connection-table entry: its application, process and address, and a flow row
// named after the address's latest resolution evidence (dns_correlated) when there is any.
// Stops at the first failed write and returns it.
Status RecordConnection(Ingest& ingest, const model::Connection& connection, const Owner& owner,
                        std::string_view host);

}  // namespace vantrel::store

#endif  // VANTREL_STORE_RECORD_H_
