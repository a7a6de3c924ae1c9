/*
 * Judges whether a database file has this build's schema, and brings an older one up to date. The
 * expected form is not listed by hand: the schema script is run in an in-memory database and read
 * with the same ReadSchemaFacts as the file, so the two compare directly. CheckSchema turns the
 * pair into a state or a refusal, MigrateSchema upgrades the file in one transaction, and
 * PresentationSql builds TEMP objects for a connection that must not write. StandIn and FilledFrom
 * have to agree with the migration steps, or readers would see other values than an upgrade gives.
 */
#include "store/schema_version.h"

#include <fmt/format.h>

#include <memory>

#include "base/strings.h"
#include "store/activity.h"
#include "store/hour_rows.h"
#include "store/planner_stats.h"
#include "store/sort_keys.h"
#include "store/sqlite.h"
#include "store/upgrade.h"

namespace vantrel::store {
namespace {

// The underscore is escaped because LIKE takes a bare one for any character, which would also hide
// a table named, say, "sqlitex".
constexpr std::string_view kObjects =
    "SELECT type, lower(name), COALESCE(sql, ''), lower(tbl_name) FROM sqlite_master "
    "WHERE type IN ('table', 'index') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'";

// table_xinfo lists hidden and generated columns too, which table_info leaves out, so a difference
// in those is noticed as well.
constexpr std::string_view kColumns =
    "SELECT lower(name), lower(type), \"notnull\", lower(dflt_value), pk, hidden "
    "FROM pragma_table_xinfo(?)";

Error NotOurs(std::string what) {
  return Error("not a vantrel database: " + what, ErrorCode::kInvalidArgument);
}

// Columns that files of `version` may lack: MigrateSchema adds them.
bool AddedByUpgrade(std::string_view table, std::string_view column, int version) {
  for (const AddedColumn& added : kAddedColumns) {
    // A column added in version 8 may be missing from a file of version 7, but not from one
    // stamped 8.
    if (added.table == table && added.column == column) return version < added.since;
  }
  return false;
}

// Tables that files made before versions were stamped may lack: MigrateSchema creates them.
bool AddedSinceUnstamped(std::string_view table) {
  // CheckSchema asks this only for files of version 0. A table added to the script must be named
  // here too, or unstamped files without it are refused.
  return table == "app_endpoint_daily" || table == "app_day_activity" ||
         table == "app_usage_totals" || table == "run" || table == "run_destination" ||
         table == "run_lookup" || table == "capture_loss" || table == "app_endpoint_hourly" ||
         table == "app_hour_activity";
}

// Why `have` is not `want`'s form, for the first column that differs; empty when it is. An
// earlier file may lack the columns that upgrading adds since its version.
std::string ColumnDifference(std::string_view table, int version,
                             const std::map<std::string, std::string>& have,
                             const std::map<std::string, std::string>& want) {
  // The first pass finds columns that are unknown or of another form, the second those that are
  // absent. The maps are sorted, so the column reported is the first by name within its pass.
  for (const auto& [name, form] : have) {
    const auto it = want.find(name);
    if (it == want.end()) return "unknown column " + Quote(name);
    if (it->second != form) return "column " + Quote(name) + " differs";
  }
  for (const auto& [name, form] : want) {
    if (have.contains(name) || AddedByUpgrade(table, name, version)) continue;
    return "no column " + Quote(name);
  }
  return {};
}

// The value that an upgrade gives `column` of `table`'s existing rows, as an SQL expression over
// the row of main.<table>.
std::string StandIn(std::string_view table, std::string_view column) {
  // The two sort keys are worked out from each row's domain, so they are settled before the
  // general search for a constant default.
  if (table == "app_endpoint_usage" && column == "name_key") {
    return NameKeyOfDomainSql("main.app_endpoint_usage.domain_id");
  }
  if (table == "app_endpoint_usage" && column == "group_key") {
    return GroupKeyOfDomainSql("main.app_endpoint_usage.domain_id");
  }
  for (const AddedColumn& added : kAddedColumns) {
    if (added.table != table || added.column != column) continue;
    // The 8 is the length of "DEFAULT " with its space. All that follows is taken as the value, so
    // the default must end the definition: "INTEGER NOT NULL DEFAULT 1" gives "1".
    const std::size_t at = added.definition.find("DEFAULT ");
    if (at != std::string_view::npos) return std::string(added.definition.substr(at + 8));
  }
  return "NULL";
}

// The statement that made `name` in the reference schema, made in the TEMP schema instead.
std::string InTemp(const SchemaFacts& want, const std::string& name) {
  // at() throws for an unknown name; callers pass names from want's own tables and indexes, for
  // which ReadSchemaFacts records a definition.
  std::string sql = want.definitions.at(name);
  for (const std::string_view head : {"CREATE TABLE ", "CREATE UNIQUE INDEX ", "CREATE INDEX "}) {
    if (!sql.starts_with(head)) continue;
    std::string_view rest = std::string_view(sql).substr(head.size());
    if (rest.starts_with("IF NOT EXISTS ")) rest.remove_prefix(14);
    if (head == "CREATE TABLE ") return "CREATE TEMP TABLE " + std::string(rest);
    // For an index the schema goes before the index name, and SQLite then looks for the indexed
    // table in that same schema, so the TEMP table must exist first.
    return std::string(head) + "temp." + std::string(rest);
  }
  return sql;
}

// What an upgrade fills a table missing from an earlier file with, as a query; empty: nothing.
std::string FilledFrom(std::string_view table) {
  // Tables not named here have nothing to be derived from and are shown as empty ones.
  if (table == "app_endpoint_daily") {
    return fmt::format("SELECT usage_id AS daily_id, {}, change_seq FROM app_endpoint_usage",
                       kDailyColumnsOfUsage);
  }
  if (table == "app_usage_totals") return UsageTotalsQuery("true");
  if (table == "app_day_activity") return DayActivityQuery("true");
  return {};
}

}  // namespace

std::string PresentationSql(const SchemaFacts& file, const SchemaFacts& want) {
  // Nothing is written through this connection: the copies need no parent rows of their own.
  std::string sql = "PRAGMA foreign_keys = OFF; PRAGMA temp_store = MEMORY;\n";
  const std::size_t bare = sql.size();
  for (const auto& [table, columns] : want.tables) {
    const auto have = file.tables.find(table);
    if (have == file.tables.end()) {
      const std::string filled = FilledFrom(table);
      sql += filled.empty() ? InTemp(want, table) + ";\n"
                            : fmt::format("CREATE TEMP VIEW {} AS {};\n", table, filled);
      continue;
    }
    // Missing indexes are gathered for each table, but they matter only for the usage table, which
    // readers page through its indexes by name.
    std::vector<std::string> missing_indexes;
    for (const auto& [index, of] : want.index_tables) {
      if (of == table && !file.indexes.contains(index)) missing_indexes.push_back(index);
    }
    bool complete = true;
    std::string names;
    std::string values;
    for (const auto& [column, form] : columns) {
      const bool present = have->second.contains(column);
      complete = complete && present;
      names += (names.empty() ? "" : ", ") + column;
      values += (values.empty() ? "" : ", ") +
                (present ? fmt::format("main.{}.{}", table, column)
                         : fmt::format("{} AS {}", StandIn(table, column), column));
    }
    if (table == "app_endpoint_usage" && (!complete || !missing_indexes.empty())) {
      // Readers name its indexes: a copy with all of them, filled as an upgrade fills it.
      sql += InTemp(want, table) + ";\n";
      // Reads from main by name, because the TEMP table just made would otherwise be found first
      // and the copy would select from itself.
      sql += fmt::format("INSERT INTO temp.{0} ({1}) SELECT {2} FROM main.{0};\n", table, names,
                         values);
      // The copy starts without indexes, so all of them are made, not just those the file lacks.
      // Coming after the insert, they are built once over the full table.
      for (const auto& [index, of] : want.index_tables) {
        if (of == table) sql += InTemp(want, index) + ";\n";
      }
    } else if (!complete) {
      sql += fmt::format("CREATE TEMP VIEW {0} AS SELECT {1} FROM main.{0};\n", table, values);
    }
  }
  return sql.size() == bare ? std::string() : sql;
}

Result<SchemaFacts> ReadSchemaFacts(sqlite3* db) {
  SchemaFacts facts;
  {
    Statement version = TRY(Statement::Prepare(db, "PRAGMA user_version"));
    if (TRY(version.Step())) facts.version = static_cast<int>(version.ColumnInt64(0));
  }
  Statement objects = TRY(Statement::Prepare(db, kObjects));
  while (TRY(objects.Step())) {
    const std::string name = objects.ColumnText(1);
    facts.definitions[name] = objects.ColumnText(2);
    if (objects.ColumnText(0) == "index") {
      facts.indexes.insert(name);
      facts.index_tables[name] = objects.ColumnText(3);
    } else {
      // Creates the entry even before any column is known; the loop below fills it.
      facts.tables[name];
    }
  }
  Statement columns = TRY(Statement::Prepare(db, kColumns));
  for (auto& [table, cols] : facts.tables) {
    columns.Bind(1, table);
    while (TRY(columns.Step())) {
      // A column "INTEGER NOT NULL DEFAULT 1" becomes "integer|1|1|0|0". No default reads as
      // upper-case NULL, which keeps it apart from a written DEFAULT NULL, lower-cased by the
      // query.
      cols[columns.ColumnText(0)] =
          fmt::format("{}|{}|{}|{}|{}", columns.ColumnText(1), columns.ColumnInt64(2),
                      columns.ColumnIsNull(3) ? "NULL" : columns.ColumnText(3),
                      columns.ColumnInt64(4), columns.ColumnInt64(5));
    }
    columns.Reset();
  }
  return facts;
}

Result<SchemaFacts> ReferenceSchemaFacts(std::string_view schema) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Takes ownership before the result is checked, as SQLite usually returns a handle even when
  // opening fails, and that one must be closed too. The error is built while it is still open.
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close_v2);
  if (rc != SQLITE_OK) return Fail(SQLiteError(db, rc));
  TRY(Exec(db, std::string(schema).c_str()));
  SchemaFacts facts = TRY(ReadSchemaFacts(db));
  // Set here because the facts are meant to describe this build's version, whatever the in-memory
  // file is stamped with.
  facts.version = kSchemaVersion;
  return facts;
}

Result<SchemaState> CheckSchema(const SchemaFacts& file, const SchemaFacts& want) {
  if (file.version > kSchemaVersion) {
    return Fail(MakeError(ErrorCode::kInvalidArgument,
                          "database schema v{} is newer than this vantrel (v{})", file.version,
                          kSchemaVersion));
  }
  // The version does not matter here: a stamped file without tables also counts as new.
  if (file.tables.empty()) return SchemaState::kEmpty;
  for (const auto& [table, columns] : file.tables) {
    const auto it = want.tables.find(table);
    if (it == want.tables.end()) {
      // Without a stamp, a foreign table is the sign of another tool's file; a stamped file may
      // have tables of its own.
      if (file.version == 0) return Fail(NotOurs("unknown table " + Quote(table)));
      continue;
    }
    if (std::string diff = ColumnDifference(table, file.version, columns, it->second);
        !diff.empty()) {
      return Fail(NotOurs(fmt::format("table {} differs from vantrel's ({})", Quote(table), diff)));
    }
  }
  bool complete = true;
  for (const auto& [table, columns] : want.tables) {
    if (file.tables.contains(table)) continue;
    if (file.version == 0 && !AddedSinceUnstamped(table)) {
      return Fail(NotOurs(fmt::format("table {} is missing", Quote(table))));
    }
    complete = false;
  }
  // A missing index never refuses a file, it only makes it outdated.
  for (const std::string& index : want.indexes) complete = complete && file.indexes.contains(index);
  return complete && file.version == kSchemaVersion ? SchemaState::kCurrent
                                                    : SchemaState::kOutdated;
}

Status MigrateSchema(sqlite3* db, std::string_view schema) {
  // Built before the transaction begins, so the write lock is not held while the script runs in
  // memory.
  const SchemaFacts want = TRY(ReferenceSchemaFacts(schema));
  Transaction tx = TRY(Transaction::Begin(db));
  const SchemaFacts file = TRY(ReadSchemaFacts(db));
  // Another process may have upgraded the file before the lock was won; there is then nothing left
  // to do.
  if (TRY(CheckSchema(file, want)) == SchemaState::kCurrent) return tx.Commit();
  // The columns first: the script's indexes may name them.
  TRY(AddMissingColumns(db));
  // Runs over a file that may already hold most of these objects, so the script's statements must
  // accept existing ones.
  TRY(Exec(db, std::string(schema).c_str()));
  TRY(UpgradeFlowTable(db, schema));
  // The steps compare with the version read at the start, so a file takes each one it missed in a
  // single pass: one of version 8 skips the day table and the sums, but has its triggers dropped
  // and its sort keys filled.
  if (file.version < kDailyTableVersion) TRY(FillDailyTable(db));
  if (file.version < kLeanFlowTableVersion) TRY(DropFlowTableIndexes(db));
  if (file.version < kSumsWithoutTriggersVersion) TRY(DropActivityTriggers(db));
  // Comes after the day table is filled, since the sums are taken over the usage and day rows.
  if (file.version < kActivitySumsVersion) TRY(RecountAllActivity(db));
  if (file.version < kSortKeyVersion) TRY(FillSortKeys(db));
  // Also for files stamped 12 before the version's indexes were settled: dropping what is not
  // there costs nothing. A new file has nothing to drop, and no day row pruned.
  if (!file.tables.empty() && file.version <= kLeanUsageIndexVersion) {
    TRY(DropReplacedIndexes(db));
  }
  if (!file.tables.empty() && file.version < kHourRowsVersion) TRY(FillHourRows(db));
  TRY(WritePlannerStats(db));
  TRY(Exec(db, fmt::format("PRAGMA user_version = {}", kSchemaVersion).c_str()));
  return tx.Commit();
}

}  // namespace vantrel::store
