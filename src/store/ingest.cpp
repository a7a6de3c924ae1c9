#include "store/ingest.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <functional>

#include "base/strings.h"
#include "model/model.h"
#include "names/address_owner.h"

namespace vantrel::store {
namespace {

// Each entity row is looked up by its key first and inserted only when absent: the batch holds
// the write lock, so nothing can insert it in between. (An upsert that returns the id costs
// SQLite a temporary table per call, three times the lookup and the insert together.)
constexpr std::string_view kFindApplication =
    "SELECT app_id, first_seen, last_seen FROM application WHERE identity_key = ?";
constexpr std::string_view kInsertApplication =
    "INSERT INTO application (identity_key, name, bundle_id, vendor, executable_path, "
    "code_signature_id, platform, first_seen, last_seen, package, container_runtime, "
    "container_id, container_name, container_image, pod_uid) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

constexpr std::string_view kFindProcess =
    "SELECT process_id, first_seen, last_seen FROM process "
    "WHERE app_id = ? AND process_name = ? AND COALESCE(executable_path,'') = ? "
    "AND COALESCE(unit,'') = ?";
constexpr std::string_view kInsertProcess =
    "INSERT INTO process (app_id, process_name, executable_path, process_uuid, first_seen, "
    "last_seen, unit) VALUES (?,?,?,?,?,?,?)";

// An endpoint whose asn is NULL was stored while no owner database was open (a looked-up
// address that no database knows has asn 0).
constexpr std::string_view kFindEndpoint =
    "SELECT endpoint_id, first_seen, last_seen, asn IS NULL FROM endpoint WHERE ip_address = ?";
constexpr std::string_view kInsertEndpoint =
    "INSERT INTO endpoint (ip_address, ip_version, first_seen, last_seen, asn, as_org, "
    "country_code) VALUES (?,?,?,?,?,?,?)";
constexpr std::string_view kSetEndpointOwner =
    "UPDATE endpoint SET asn = ?, as_org = ?, country_code = ? WHERE endpoint_id = ?";

constexpr std::string_view kFindDomain =
    "SELECT domain_id, first_seen, last_seen FROM domain WHERE fqdn = ?";
constexpr std::string_view kInsertDomain =
    "INSERT INTO domain (fqdn, registrable_domain, first_seen, last_seen) VALUES (?,?,?,?)";

constexpr std::string_view kUpsertResolution =
    "INSERT INTO domain_resolution (domain_id, endpoint_id, source, first_seen, last_seen, "
    "observation_count) VALUES (?,?,?,?,?,?) "
    "ON CONFLICT(domain_id, endpoint_id, source) DO UPDATE SET "
    "first_seen = MIN(domain_resolution.first_seen, excluded.first_seen), "
    "last_seen = MAX(domain_resolution.last_seen, excluded.last_seen), "
    "observation_count = domain_resolution.observation_count + excluded.observation_count";

// The domain most recently seen for the endpoint wins; between equal last_seen values the choice
// is left to SQLite.
constexpr std::string_view kDomainForEndpoint =
    "SELECT domain_id FROM domain_resolution WHERE endpoint_id = ? "
    "ORDER BY last_seen DESC LIMIT 1";

constexpr std::string_view kInsertFlow =
    "INSERT INTO flow_observation (process_id, endpoint_id, domain_id, domain_attribution, "
    "remote_port, l4_protocol, l7_protocol, direction, observed_at, bytes_out, bytes_in, "
    "collector_host, attribution_rank, ech, connections, first_at) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// Reads nothing more of a found row.
struct NothingMore {
  void operator()(const Statement&) const {}
};

// The id of `key`'s row. `find` (bound; it selects id, first_seen, last_seen) looks the row up;
// only when it is absent does `bind_insert` bind `insert`, which then writes it with `seen` as
// its span. A row found keeps its values, and its span is widened to `seen` in the cache, for
// Commit to write; `read_found` may read its further columns. The key goes into the cache
// either way. Both statements are left ready for the next call on every way out.
template <class Map, class Key, class BindInsert, class ReadFound = NothingMore>
Result<std::int64_t> FindOrInsert(sqlite3* db, Statement& find, Statement& insert,
                                  BindInsert bind_insert, Map& cache, Key&& key,
                                  std::string_view seen, ReadFound read_found = {}) {
  typename Map::mapped_type row;
  const auto found = find.Step();
  if (found && *found) {
    read_found(find);
    row.id = find.ColumnInt64(0);
    row.first_seen = find.ColumnText(1);
    row.last_seen = find.ColumnText(2);
    if (!row.Covers(seen)) {
      row.Widen(seen);
      row.widened = true;
    }
  }
  find.Reset();
  if (!found) return Fail(found.error());
  if (!*found) {
    bind_insert(insert);
    TRY(insert.RunAndReset());
    row.id = sqlite3_last_insert_rowid(db);
    row.first_seen = seen;
    row.last_seen = seen;
  }
  const std::int64_t id = row.id;
  cache[std::forward<Key>(key)] = std::move(row);
  return id;
}

// Notes that the batch wrote row `id` under `key` at `seen`.
template <class Map, class Key>
void Remember(Map& cache, Key&& key, std::int64_t id, std::string_view seen) {
  // Used for a second spelling of a key that is already cached. The span is not marked as widened
  // here, since the entry under the canonical key carries what Commit has to write.
  const auto [it, added] = cache.try_emplace(std::forward<Key>(key));
  if (added) {
    it->second.id = id;
    it->second.first_seen = seen;
    it->second.last_seen = seen;
  } else {
    it->second.Widen(seen);
  }
}

// The cached row of `key` when the batch has written it: its span is widened to `seen` in the
// cache only, and written by Commit.
template <class Map, class Key>
std::optional<std::int64_t> Cached(Map& cache, const Key& key, std::string_view seen) {
  // A miss means only that this batch has not met the key yet; the row may well exist in the
  // database, which FindOrInsert then checks.
  const auto it = cache.find(key);
  if (it == cache.end()) return std::nullopt;
  if (!it->second.Covers(seen)) {
    it->second.Widen(seen);
    it->second.widened = true;
  }
  return it->second.id;
}

// Binds who runs an address to the three parameters from `first` on (asn, as_org,
// country_code): NULL for all three without an owner database, else the number (0: unknown) and
// the texts (NULL: unknown).
void BindOwner(Statement& stmt, int first, const names::AddressOwners* owners,
               const model::IPAddress& ip) {
  if (owners == nullptr || owners->empty()) {
    stmt.BindNull(first).BindNull(first + 1).BindNull(first + 2);
    return;
  }
  const names::AddressOwner owner = owners->Lookup(ip);
  stmt.Bind(first, owner.asn)
      .BindTextOrNull(first + 1, owner.as_org)
      .BindTextOrNull(first + 2, owner.country_code);
}

// Writes the spans the batch widened in its cache of one table.
template <class Map>
Status WriteSpans(sqlite3* db, const Map& cache, std::string_view table, std::string_view id) {
  // Prepared at the first widened row, so a table without any costs no statement.
  Statement update;
  for (const auto& [key, row] : cache) {
    if (!row.widened) continue;
    if (update.Get() == nullptr) {
      // Table and column names cannot be bound as parameters, so they are formatted in; the
      // callers pass literals. MIN and MAX make the result independent of the cache's iteration
      // order, and let two entries with the same id add up to one span.
      update =
          TRY(Statement::Prepare(db, fmt::format("UPDATE {0} SET first_seen = MIN(first_seen, ?1), "
                                                 "last_seen = MAX(last_seen, ?2) WHERE {1} = ?3",
                                                 table, id)));
    }
    update.Bind(1, row.first_seen).Bind(2, row.last_seen).Bind(3, row.id);
    TRY(update.RunAndReset());
  }
  return Ok();
}

}  // namespace

// The SHA-1 of "path|signature" as lower-case hex, 40 characters long. Equal inputs give equal
// text in every run. The result is empty when both parts are empty or the digest fails.
std::string ProcessUuid(std::string_view exe_path, std::string_view signature_id) {
  // Otherwise all processes with neither part would hash the lone "|" and share one value.
  if (exe_path.empty() && signature_id.empty()) return {};
  std::string input;
  input.reserve(exe_path.size() + 1 + signature_id.size());
  // The separator keeps the parts apart: "ab" with "c" gives "ab|c", while "a" with "bc" gives
  // "a|bc".
  input.append(exe_path).append("|").append(signature_id);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0xa7 becomes "a7".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::size_t Ingest::ProcessKeyHash::operator()(const ProcessKey& k) const {
  std::size_t h = std::hash<std::int64_t>{}(k.app_id);
  h = h * 31 + std::hash<std::string>{}(k.name);
  h = h * 31 + std::hash<std::string>{}(k.exe_path);
  h = h * 31 + std::hash<std::string>{}(k.unit);
  return h;
}

// Compares timestamps as text, which matches time order only while they all share one fixed-width
// format with the largest unit first. With a span of 10:00 to 12:00, 09:00 moves the start, 13:00
// the end, and 11:00 neither.
void Ingest::CachedRow::Widen(std::string_view seen) {
  if (seen < first_seen) first_seen = seen;
  if (seen > last_seen) last_seen = seen;
}

Result<Ingest> Ingest::Begin(Store& store) {
  Conn conn = store.Acquire();
  Transaction tx = TRY(Transaction::Begin(conn.Db()));
  Ingest ingest(std::move(conn), std::move(tx), store.Now());
  ingest.owners_ = store.Owners();
  TRY(ingest.Prepare());
  return ingest;
}

Status Ingest::Prepare() {
  sqlite3* db = conn_->Db();
  find_app_ = TRY(Statement::Prepare(db, kFindApplication));
  insert_app_ = TRY(Statement::Prepare(db, kInsertApplication));
  find_process_ = TRY(Statement::Prepare(db, kFindProcess));
  insert_process_ = TRY(Statement::Prepare(db, kInsertProcess));
  find_endpoint_ = TRY(Statement::Prepare(db, kFindEndpoint));
  insert_endpoint_ = TRY(Statement::Prepare(db, kInsertEndpoint));
  if (owners_ != nullptr && !owners_->empty()) {
    set_endpoint_owner_ = TRY(Statement::Prepare(db, kSetEndpointOwner));
  }
  find_domain_ = TRY(Statement::Prepare(db, kFindDomain));
  insert_domain_ = TRY(Statement::Prepare(db, kInsertDomain));
  upsert_resolution_ = TRY(Statement::Prepare(db, kUpsertResolution));
  domain_for_endpoint_ = TRY(Statement::Prepare(db, kDomainForEndpoint));
  insert_flow_ = TRY(Statement::Prepare(db, kInsertFlow));
  return Ok();
}

void Ingest::DropStatements() {
  find_app_ = Statement();
  insert_app_ = Statement();
  find_process_ = Statement();
  insert_process_ = Statement();
  find_endpoint_ = Statement();
  insert_endpoint_ = Statement();
  set_endpoint_owner_ = Statement();
  find_domain_ = Statement();
  insert_domain_ = Statement();
  upsert_resolution_ = Statement();
  domain_for_endpoint_ = Statement();
  insert_flow_ = Statement();
  apps_.clear();
  resolutions_.clear();
  processes_.clear();
  endpoints_.clear();
  domains_.clear();
}

// Covers just the four tables that have a cache; resolutions and flows are written in full when
// their calls are made.
Status Ingest::WriteWidenedSpans() {
  sqlite3* db = conn_->Db();
  TRY(WriteSpans(db, apps_, "application", "app_id"));
  TRY(WriteSpans(db, processes_, "process", "process_id"));
  TRY(WriteSpans(db, endpoints_, "endpoint", "endpoint_id"));
  return WriteSpans(db, domains_, "domain", "domain_id");
}

Status Ingest::WriteResolutions() {
  // Each entry goes once it is written, so that a write failed halfway is never counted twice.
  while (!resolutions_.empty()) {
    const auto& [key, evidence] = *resolutions_.begin();
    upsert_resolution_.Bind(1, std::get<0>(key))
        .Bind(2, std::get<1>(key))
        .Bind(3, std::get<2>(key))
        .Bind(4, evidence.first_seen)
        .Bind(5, evidence.last_seen)
        .Bind(6, evidence.count);
    TRY(upsert_resolution_.RunAndReset());
    resolutions_.erase(resolutions_.begin());
  }
  return Ok();
}

Status Ingest::Commit() {
  if (!conn_) return tx_.Commit();  // already ended: the transaction says so
  Status written = WriteResolutions();
  if (written) written = WriteWidenedSpans();
  if (!written) {
    (void)Rollback();
    return written;
  }
  DropStatements();
  auto st = tx_.Commit();
  conn_.reset();
  return st;
}

// Keeps the order of Commit: statements, then the transaction, then the connection. The widened
// spans are dropped unwritten.
Status Ingest::Rollback() {
  DropStatements();
  auto st = tx_.Rollback();
  conn_.reset();
  return st;
}

Result<std::int64_t> Ingest::UpsertApplication(const model::App& app, std::string_view seen_arg) {
  const std::string_view seen = SeenOrNow(seen_arg);
  std::string key = model::IdentityKey(app);
  if (const auto id = Cached(apps_, key, seen)) return *id;
  find_app_.Bind(1, key);
  const auto bind = [&](Statement& insert) {
    insert.Bind(1, key)
        .Bind(2, app.name)
        .BindTextOrNull(3, app.bundle_id)
        .BindTextOrNull(4, app.vendor)
        .BindTextOrNull(5, app.exe_path)
        .BindTextOrNull(6, app.signature_id)
        .Bind(7, app.platform)
        .Bind(8, seen)
        .Bind(9, seen)
        .Bind(10, app.package);
    // NULL: never looked up; '': looked up, and no package owns the executable.
    if (!app.package_checked) insert.BindTextOrNull(10, app.package);
    insert.BindTextOrNull(11, app.container.runtime)
        .BindTextOrNull(12, app.container.id)
        .BindTextOrNull(13, app.container.name)
        .BindTextOrNull(14, app.container.image)
        .BindTextOrNull(15, app.container.pod_uid);
  };
  return TRY_WRAP(
      FindOrInsert(conn_->Db(), find_app_, insert_app_, bind, apps_, std::move(key), seen),
      "upsert application {}", Quote(app.name));
}

Result<std::int64_t> Ingest::UpsertProcess(std::int64_t app_id, std::string_view name,
                                           std::string_view exe_path,
                                           std::string_view signature_id,
                                           std::string_view seen_arg, std::string_view unit) {
  const std::string_view seen = SeenOrNow(seen_arg);
  ProcessKey key{app_id, std::string(name), std::string(exe_path), std::string(unit)};
  if (const auto id = Cached(processes_, key, seen)) return *id;
  find_process_.Bind(1, app_id).Bind(2, name).Bind(3, exe_path).Bind(4, unit);
  const auto bind = [&](Statement& insert) {
    insert.Bind(1, app_id)
        .Bind(2, name)
        .BindTextOrNull(3, exe_path)
        .BindTextOrNull(4, ProcessUuid(exe_path, signature_id))
        .Bind(5, seen)
        .Bind(6, seen)
        .BindTextOrNull(7, unit);
  };
  return TRY_WRAP(FindOrInsert(conn_->Db(), find_process_, insert_process_, bind, processes_,
                               std::move(key), seen),
                  "upsert process {}", Quote(name));
}

Result<std::int64_t> Ingest::UpsertEndpoint(const model::IPAddress& ip, std::string_view seen_arg) {
  const std::string_view seen = SeenOrNow(seen_arg);
  if (const auto id = Cached(endpoints_, ip, seen)) return *id;
  const std::string text = ip.ToString();
  find_endpoint_.Bind(1, text);
  const auto bind = [&](Statement& insert) {
    insert.Bind(1, text)
        .Bind(2, std::int64_t{static_cast<int>(ip.Family())})
        .Bind(3, seen)
        .Bind(4, seen);
    BindOwner(insert, 5, owners_, ip);
  };
  // Only a new address, or one stored while no owner database was open, is looked up: the
  // rest keep what they were given (RefreshEndpointOwners rewrites them when the files change).
  bool unowned = false;
  const auto read_found = [&](const Statement& find) { unowned = find.ColumnInt64(3) != 0; };
  const std::int64_t id =
      TRY_WRAP(FindOrInsert(conn_->Db(), find_endpoint_, insert_endpoint_, bind, endpoints_, ip,
                            seen, read_found),
               "upsert endpoint {}", Quote(text));
  if (unowned && set_endpoint_owner_.Get() != nullptr) {
    BindOwner(set_endpoint_owner_, 1, owners_, ip);
    set_endpoint_owner_.Bind(4, id);
    TRY_WRAP(set_endpoint_owner_.RunAndReset(), "upsert endpoint {}", Quote(text));
  }
  return id;
}

// The normalized name alone identifies the row, so `registrable` is used only on insert and never
// updates a domain that exists.
Result<std::int64_t> Ingest::UpsertDomain(std::string_view name, std::string_view registrable,
                                          std::string_view seen_arg) {
  const std::string_view seen = SeenOrNow(seen_arg);
  std::string fqdn = model::NormalizeFQDN(name);
  if (const auto id = Cached(domains_, fqdn, seen)) return *id;
  find_domain_.Bind(1, fqdn);
  const auto bind = [&](Statement& insert) {
    insert.Bind(1, fqdn).BindTextOrNull(2, registrable).Bind(3, seen).Bind(4, seen);
  };
  return TRY_WRAP(
      FindOrInsert(conn_->Db(), find_domain_, insert_domain_, bind, domains_, fqdn, seen),
      "upsert domain {}", Quote(fqdn));
}

Status Ingest::UpsertDomainResolution(std::int64_t domain_id, std::int64_t endpoint_id,
                                      std::string_view source, std::string_view seen_arg) {
  const std::string_view seen = SeenOrNow(seen_arg);
  const auto [it, added] =
      resolutions_.try_emplace(ResolutionKey(domain_id, endpoint_id, std::string(source)));
  Evidence& evidence = it->second;
  if (added) {
    evidence.first_seen = seen;
    evidence.last_seen = seen;
  } else if (seen < evidence.first_seen) {
    evidence.first_seen = seen;
  } else if (seen > evidence.last_seen) {
    evidence.last_seen = seen;
  }
  ++evidence.count;
  return Ok();
}

std::optional<std::int64_t> Ingest::DomainForEndpoint(std::int64_t endpoint_id) {
  // The batch's own evidence counts too; a failed write stays summed for Commit to report.
  if (!resolutions_.empty() && !WriteResolutions()) return std::nullopt;
  domain_for_endpoint_.Bind(1, endpoint_id);
  const auto row = domain_for_endpoint_.Step();
  std::optional<std::int64_t> id;
  if (row && *row) id = domain_for_endpoint_.ColumnInt64(0);
  domain_for_endpoint_.Reset();
  return id;
}

Status Ingest::InsertFlow(const FlowRow& flow) {
  Statement& s = insert_flow_;
  s.Bind(1, flow.process_id).Bind(2, flow.endpoint_id);
  if (flow.domain_id == 0) {
    s.BindNull(3);
  } else {
    s.Bind(3, flow.domain_id);
  }
  s.Bind(4, model::AttributionLabel(flow.attribution))
      .Bind(5, std::int64_t{flow.remote_port})
      .Bind(6, model::TransportName(flow.proto))
      .BindNull(7)
      .Bind(8, model::FlowDirectionName(flow.direction))
      .Bind(9, SeenOrNow(flow.observed_at))
      .Bind(10, flow.bytes_out)
      .Bind(11, flow.bytes_in)
      .BindTextOrNull(12, flow.collector_host)
      .Bind(13, std::int64_t{model::AttributionRank(flow.attribution)})
      .Bind(14, std::int64_t{flow.ech ? 1 : 0})
      .Bind(15, flow.connections)
      .BindTextOrNull(16, flow.first_at);
  TRY(s.RunAndReset());
  const std::int64_t id = sqlite3_last_insert_rowid(conn_->Db());
  if (first_flow_id_ == 0) first_flow_id_ = id;
  last_flow_id_ = id;
  return Ok();
}

}  // namespace vantrel::store
