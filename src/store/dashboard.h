// The dashboard's read records (read through query.h): the application list with
// per-application totals and a daily activity series, and pages of destinations; and a token
// of the database's change state that tells when any of these may have changed.
#ifndef VANTREL_STORE_DASHBOARD_H_
#define VANTREL_STORE_DASHBOARD_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/inventory.h"
#include "store/page_cursor.h"
#include "store/store.h"

namespace vantrel::store {

// One application's usage on one UTC day, summed over its destinations.
struct DayActivity {
  std::string day;  // YYYY-MM-DD
  std::int64_t destinations = 0;
  std::int64_t count = 0;
  std::int64_t bytes_out = 0;
  std::int64_t bytes_in = 0;
};

struct AppSummary {
  std::int64_t app_id = 0;
  std::string name;
  std::string bundle_id;  // empty when NULL
  std::string platform;
  std::int64_t destinations = 0;  // usage rows
  std::int64_t count = 0;
  std::int64_t bytes_out = 0;
  std::int64_t bytes_in = 0;
  std::string last_seen;              // empty for an application without destinations
  std::int64_t new_destinations = 0;  // first seen at or after the new window's start
  std::vector<DayActivity> days;      // days from the query's `days_from` on with activity,
                                      // oldest first
};

// Each order ends in the row id, so that no two rows tie, and each is the order of an index
// of the usage table, which a page seeks (see page_cursor.h).
enum class DestinationOrder {
  kName,       // named first, then by name (NOCASE), then port, then row id: the inventory's order
  kDomain,     // by registrable domain (NOCASE, named first), then in the name order
  kBytes,      // bytes out and in, most first; among equals the newest row (highest id) first
  kCount,      // observations, most first; likewise
  kLastSeen,   // most recent first; likewise
  kFirstSeen,  // newest first sighting first; likewise: the order of the new destinations
};

// Where the pages next to one page start: after its last row, when rows follow, and before
// its first row, unless it is the first page. A page asked for before a row (or before the end)
// that reaches the start of the list is the first page, and may hold fewer than `limit` rows:
// a walk either way meets every row once.
struct PageLinks {
  std::optional<PageCursor> next;
  std::optional<PageCursor> prev;
};

// A destination with its application.
struct AppDestination {
  std::int64_t app_id = 0;
  std::string app_name;
  Destination destination;
};

struct DestinationPage {
  bool found = false;      // the application asked for exists (always, for a list of all)
  std::int64_t total = 0;  // destinations the query keeps
  std::vector<AppDestination> rows;
  PageLinks links;
  // The application's distinct process names and their distinct non-empty executable paths,
  // byte order: for a page of one application.
  std::vector<std::string> processes;
  std::vector<std::string> executables;
};

// A short text that changes whenever the database file has taken a write from any connection
// (SQLite's data_version on a connection of its own, and the rollup marks). Thread-safe.
class ChangeProbe {
 public:
  // Opens the probe's own read-only connection to the file of `store`. A store held in memory
  // (no file yet) never changes: its token is constant.
  static std::unique_ptr<ChangeProbe> Open(const Store& store);
  Result<std::string> Token();

 private:
  explicit ChangeProbe(std::unique_ptr<Store> own) : own_(std::move(own)) {}
  std::unique_ptr<Store> own_;  // null for a store held in memory
};

}  // namespace vantrel::store

#endif  // VANTREL_STORE_DASHBOARD_H_
