/*
 * Brings the owner columns of stored endpoints into line with the open owner databases and tells
 * whether any endpoint has a known owner. A refresh first compares fingerprints to choose between
 * rereading every endpoint and reading just those with a NULL asn. It then walks the table in id
 * order, one transaction per batch, each batch handing the next its last id.
 */
#include "store/endpoint_owner.h"

#include <string>

#include "model/ip.h"
#include "store/sqlite.h"

namespace vantrel::store {
namespace {

constexpr std::string_view kEndpointsAfter =
    "SELECT endpoint_id, ip_address, asn, COALESCE(as_org,''), COALESCE(country_code,'') "
    "FROM endpoint WHERE endpoint_id > ?1 AND (?3 = 0 OR asn IS NULL) "
    "ORDER BY endpoint_id LIMIT ?2";
constexpr std::string_view kSetOwner =
    "UPDATE endpoint SET asn = ?, as_org = ?, country_code = ? WHERE endpoint_id = ?";

// One transaction of the refresh: the owners of the endpoints after `after` (only those never
// looked up with `unowned`), at most `batch` of them; the fingerprint too when they are the
// last. Returns the last endpoint read (0: none after `after`).
Result<std::int64_t> RefreshBatch(Store& store, const names::AddressOwners& owners,
                                  std::int64_t after, std::int64_t batch, bool unowned,
                                  OwnerRefresh& done) {
  const Conn conn = store.Acquire();
  Transaction tx = TRY(Transaction::Begin(conn.Db()));
  Statement read = TRY(Statement::Prepare(conn.Db(), kEndpointsAfter));
  Statement write = TRY(Statement::Prepare(conn.Db(), kSetOwner));
  read.Bind(1, after).Bind(2, batch).Bind(3, std::int64_t{unowned ? 1 : 0});
  std::int64_t last = 0, rows = 0;
  Status written = Ok();
  TRY(EachRow(read, [&] {
    last = read.ColumnInt64(0);
    ++rows;
    const std::optional<model::IPAddress> ip = model::ParseIP(read.ColumnText(1));
    // The callback cannot return an error, so a failed write is kept in `written`, later rows are
    // skipped, and the error is returned before the fingerprint or the commit.
    if (!ip || !written) return;
    const names::AddressOwner owner = owners.Lookup(*ip);
    const names::AddressOwner stored{.asn = read.ColumnInt64(2),
                                     .as_org = read.ColumnText(3),
                                     .country_code = read.ColumnText(4)};
    // A NULL asn reads as 0 and would equal an unknown owner; the NULL test forces the write of 0
    // that marks the address as looked up.
    if (!read.ColumnIsNull(2) && owner == stored) return;
    write.Bind(1, owner.asn)
        .BindTextOrNull(2, owner.as_org)
        .BindTextOrNull(3, owner.country_code)
        .Bind(4, last);
    written = write.RunAndReset();
    ++done.rewritten;
  }));
  TRY(written);
  done.endpoints += rows;
  // A short batch is the last. With batches of 2, five endpoints are read as 2, 2, 1; four as 2,
  // 2, 0, the empty batch ending the walk.
  if (rows < batch) {
    if (!unowned) TRY(Store::SetMeta(conn, kOwnerFingerprintKey, owners.Fingerprint()));
    last = 0;
  }
  TRY(tx.Commit());
  return last;
}

}  // namespace

Result<OwnerRefresh> RefreshEndpointOwners(Store& store, const names::AddressOwners& owners,
                                           std::int64_t batch) {
  OwnerRefresh done;
  if (owners.empty()) return done;
  const std::string stored = TRY_WRAP(store.GetMeta(kOwnerFingerprintKey), "refresh address owners");
  // The same files: only the endpoints stored since by a writer without them.
  const bool unowned = stored == owners.Fingerprint();
  done.ran = !unowned;
  std::int64_t after = 0;
  do {
    after = TRY_WRAP(RefreshBatch(store, owners, after, batch, unowned, done),
                     "refresh address owners");
  } while (after != 0);
  return done;
}

Result<bool> AnyEndpointOwner(Store& store) {
  const Conn conn = store.AcquireReader();
  Statement stmt = TRY(Statement::Prepare(
      conn.Db(),
      "SELECT EXISTS (SELECT 1 FROM endpoint WHERE asn > 0 OR as_org IS NOT NULL "
      "OR country_code IS NOT NULL)"));
  // EXISTS yields one row, 0 or 1; an asn of 0 means looked up but unknown, so it does not count.
  if (!TRY(stmt.Step())) return false;
  return stmt.ColumnInt64(0) != 0;
}

}  // namespace vantrel::store
