// The schema version stamped in the database file (PRAGMA user_version), and the check that
// decides whether a file is a vantrel database this build may read and write: a newer one is
// refused, and so is a file whose tables do not have vantrel's form, so that another tool's
// file with the same table names is never written to.
#ifndef VANTREL_STORE_SCHEMA_VERSION_H_
#define VANTREL_STORE_SCHEMA_VERSION_H_

#include <sqlite3.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::store {

// The version of the schema script; files made before versions were stamped hold 0.
inline constexpr int kSchemaVersion = 13;
// The first version with the day table (app_endpoint_daily); MigrateSchema fills it for files
// of earlier versions.
inline constexpr int kDailyTableVersion = 2;
// The first version whose raw flow table has no index beside its key; MigrateSchema drops the
// indexes of earlier files.
inline constexpr int kLeanFlowTableVersion = 4;
// The first version whose usage and day rows carry the flow-id mark of the rollup that last
// changed them (change_seq), from which a push to the fleet sends what changed.
inline constexpr int kChangeMarkVersion = 5;
// Version 6 added the usage indexes on first_seen and domain_id (report --new, watch --notify);
// the schema script creates them, so MigrateSchema has no step of its own for it.
// The first version with the per-application sums of the usage and day rows (app_usage_totals,
// app_day_activity), that the dashboard's application list
// reads; MigrateSchema fills them from the rows of earlier files.
inline constexpr int kActivitySumsVersion = 7;
// The first version that keeps `vantrel run`s: the run, run_destination and run_lookup tables
// (made by the schema script) and the run_id of each flow (kAddedColumns).
inline constexpr int kRunVersion = 8;
// The first version whose usage rows carry their sort keys (name_key, group_key) and the
// dashboard's indexes on them; MigrateSchema fills them for files of earlier versions.
inline constexpr int kSortKeyVersion = 9;
// The first version whose per-application sums are kept by the store's code alone
// (store/activity.h); MigrateSchema drops the triggers that kept them in earlier files.
inline constexpr int kSumsWithoutTriggersVersion = 10;
// The first version whose raw flow rows carry their connection count and first packet time
// (kAddedColumns; earlier rows count one connection begun when it was observed), and that keeps
// the spans of capture with losses (capture_loss, made by the schema script).
inline constexpr int kConnectionCountVersion = 11;
// The first version whose applications carry their Debian package and container, and whose
// processes their systemd unit (kAddedColumns; NULL in earlier rows).
inline constexpr int kLinuxIdentityVersion = 12;
// The first version whose indexes cost a rollup's revisits no rewrites of pages all over the
// file: the day rows keyed by day first (ux_app_daily_by_day, which the schema script makes;
// the day index it replaces goes), the resolutions indexed by address alone, and no index on
// the usage rows' change marks. MigrateSchema drops the indexes of earlier files
// (DropReplacedIndexes).
inline constexpr int kLeanUsageIndexVersion = 12;
// The first version with the hour rows (app_endpoint_hourly, and their sums per application in
// app_hour_activity), made by the schema script; earlier files start them empty.
inline constexpr int kHourRowsVersion = 13;

// A file's schema as far as the check needs it. Names are lower-case, as SQLite compares them.
struct SchemaFacts {
  int version = 0;
  // Every table but SQLite's own, with its columns: column name ->
  // "type|notnull|default|pk|hidden".
  std::map<std::string, std::map<std::string, std::string>> tables;
  std::set<std::string> indexes;
  // The statement that made each table and index, and the table of each index.
  std::map<std::string, std::string> definitions;
  std::map<std::string, std::string> index_tables;
};

// Reads the facts of the open database. Errors: the database error unchanged (this is the
// first read of a file, so a damaged, locked or unreadable file fails here).
Result<SchemaFacts> ReadSchemaFacts(sqlite3* db);

// The facts of a database holding just the schema script `schema`, stamped kSchemaVersion.
Result<SchemaFacts> ReferenceSchemaFacts(std::string_view schema);

enum class SchemaState {
  kEmpty,     // no tables: a new file
  kCurrent,   // this version, with every table and index of the script
  kOutdated,  // an earlier version, or objects missing: MigrateSchema brings it up to date
};

// Judges `file` against `want` (ReferenceSchemaFacts). A file stamped with a version up to
// this one may hold tables of its own beside vantrel's; an unstamped file with tables (one
// made before versions were stamped) must hold exactly vantrel's tables, less those added
// since (the day table). Every vantrel table
// present must have vantrel's columns. Errors (ErrorCode::kInvalidArgument):
//   database schema vN is newer than this vantrel (vM)
//   not a vantrel database: table "x" differs from vantrel's (unknown column "c")
//   not a vantrel database: unknown table "x"
//   not a vantrel database: table "x" is missing
Result<SchemaState> CheckSchema(const SchemaFacts& file, const SchemaFacts& want);

// Brings the file up to kSchemaVersion in one write transaction: the schema script, the
// columns added since the file's version (kAddedColumns), the rebuild of earlier table forms,
// the day table of a file older than kDailyTableVersion filled with one day row per usage row
// (at its last-seen day), the raw flow table's indexes dropped for a file older than
// kLeanFlowTableVersion, the version stamp. The file is checked again under the write lock, so
// that a file another process migrated meanwhile is left alone. Errors: those of CheckSchema, or
// the database error; nothing is changed then.
Status MigrateSchema(sqlite3* db, std::string_view schema);

// The statements that make a connection to `file`, an earlier form of `want` (CheckSchema said
// kOutdated) opened for reading only, see `want`'s tables as an upgrade would have made them,
// without writing to the file: TEMP objects, which SQLite finds before the file's own tables of
// the same name. A table without some of the current columns becomes a view of the file's with
// the columns added as an upgrade adds them; a missing table a view of what an upgrade would
// fill it from (the day rows from the usage rows, the sums from the rows), or an empty table.
// The usage table, which readers page through its indexes by name, is copied with them when it
// lacks a column or an index. Empty for a file of the current form.
std::string PresentationSql(const SchemaFacts& file, const SchemaFacts& want);

}  // namespace vantrel::store

#endif  // VANTREL_STORE_SCHEMA_VERSION_H_
