// The per-application sums of the usage and day rows (app_usage_totals, app_day_activity) that
// the dashboard's application list reads. This code alone keeps them: the rollup adds what it
// changed, once per application and per application and day, and every other writer of usage or
// day rows (pruning, deleting or moving rows, upgrading a file) has the sums of what it touched
// made again from the rows here, in the same transaction as its change.
#ifndef VANTREL_STORE_ACTIVITY_H_
#define VANTREL_STORE_ACTIVITY_H_

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "store/store.h"

namespace vantrel::store {

// What one writer added to an application's rows, or to its rows of one day.
struct ActivityDelta {
  std::int64_t destinations = 0;  // rows inserted
  std::int64_t count = 0;
  std::int64_t bytes_out = 0;
  std::int64_t bytes_in = 0;
};

using AppDeltas = std::map<std::int64_t, ActivityDelta>;
using DayDeltas = std::map<std::pair<std::string, std::int64_t>, ActivityDelta>;  // (day, app)

// The sums as the rows of the applications matching `where` (an SQL condition on the usage or
// day rows) give them: app_usage_totals's columns, and app_day_activity's.
std::string UsageTotalsQuery(std::string_view where);
std::string DayActivityQuery(std::string_view where);

// Adds the deltas to the sums. Runs inside the caller's write transaction; errors are the
// database error.
Status AddActivity(sqlite3* db, const AppDeltas& apps, const DayDeltas& days);

// Makes the sums of the applications `app_ids` again from their usage and day rows (an
// application without rows keeps no sums). Runs inside the caller's write transaction; errors
// are the database error.
Status RecountActivity(sqlite3* db, std::span<const std::int64_t> app_ids);

// Makes every sum again from the rows, as an upgrade does.
Status RecountAllActivity(sqlite3* db);

// Drops the sums of the days before `day` ('YYYY-MM-DD'), whose day rows were all pruned.
Status DropActivityBefore(sqlite3* db, std::string_view day);

// For a writer outside the store (a test, a repair): deletes `sql`'s usage or day rows, or
// changes them, with the sums of `app_ids` (those whose rows it touches, before and after)
// made again in the same transaction. Errors are the database error; nothing is kept then.
Status ChangeUsageRows(Store& store, const char* sql, std::span<const std::int64_t> app_ids);

}  // namespace vantrel::store

#endif  // VANTREL_STORE_ACTIVITY_H_
