// One write batch: a transaction on the store's connection, the batch's timestamp, and caches
// of the row ids already written in it, so that an application, process, address or name that
// occurs many times in a batch costs one statement.
#ifndef VANTREL_STORE_INGEST_H_
#define VANTREL_STORE_INGEST_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "base/error.h"
#include "model/app.h"
#include "model/model.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace vantrel::store {

struct RunRecord;  // store/run.h
struct CaptureLoss;  // store/capture_loss.h

// The values of one raw flow row. Empty texts and a zero domain_id are stored as the column's
// "none": domain_id 0 and collector_host become NULL, observed_at the batch's timestamp. The
// application protocol is not stored: readers name it from the port and transport. The attribution
// is stored twice: its rank, which the rollup reads, and its label, for readers of the file. Bytes
// are stored as given, 0 included. The connection count is stored as given; an empty first_at
// is stored as NULL (the connection began at observed_at).
struct FlowRow {
  std::int64_t process_id = 0;
  std::int64_t endpoint_id = 0;
  std::int64_t domain_id = 0;
  model::Attribution attribution = model::Attribution::kNone;
  std::uint16_t remote_port = 0;
  model::Transport proto = model::Transport::kTCP;
  model::FlowDirection direction = model::FlowDirection::kOutbound;
  std::int64_t bytes_out = 0;
  std::int64_t bytes_in = 0;
  std::string_view collector_host{};
  std::string_view observed_at{};  // timestamp text (FormatTimestamp)
  bool ech = false;                // stored as 1 or 0
  std::int64_t connections = 1;    // 1: a connection, or its first part; 0: a later part
  std::string_view first_at{};     // timestamp text of the first packet; empty: observed_at
};

// An open write batch. Holds the store's one connection (its lock) and an open BEGIN IMMEDIATE
// transaction from Begin until Commit, Rollback or destruction; destruction without a
// successful Commit rolls the batch back. No other statement of the same Store runs meanwhile,
// so Rollup, ReadApps and the like must not be called on that Store while an Ingest is
// open. Not thread-safe: one task uses it at a time. After a statement failure the batch stays
// open and usable; only the failed statement is undone.
//
// Times: every write takes the time it was seen at, `seen` (timestamp text, FormatTimestamp),
// or the batch's timestamp (Now()) when `seen` is empty. A new row starts with it as its first
// and last seen; an existing row only widens its span to it (first_seen the earliest, last_seen
// the latest time ever given), so observations may come in any order, and a recording of long
// ago moves no row's last_seen back.
class Ingest {
 public:
  // Waits for the store's connection, begins the transaction and prepares the statements.
  // A failure is the database error unchanged.
  static Result<Ingest> Begin(Store& store);

  Ingest(Ingest&&) noexcept = default;
  Ingest& operator=(Ingest&&) = delete;
  Ingest(const Ingest&) = delete;
  Ingest& operator=(const Ingest&) = delete;
  ~Ingest() = default;

  // End the batch and release the store's connection, so that e.g. Rollup may follow while
  // this object still exists. Either one may be called once; afterwards only destruction is
  // allowed. Commit first writes the spans widened in the cache. A failed Commit leaves
  // nothing written.
  Status Commit();
  Status Rollback();

  // The batch's timestamp text, taken when it began.
  const std::string& Now() const { return now_; }

  // The upserts below cache the ids they return: a row met again in the same batch costs no
  // statement. When `seen` lies outside the span the batch has already given the row, the span
  // is widened in the cache, and Commit writes it once.

  // The app_id of the application keyed by IdentityKey(app), inserted when new with its
  // package and container (an existing row keeps its first values; only its seen span widens). Errors: "upsert application <%q name>:
  // ...".
  Result<std::int64_t> UpsertApplication(const model::App& app, std::string_view seen = {});

  // The process_id of (app_id, name, exe path, unit); an empty path or unit matches an
  // earlier empty one, so the same program run by two units is two processes of its
  // application. Errors: "upsert process <%q name>: ...".
  Result<std::int64_t> UpsertProcess(std::int64_t app_id, std::string_view name,
                                     std::string_view exe_path, std::string_view signature_id,
                                     std::string_view seen = {}, std::string_view unit = {});

  // The endpoint_id of the address, stored as its canonical text. With the store's owner
  // databases (Store::SetOwners), a new address is stored with who runs it, and so is one
  // stored before while none was open; asn 0 and NULL texts when no database knows it.
  // Without them the owner columns stay NULL. Errors: "upsert endpoint <%q ip>: ...".
  Result<std::int64_t> UpsertEndpoint(const model::IPAddress& ip, std::string_view seen = {});

  // The domain_id of the name (normalised first); an existing name keeps its first registrable
  // domain. Errors: "upsert domain <%q fqdn>: ...".
  Result<std::int64_t> UpsertDomain(std::string_view name, std::string_view registrable,
                                    std::string_view seen = {});

  // Records one more piece of evidence that the name maps to the address: every call counts,
  // and widens the evidence's span to `seen`. The evidence is summed in the batch and written
  // once per (name, address, source), in that order, by Commit (or DomainForEndpoint, which
  // reads it), so a failed write, e.g. of an id that names no row, fails Commit. Never fails
  // itself; the Status is kept for its callers.
  Status UpsertDomainResolution(std::int64_t domain_id, std::int64_t endpoint_id,
                                std::string_view source, std::string_view seen = {});

  // The domain of the address's latest resolution evidence, of any source, this batch's
  // included; nullopt when there is none or the lookup fails (it only enriches).
  std::optional<std::int64_t> DomainForEndpoint(std::int64_t endpoint_id);

  // Appends one raw flow row. Errors are the database error unchanged.
  Status InsertFlow(const FlowRow& flow);

  // Records a `vantrel run` (store/run.h): its row, the run id on every flow row this batch has
  // inserted, and the run's destinations summed from them. Returns the run id. Errors are the
  // database error unchanged.
  Result<std::int64_t> InsertRun(const RunRecord& run);

  // Records a span of capture with losses (store/capture_loss.h). Errors: "record capture
  // losses: <the database error>".
  Status InsertCaptureLoss(const CaptureLoss& loss);

 private:
  struct ProcessKey {
    std::int64_t app_id;
    std::string name;
    std::string exe_path;
    std::string unit;
    bool operator==(const ProcessKey&) const = default;
  };
  struct ProcessKeyHash {
    std::size_t operator()(const ProcessKey& k) const;
  };
  // A row the batch has written: its id and the earliest and latest time the batch gave it.
  struct CachedRow {
    std::int64_t id = 0;
    std::string first_seen;
    std::string last_seen;

    // True when the span is wider than the row's stored one (Commit writes it).
    bool widened = false;

    bool Covers(std::string_view seen) const { return first_seen <= seen && seen <= last_seen; }
    void Widen(std::string_view seen);
  };

  // The evidence of one (name, address, source), in the order of ux_resolution's key, and
  // what the batch has summed of it.
  using ResolutionKey = std::tuple<std::int64_t, std::int64_t, std::string>;
  struct Evidence {
    std::string first_seen;
    std::string last_seen;
    std::int64_t count = 0;
  };

  Ingest(Conn conn, Transaction tx, std::string now) noexcept
      : conn_(std::move(conn)), tx_(std::move(tx)), now_(std::move(now)) {}
  Status Prepare();
  // Writes the spans the caches widened after their rows were written.
  Status WriteWidenedSpans();
  // Writes the evidence summed since the last write, and forgets it.
  Status WriteResolutions();
  // Finalizes the statements and forgets the caches before the transaction ends.
  void DropStatements();
  // `seen`, or the batch's timestamp when it is empty.
  std::string_view SeenOrNow(std::string_view seen) const { return seen.empty() ? now_ : seen; }

  // Declared first so it is released last, after the statements and the transaction. Empty
  // once the batch has ended, so the store is free for the caller's next statement.
  std::optional<Conn> conn_;
  Transaction tx_;
  std::string now_;
  // The store's owner databases (Store::Owners), or null.
  const names::AddressOwners* owners_ = nullptr;

  Statement find_app_;
  Statement insert_app_;
  Statement find_process_;
  Statement insert_process_;
  Statement find_endpoint_;
  Statement insert_endpoint_;
  Statement set_endpoint_owner_;  // prepared only with owner databases
  Statement find_domain_;
  Statement insert_domain_;
  Statement upsert_resolution_;
  Statement domain_for_endpoint_;
  Statement insert_flow_;

  std::unordered_map<std::string, CachedRow> apps_;
  std::unordered_map<ProcessKey, CachedRow, ProcessKeyHash> processes_;
  std::unordered_map<model::IPAddress, CachedRow> endpoints_;
  std::unordered_map<std::string, CachedRow> domains_;
  std::map<ResolutionKey, Evidence> resolutions_;
  // The ids of the first and last flow rows this batch inserted (0: none). The batch holds the
  // write lock, so every id between them is its own.
  std::int64_t first_flow_id_ = 0;
  std::int64_t last_flow_id_ = 0;
};

// The stored process identifier: empty when both texts are empty, else the SHA-1 of
// "<exe_path>|<signature_id>" as 40 lower-case hex digits.
std::string ProcessUuid(std::string_view exe_path, std::string_view signature_id);

}  // namespace vantrel::store

#endif  // VANTREL_STORE_INGEST_H_
