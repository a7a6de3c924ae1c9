// Brings database files written by earlier versions up to the current table forms, where the
// idempotent schema script alone cannot (CREATE ... IF NOT EXISTS leaves existing tables as they
// are).
#ifndef VANTREL_STORE_UPGRADE_H_
#define VANTREL_STORE_UPGRADE_H_

#include <sqlite3.h>

#include <string_view>

#include "base/error.h"

namespace vantrel::store {

// Brings an earlier flow_observation table into the current form, keeping every row and its
// id: adds the attribution_rank column, filled in from each row's domain_attribution label,
// and rebuilds a table whose flow ids may be reused (declared without AUTOINCREMENT). `schema`
// is the schema script, already applied once. A no-op for current files. Runs inside the
// caller's write transaction (MigrateSchema's), which also keeps other processes from doing the
// same at the same time. Errors are the database error; the caller's transaction is then to be
// rolled back.
Status UpgradeFlowTable(sqlite3* db, std::string_view schema);

// Gives every usage row of a file made before the day table existed one day row: the day of
// its last sighting, holding its whole count, bytes and best rank (the days of the earlier
// sightings were not kept). A day row that already exists for that key and day is left as it
// is. Runs inside the caller's write transaction (MigrateSchema's), on a file to which the
// schema script has been applied; errors are the database error.
Status FillDailyTable(sqlite3* db);

// Drops the indexes that files made before version 3 keep on flow_observation. Runs inside the
// caller's write transaction (MigrateSchema's); errors are the database error.
Status DropFlowTableIndexes(sqlite3* db);

}  // namespace vantrel::store

#endif  // VANTREL_STORE_UPGRADE_H_
