#include "store/upgrade.h"

#include <string>

#include "base/strings.h"
#include "store/sqlite.h"

namespace vantrel::store {
namespace {

Result<bool> flowIDsAreNeverReused(sqlite3* db) {
  Statement stmt = TRY(Statement::Prepare(
      db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'flow_observation'"));
  if (!TRY(stmt.Step())) return Fail(Error("flow_observation table missing"));
  return ToLowerASCII(stmt.ColumnText(0)).find("autoincrement") != std::string::npos;
}

// The old indexes go first so that the schema script creates them again on the new table;
// the old table is renamed out of the way and copied over, ids included. The new table's
// sequence starts above the greatest copied id.
constexpr const char* kMoveAside =
    "DROP INDEX IF EXISTS ix_flow_proc_time;"
    "DROP INDEX IF EXISTS ix_flow_endpoint;"
    "DROP INDEX IF EXISTS ix_flow_rollupkey;"
    "ALTER TABLE flow_observation RENAME TO flow_observation_upgrading;";

constexpr const char* kCopyBack =
    "INSERT INTO flow_observation (flow_id, process_id, endpoint_id, domain_id, "
    "domain_attribution, remote_port, l4_protocol, l7_protocol, direction, observed_at, "
    "bytes_out, bytes_in, collector_host) "
    "SELECT flow_id, process_id, endpoint_id, domain_id, domain_attribution, remote_port, "
    "l4_protocol, l7_protocol, direction, observed_at, bytes_out, bytes_in, collector_host "
    "FROM flow_observation_upgrading ORDER BY flow_id;"
    "DROP TABLE flow_observation_upgrading;";

}  // namespace

Status upgradeFlowTable(sqlite3* db, std::string_view schema) {
  if (TRY(flowIDsAreNeverReused(db))) return Ok();
  TRY(Exec(db, kMoveAside));
  TRY(Exec(db, std::string(schema).c_str()));
  return Exec(db, kCopyBack);
}

}  // namespace vantrel::store
