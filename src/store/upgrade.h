// Brings database files written by earlier versions up to the current table forms, where the
// idempotent schema script alone cannot (CREATE ... IF NOT EXISTS leaves existing tables as they
// are).
#ifndef VANTREL_STORE_UPGRADE_H_
#define VANTREL_STORE_UPGRADE_H_

#include <sqlite3.h>

#include <array>
#include <string_view>

#include "base/error.h"

namespace vantrel::store {

// A column of the schema script that files stamped with a version before `since` may lack
// (unstamped files count as version 0). MigrateSchema adds it with `definition`, which must
// give every existing row a value.
struct AddedColumn {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
  int since = 0;
};

inline constexpr std::array<AddedColumn, 18> kAddedColumns = {{
    {"flow_observation", "attribution_rank", "INTEGER NOT NULL DEFAULT 1", 1},
    {"flow_observation", "ech", "INTEGER NOT NULL DEFAULT 0", 3},
    {"app_endpoint_usage", "ech", "INTEGER NOT NULL DEFAULT 0", 3},
    {"app_endpoint_daily", "ech", "INTEGER NOT NULL DEFAULT 0", 3},
    // The change marks of the fleet's pushes (kChangeMarkVersion).
    {"app_endpoint_usage", "change_seq", "INTEGER NOT NULL DEFAULT 0", 5},
    {"app_endpoint_daily", "change_seq", "INTEGER NOT NULL DEFAULT 0", 5},
    // The run a flow belongs to (kRunVersion).
    {"flow_observation", "run_id", "INTEGER", 8},
    // The usage rows' sort keys (kSortKeyVersion), filled by FillSortKeys.
    {"app_endpoint_usage", "name_key", "TEXT", 9},
    {"app_endpoint_usage", "group_key", "TEXT", 9},
    // The connection count and first packet time of a flow (kConnectionCountVersion).
    {"flow_observation", "connections", "INTEGER NOT NULL DEFAULT 1", 11},
    {"flow_observation", "first_at", "TEXT", 11},
    // The Linux facts of an application and its processes (kLinuxIdentityVersion).
    {"application", "package", "TEXT", 12},
    {"application", "container_runtime", "TEXT", 12},
    {"application", "container_id", "TEXT", 12},
    {"application", "container_name", "TEXT", 12},
    {"application", "container_image", "TEXT", 12},
    {"application", "pod_uid", "TEXT", 12},
    {"process", "unit", "TEXT", 12},
}};

// The columns of the day row that an upgrade gives each usage row of a file made before the
// day table (FillDailyTable), as a select list over app_endpoint_usage: app_id to ech, in the
// day table's order, without daily_id and change_seq. The day row's first sighting is the
// usage row's when that fell on the same day; otherwise the last sighting is the only time of
// that day known.
inline constexpr std::string_view kDailyColumnsOfUsage =
    "app_id, domain_id, endpoint_id, remote_port, l4_protocol, substr(last_seen, 1, 10) AS day, "
    "best_attr_rank, CASE WHEN substr(first_seen, 1, 10) = substr(last_seen, 1, 10) "
    "THEN first_seen ELSE last_seen END AS first_seen, last_seen, observation_count, "
    "COALESCE(total_bytes_out, 0) AS bytes_out, COALESCE(total_bytes_in, 0) AS bytes_in, ech";

// Adds every column of kAddedColumns that its table (if present) lacks; an attribution_rank
// column added so is filled in from each row's domain_attribution label. Runs inside the
// caller's write transaction; errors are the database error.
Status AddMissingColumns(sqlite3* db);

// Brings an earlier flow_observation table into the current form, keeping every row and its
// id: adds the missing columns (AddMissingColumns), and rebuilds a table whose flow ids may be
// reused (declared without AUTOINCREMENT). `schema`
// is the schema script, already applied once. A no-op for current files. Runs inside the
// caller's write transaction (MigrateSchema's), which also keeps other processes from doing the
// same at the same time. Errors are the database error; the caller's transaction is then to be
// rolled back.
Status UpgradeFlowTable(sqlite3* db, std::string_view schema);

// Gives every usage row of a file made before the day table existed one day row: the day of
// its last sighting, holding its whole count, bytes, best rank and ECH mark (the days of the
// earlier sightings were not kept). A day row that already exists for that key and day is left as
// it is. Runs inside the caller's write transaction (MigrateSchema's), on a file to which the
// schema script has been applied; errors are the database error.
Status FillDailyTable(sqlite3* db);

// Drops the indexes that files made before version 3 keep on flow_observation. Runs inside the
// caller's write transaction (MigrateSchema's); errors are the database error.
Status DropFlowTableIndexes(sqlite3* db);

// Drops the triggers that kept the per-application sums in files made before version 10 (the
// store's code keeps them now, store/activity.h; a file made before version 7 has its sums
// made by RecountAllActivity). Runs inside the caller's write transaction (MigrateSchema's);
// errors are the database error.
Status DropActivityTriggers(sqlite3* db);

// Drops the indexes that version 12 replaced: the day rows' key led by the application and
// their index by day (both now ux_app_daily_by_day), the resolutions' index by address and
// last sighting, and the usage rows' index by change mark (their changes are found through the
// day rows'; the mark of the day rows pruned, kPrunedChangeKey, starts at the newest rollup's).
// Runs inside the caller's write transaction (MigrateSchema's); errors are the database error.
Status DropReplacedIndexes(sqlite3* db);

// Sets the sort keys of every usage row of a file made before version 9 from its domain row.
// Runs inside the caller's write transaction (MigrateSchema's), after the schema script;
// errors are the database error.
Status FillSortKeys(sqlite3* db);

}  // namespace vantrel::store

#endif  // VANTREL_STORE_UPGRADE_H_
