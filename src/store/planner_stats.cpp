#include "store/planner_stats.h"

#include <set>
#include <string_view>
#include <utility>

#include "store/sqlite.h"

namespace vantrel::store {
namespace {

// A year of one busy machine's inventory: 200 applications with 5,000 destinations each, a
// tenth as many names and a fiftieth as many addresses, ten day rows per destination, and a
// rollup's batch of raw flow rows waiting. Each row: table, index (empty: the table's row
// count), numbers as ANALYZE writes them.
struct Shape {
  std::string_view table;
  std::string_view index;
  std::string_view stat;
};

constexpr Shape kShapes[] = {
    {"meta", "sqlite_autoindex_meta_1", "20 1"},
    {"application", "ux_application_identity", "200 1"},
    {"application", "ix_application_sig", "200 20"},
    {"application", "ix_application_path", "200 2"},
    {"process", "ux_process_unit", "400 2 1 1 1"},
    {"endpoint", "ux_endpoint_ip", "20000 1"},
    {"domain", "ux_domain_fqdn", "100000 1"},
    {"domain", "ix_domain_registrable", "100000 10"},
    {"domain_resolution", "ux_resolution", "200000 2 1 1"},
    {"domain_resolution", "ix_resolution_by_endpoint", "200000 10"},
    {"flow_observation", "", "10000"},
    {"app_endpoint_usage", "ux_app_usage", "1000000 5000 2 1 1 1"},
    {"app_endpoint_usage", "ix_app_usage_app", "1000000 5000 2"},
    {"app_endpoint_usage", "ix_app_usage_name", "1000000 5000 2 1"},
    {"app_endpoint_usage", "ix_app_usage_group", "1000000 5000 20 2 1"},
    {"app_endpoint_usage", "ix_app_usage_count", "1000000 5000 50"},
    {"app_endpoint_usage", "ix_app_usage_bytes", "1000000 5000 2"},
    {"app_endpoint_usage", "ix_app_usage_first_seen", "1000000 2"},
    {"app_endpoint_usage", "ix_app_usage_endpoint", "1000000 50"},
    {"app_endpoint_usage", "ix_app_usage_domain", "1000000 10 1 1"},
    {"app_endpoint_daily", "ux_app_daily_by_day", "10000000 25000 125 2 1 1 1"},
    {"app_endpoint_daily", "ix_app_daily_change", "10000000 100"},
    {"app_usage_totals", "", "200"},
    {"app_day_activity", "app_day_activity", "80000 200 1"},
    {"run", "", "100"},
    {"run_destination", "ux_run_destination", "10000 100 20 2 1 1 1"},
    {"run_lookup", "ux_run_lookup", "10000 100 20 2 1"},
    {"capture_loss", "ix_capture_loss_end", "1000 1"},
};

// The rows of a table of unknown shape.
constexpr std::string_view kDefaultRows = "1000";

// The row count a table's rows give it: the first number of any of them.
std::string_view RowsOf(std::string_view table) {
  for (const Shape& shape : kShapes) {
    if (shape.table == table) return shape.stat.substr(0, shape.stat.find(' '));
  }
  return kDefaultRows;
}

std::size_t WordCount(std::string_view text) {
  std::size_t words = 0;
  for (std::size_t at = 0; at < text.size(); ++words) {
    const std::size_t space = text.find(' ', at);
    at = space == std::string_view::npos ? text.size() : space + 1;
  }
  return words;
}

// The numbers of `index` (its key `columns` long) of `table`.
std::string StatOf(std::string_view table, std::string_view index, std::size_t columns) {
  for (const Shape& shape : kShapes) {
    if (shape.table == table && shape.index == index && WordCount(shape.stat) == columns + 1) {
      return std::string(shape.stat);
    }
  }
  std::string stat(RowsOf(table));
  for (std::size_t i = 0; i < columns; ++i) stat += i == 0 ? " 10" : " 1";
  return stat;
}

}  // namespace

Result<std::vector<PlannerStat>> MissingPlannerStats(sqlite3* db) {
  std::set<std::pair<std::string, std::string>> present;
  if (TRY(HasTable(db, "sqlite_stat1"))) {
    Statement stmt = TRY(Statement::Prepare(db, "SELECT tbl, COALESCE(idx, '') FROM sqlite_stat1"));
    while (TRY(stmt.Step())) present.emplace(stmt.ColumnText(0), stmt.ColumnText(1));
  }
  struct Table {
    std::string name;
    bool without_rowid = false;
  };
  std::vector<Table> tables;
  {
    Statement stmt = TRY(Statement::Prepare(
        db,
        "SELECT name, wr FROM pragma_table_list WHERE schema = 'main' AND type = 'table' "
        "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name"));
    while (TRY(stmt.Step())) {
      tables.push_back({.name = stmt.ColumnText(0), .without_rowid = stmt.ColumnInt64(1) != 0});
    }
  }
  Statement indexes = TRY(Statement::Prepare(
      db, "SELECT name, origin FROM pragma_index_list(?) ORDER BY name"));
  Statement columns = TRY(Statement::Prepare(db, "SELECT COUNT(*) FROM pragma_index_info(?)"));
  std::vector<PlannerStat> missing;
  for (const Table& t : tables) {
    const std::string& table = t.name;
    struct Key {
      std::string label;  // in sqlite_stat1: the key of a WITHOUT ROWID table is the table
      std::string index;
      std::size_t columns = 0;
    };
    std::vector<Key> keys;
    indexes.Bind(1, table);
    TRY(EachRow(indexes, [&] {
      std::string index = indexes.ColumnText(0);
      const bool table_key = t.without_rowid && indexes.ColumnText(1) == "pk";
      keys.push_back({.label = table_key ? table : index, .index = index, .columns = 0});
    }));
    for (Key& key : keys) {
      columns.Bind(1, key.index);
      TRY(columns.Step());
      key.columns = static_cast<std::size_t>(columns.ColumnInt64(0));
      columns.Reset();
    }
    if (keys.empty() && !present.contains({table, ""})) {
      missing.push_back({.table = table, .index = "", .stat = std::string(RowsOf(table))});
    }
    for (const Key& key : keys) {
      if (present.contains({table, key.label})) continue;
      missing.push_back(
          {.table = table, .index = key.label, .stat = StatOf(table, key.label, key.columns)});
    }
  }
  return missing;
}

Status WritePlannerStats(sqlite3* db) {
  const std::vector<PlannerStat> missing = TRY(MissingPlannerStats(db));
  if (missing.empty()) return Ok();
  // Makes sqlite_stat1 where it is missing, and reads nothing of the file's tables.
  TRY(Exec(db, "ANALYZE sqlite_schema"));
  Statement insert = TRY(Statement::Prepare(
      db, "INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES (?1, NULLIF(?2, ''), ?3)"));
  for (const PlannerStat& row : missing) {
    insert.Bind(1, row.table).Bind(2, row.index).Bind(3, row.stat);
    TRY(insert.RunAndReset());
  }
  // The planner reads the statistics when it loads the schema; this has it read them again.
  return Exec(db, "ANALYZE sqlite_schema");
}

Status EnsurePlannerStats(sqlite3* db) {
  if (TRY(MissingPlannerStats(db)).empty()) return Ok();
  Transaction tx = TRY(Transaction::Begin(db));
  TRY(WritePlannerStats(db));
  return tx.Commit();
}

}  // namespace vantrel::store
