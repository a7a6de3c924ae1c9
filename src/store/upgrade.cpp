#include "store/upgrade.h"

#include <fmt/format.h>

#include <string>

#include "base/strings.h"
#include "model/model.h"
#include "store/sort_keys.h"
#include "store/sqlite.h"

namespace vantrel::store {
namespace {

Result<bool> FlowIDsAreNeverReused(sqlite3* db) {
  Statement stmt = TRY(Statement::Prepare(
      db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'flow_observation'"));
  if (!TRY(stmt.Step())) return Fail(Error("flow_observation table missing"));
  return ToLowerASCII(stmt.ColumnText(0)).find("autoincrement") != std::string::npos;
}

// The old indexes go first, so that none is left on the renamed table; the old table is
// renamed out of the way and copied over, ids included. The new table's
// sequence starts above the greatest copied id.
constexpr const char* kMoveAside =
    "DROP INDEX IF EXISTS ix_flow_proc_time;"
    "DROP INDEX IF EXISTS ix_flow_endpoint;"
    "DROP INDEX IF EXISTS ix_flow_rollupkey;"
    "ALTER TABLE flow_observation RENAME TO flow_observation_upgrading;";

constexpr const char* kCopyBack =
    "INSERT INTO flow_observation (flow_id, process_id, endpoint_id, domain_id, "
    "domain_attribution, remote_port, l4_protocol, l7_protocol, direction, observed_at, "
    "bytes_out, bytes_in, collector_host, attribution_rank, ech) "
    "SELECT flow_id, process_id, endpoint_id, domain_id, domain_attribution, remote_port, "
    "l4_protocol, l7_protocol, direction, observed_at, bytes_out, bytes_in, collector_host, "
    "attribution_rank, ech FROM flow_observation_upgrading ORDER BY flow_id;"
    "DROP TABLE flow_observation_upgrading;";

// Whether `table` exists and lacks `column`.
Result<bool> LacksColumn(sqlite3* db, std::string_view table, std::string_view column) {
  Statement stmt = TRY(Statement::Prepare(
      db, "SELECT count(*), coalesce(sum(name = ?2), 0) FROM pragma_table_info(?1)"));
  stmt.Bind(1, table).Bind(2, column);
  TRY(stmt.Step());
  return stmt.ColumnInt64(0) > 0 && stmt.ColumnInt64(1) == 0;
}

// Fills the rank column of a table written before it existed. The ranks come from the labels
// through the model, so the label of every rank is spelt in one place only.
Status FillAttributionRank(sqlite3* db) {
  Statement fill = TRY(Statement::Prepare(
      db, "UPDATE flow_observation SET attribution_rank = ? WHERE domain_attribution = ?"));
  using model::Attribution;
  for (const Attribution attribution : {Attribution::kReverseDns, Attribution::kDnsCorrelated,
                                        Attribution::kDirectHttpHost, Attribution::kDirectSni}) {
    fill.Bind(1, std::int64_t{model::AttributionRank(attribution)})
        .Bind(2, model::AttributionLabel(attribution));
    TRY(fill.RunAndReset());
  }
  return Ok();
}

constexpr std::string_view kFillDaily =
    "INSERT INTO app_endpoint_daily (app_id, domain_id, endpoint_id, remote_port, l4_protocol, "
    "day, best_attr_rank, first_seen, last_seen, observation_count, bytes_out, bytes_in, ech) "
    "SELECT {} FROM app_endpoint_usage WHERE true "
    "ON CONFLICT(day, app_id, endpoint_id, COALESCE(domain_id, 0), remote_port, l4_protocol) "
    "DO NOTHING";

}  // namespace

Status AddMissingColumns(sqlite3* db) {
  for (const AddedColumn& added : kAddedColumns) {
    if (!TRY(LacksColumn(db, added.table, added.column))) continue;
    // The names are the constants above, never input.
    TRY(Exec(db, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", added.table, added.column,
                             added.definition)
                     .c_str()));
    if (added.column == "attribution_rank") TRY(FillAttributionRank(db));
  }
  return Ok();
}

Status FillDailyTable(sqlite3* db) {
  return Exec(db, fmt::format(fmt::runtime(kFillDaily), kDailyColumnsOfUsage).c_str());
}

// ---- version 3: the raw flow table without indexes ----------------------------------------
// Files of earlier versions carry three indexes on flow_observation that no query reads and
// every insert paid for.
Status DropFlowTableIndexes(sqlite3* db) {
  return Exec(db,
              "DROP INDEX IF EXISTS ix_flow_proc_time;"
              "DROP INDEX IF EXISTS ix_flow_endpoint;"
              "DROP INDEX IF EXISTS ix_flow_rollupkey;");
}
// ---- end of version 3 ----------------------------------------------------------------------

// ---- version 10: the per-application sums without triggers ---------------------------------
Status DropActivityTriggers(sqlite3* db) {
  return Exec(db,
              "DROP TRIGGER IF EXISTS tr_app_usage_insert;"
              "DROP TRIGGER IF EXISTS tr_app_usage_update;"
              "DROP TRIGGER IF EXISTS tr_app_usage_move;"
              "DROP TRIGGER IF EXISTS tr_app_usage_delete;"
              "DROP TRIGGER IF EXISTS tr_app_daily_insert;"
              "DROP TRIGGER IF EXISTS tr_app_daily_update;"
              "DROP TRIGGER IF EXISTS tr_app_daily_move;"
              "DROP TRIGGER IF EXISTS tr_app_daily_delete;");
}

// ---- version 12: indexes that a revisit rewrites little of --------------------------------
Status DropReplacedIndexes(sqlite3* db) {
  // The day rows pruned before cannot be told apart any more: a push from a mark before this
  // upgrade reads every usage row once (store/changes.h).
  return Exec(db,
              "DROP INDEX IF EXISTS ux_app_daily;"
              "DROP INDEX IF EXISTS ix_app_daily_day;"
              "DROP INDEX IF EXISTS ix_resolution_endpoint;"
              "DROP INDEX IF EXISTS ix_app_usage_change;"
              "DROP INDEX IF EXISTS ux_process_identity;"
              "INSERT INTO meta (key, value) SELECT 'daily_pruned_change', "
              "COALESCE((SELECT value FROM meta WHERE key = 'rollup_flow_id'), '0') WHERE true "
              "ON CONFLICT (key) DO NOTHING;");
}

// ---- version 9: the usage rows' sort keys ---------------------------------------------------
Status FillSortKeys(sqlite3* db) {
  return Exec(db, fmt::format("UPDATE app_endpoint_usage SET name_key = {}, group_key = {}",
                              NameKeyOfDomainSql("app_endpoint_usage.domain_id"),
                              GroupKeyOfDomainSql("app_endpoint_usage.domain_id"))
                      .c_str());
}

Status UpgradeFlowTable(sqlite3* db, std::string_view schema) {
  // The columns first, so that a rebuild below copies them with the others.
  TRY(AddMissingColumns(db));
  if (TRY(FlowIDsAreNeverReused(db))) return Ok();
  TRY(Exec(db, kMoveAside));
  TRY(Exec(db, std::string(schema).c_str()));
  return Exec(db, kCopyBack);
}

}  // namespace vantrel::store
