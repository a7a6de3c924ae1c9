/*
 * Generates a synthetic SQLite inventory whose values follow from row numbers and the current
 * time, with no random input. The two entry points differ only in where the schema comes from, the
 * store's own open or a script passed in; both then hand a connection with empty tables to the
 * same fill step. That step inserts parents before the rows that refer to them, recounts the
 * activity sums in a second transaction, and last empties the write-ahead log into the main file.
 * The first error ends the run and is returned.
 */
#include "bench/scale_db.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "store/activity.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace vantrel::bench {

namespace {

// Fills the schema's empty tables of `db`.
Status Fill(sqlite3* db, std::int64_t rows) {
  // The floor of 1 keeps the divisors below from being zero for small `rows`: in SQLite `u % 0` is
  // NULL, which would spoil the ids and keys.
  const std::int64_t addresses = std::max<std::int64_t>(1, rows / 50);
  const std::int64_t names = std::max<std::int64_t>(1, rows / 10);
  const std::int64_t registrable = std::max<std::int64_t>(1, rows / 100);
  // Must precede the script's BEGIN, since SQLite refuses to change `synchronous` inside a
  // transaction. A negative cache size counts KiB, here about 400 MB.
  TRY(store::Exec(db, "PRAGMA synchronous = OFF; PRAGMA cache_size = -400000"));
  // With rows = 1000 there are 20 addresses, 100 names and 10 registrable domains; u = 123 gets
  // application 124, address 3 and name 24, h2.site4.example. The name_key and group_key
  // expressions repeat the domain insert's arithmetic for that id, so change them together. The
  // day insert takes usage_id - 1 as u, which holds only if ids start at 1 in an empty table. Its
  // steps of 37 reach at most 333, below 400, so a usage row's ten days are distinct.
  const std::string sql = fmt::format(
      R"sql(
  BEGIN;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {apps})
    INSERT INTO application (app_id, identity_key, name, platform, first_seen, last_seen)
    SELECT i, 'path:/usr/bin/app' || i, 'app' || i, 'linux', '2025-01-01T00:00:00.000Z',
           strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM n;
  INSERT INTO process (process_id, app_id, process_name, executable_path, first_seen, last_seen)
    SELECT app_id, app_id, name, '/usr/bin/' || name, first_seen, last_seen FROM application;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {addresses})
    INSERT INTO endpoint (endpoint_id, ip_address, ip_version, first_seen, last_seen)
    SELECT i, '10.' || (i / 65536 % 256) || '.' || (i / 256 % 256) || '.' || (i % 256), 4,
           '2025-01-01T00:00:00.000Z', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {names})
    INSERT INTO domain (domain_id, fqdn, registrable_domain, first_seen, last_seen)
    SELECT i, 'h' || (i / {registrable}) || '.site' || (i % {registrable}) || '.example',
           'site' || (i % {registrable}) || '.example', '2025-01-01T00:00:00.000Z',
           strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM n;
  WITH RECURSIVE n(u) AS (SELECT 0 UNION ALL SELECT u + 1 FROM n WHERE u < {last})
    INSERT INTO app_endpoint_usage (app_id, domain_id, endpoint_id, remote_port, l4_protocol,
        best_attr_rank, first_seen, last_seen, observation_count, total_bytes_out,
        total_bytes_in, last_aggregated_at, change_seq, name_key, group_key)
    SELECT u % {apps} + 1, u % {names} + 1, u / 50 % {addresses} + 1,
           CASE WHEN u % 17 = 0 THEN 53 ELSE 443 END,
           CASE WHEN u % 17 = 0 THEN 'udp' ELSE 'tcp' END, 5,
           strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || ((u * 7919) % 400) || ' days',
                    '-' || (u % 1440) || ' minutes'),
           strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (u % 1440) || ' minutes'),
           10, 1000 + u % 1000, 2000 + u % 5000, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 1,
           '0h' || ((u % {names} + 1) / {registrable}) || '.site' ||
               ((u % {names} + 1) % {registrable}) || '.example',
           '0site' || ((u % {names} + 1) % {registrable}) || '.example'
    FROM n;
  INSERT INTO app_endpoint_daily (app_id, domain_id, endpoint_id, remote_port, l4_protocol,
      day, best_attr_rank, first_seen, last_seen, observation_count, bytes_out, bytes_in,
      change_seq)
    SELECT u.app_id, u.domain_id, u.endpoint_id, u.remote_port, u.l4_protocol,
           date('now', '-' || (((u.usage_id - 1) + 37 * k.k) % 400) || ' days'), 5,
           date('now', '-' || (((u.usage_id - 1) + 37 * k.k) % 400) || ' days') || 'T12:00:00.000Z',
           date('now', '-' || (((u.usage_id - 1) + 37 * k.k) % 400) || ' days') || 'T12:00:00.000Z',
           1, 100, 200, 1
    FROM app_endpoint_usage u,
         (WITH RECURSIVE d(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM d WHERE k < 9)
          SELECT k FROM d) k
    ORDER BY u.usage_id, k.k;
  INSERT OR REPLACE INTO meta (key, value) VALUES ('rollup_flow_id', '0');
  COMMIT;
)sql",
      fmt::arg("apps", kScaleApps), fmt::arg("addresses", addresses), fmt::arg("names", names),
      fmt::arg("registrable", registrable), fmt::arg("last", rows - 1));
  TRY(store::Exec(db, sql.c_str()));
  {
    // Begins only after the script's COMMIT, as SQLite does not nest transactions, and must commit
    // before the checkpoint, which cannot run inside one.
    store::Transaction tx = TRY(store::Transaction::Begin(db));
    TRY(store::RecountAllActivity(db));
    TRY(tx.Commit());
  }
  TRY(store::Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)"));
  return Ok();
}

}  // namespace

Status MakeScaleDb(const std::string& path, std::int64_t rows) {
  const std::unique_ptr<store::Store> s = TRY(store::Store::Open(path));
  const store::Conn conn = s->Acquire();
  return Fill(conn.Db(), rows);
}

Status MakeScaleDbOfSchema(const std::string& path, std::int64_t rows, std::string_view schema,
                           int version) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Takes ownership before `rc` is checked, because a failed open usually still yields a handle
  // that must be closed; the error is built from it first.
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close_v2);
  if (rc != SQLITE_OK) return Fail(store::SQLiteError(db, rc));
  TRY(store::Exec(db, "PRAGMA journal_mode = WAL"));
  // The copy supplies the terminating null that a string_view does not promise.
  TRY(store::Exec(db, std::string(schema).c_str()));
  TRY(store::Exec(db, fmt::format("PRAGMA user_version = {}", version).c_str()));
  return Fill(db, rows);
}

}  // namespace vantrel::bench
