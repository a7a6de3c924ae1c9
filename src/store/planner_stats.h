// The statistics SQLite's query planner reads (sqlite_stat1), written by the store itself: a
// fixed set of rows shaped like an inventory kept for a year (200 applications, a million
// destinations, ten million day rows), so that every file, new, upgraded or grown, is planned
// as the large one it may become, and a plan never changes with the file's size. Without them
// SQLite 3.40 guesses, and prefers an index that matches a GROUP BY's order to a selective one.
// No ANALYZE is ever run: it would read the whole of a large file.
#ifndef VANTREL_STORE_PLANNER_STATS_H_
#define VANTREL_STORE_PLANNER_STATS_H_

#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace vantrel::store {

// One row of sqlite_stat1: the table, the index (empty: the table's own row count, for a table
// without indexes; the table's name: the key of a WITHOUT ROWID table) and its numbers (the
// rows, then the average rows per distinct value of each leading run of the key's columns).
struct PlannerStat {
  std::string table;
  std::string index;
  std::string stat;
  bool operator==(const PlannerStat&) const = default;
};

// The rows the main database's tables and indexes lack in sqlite_stat1: the shaped row of each
// index this store knows, and for any other (or one whose columns changed) a default for its
// number of columns (ten rows per value of the first, one of the rest), after its table's rows.
// Rows already there (an ANALYZE someone ran) are kept. The database error unchanged.
Result<std::vector<PlannerStat>> MissingPlannerStats(sqlite3* db);

// Writes the missing rows (MissingPlannerStats) and has the connection read them again. Called
// where the schema is made or upgraded, inside that write transaction. The database error
// unchanged.
Status WritePlannerStats(sqlite3* db);

// For a file already current: writes the missing rows, if any, in a write transaction of its
// own; reads only when none is missing. The database error unchanged.
Status EnsurePlannerStats(sqlite3* db);

}  // namespace vantrel::store

#endif  // VANTREL_STORE_PLANNER_STATS_H_
