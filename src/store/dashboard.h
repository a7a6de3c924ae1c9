// The dashboard's reads: only what one screen shows, each from one snapshot. The application
// list with per-application totals and a daily activity series, one application's
// destinations filtered, sorted and paged, the applications that talk to a given destination,
// and a token of the database's change state that tells when any of these may have changed.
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
  std::int64_t new_destinations = 0;  // first seen at or after the `new_since` asked for
  std::vector<DayActivity> days;      // days from `first_day` on with activity, oldest first
};

// Every application, by name regardless of ASCII case (then id), with its totals; the days
// are those from `first_day` (YYYY-MM-DD) on. The database error unchanged.
Result<std::vector<AppSummary>> ReadAppSummaries(Store& store, std::string_view new_since,
                                                 std::string_view first_day);

// Each order ends in the row id, so that no two rows tie, and each is the order of an index
// of the usage table, which a page seeks (see page_cursor.h).
enum class DestinationOrder {
  kName,      // named first, then by name (NOCASE), then port, then row id: the inventory's order
  kDomain,    // by registrable domain (NOCASE, named first), then in the name order
  kBytes,     // bytes out and in, most first; among equals the newest row (highest id) first
  kCount,     // observations, most first; likewise
  kLastSeen,  // most recent first; likewise
};

// The token of a cursor of `order`, and back: nullopt for any token that is not a cursor of
// that order (see DecodeCursor).
std::string DestinationCursorToken(DestinationOrder order, const PageCursor& cursor);
std::optional<PageCursor> ParseDestinationCursor(DestinationOrder order, std::string_view token);

struct DestinationQuery {
  std::int64_t app_id = 0;
  // Case-insensitive substring of the domain, registrable domain or address; empty for all.
  std::string filter;
  DestinationOrder order = DestinationOrder::kName;
  std::int64_t limit = 100;
  // Where the page starts: after or before a row (a cursor of an earlier page), or, without
  // one, `offset` rows from the start (slower the deeper: every row before is read).
  std::optional<PageCursor> cursor;
  std::int64_t offset = 0;
};

// Where the pages next to one page start: after its last row, when rows follow, and before
// its first row, unless it is the first page. A page asked for before a row (or before the end)
// that reaches the start of the list is the first page, and may hold fewer than `limit` rows:
// a walk either way meets every row once.
struct PageLinks {
  std::optional<PageCursor> next;
  std::optional<PageCursor> prev;
};

struct DestinationPage {
  bool found = false;      // the application exists
  std::int64_t total = 0;  // destinations that pass the filter
  std::vector<Destination> rows;
  PageLinks links;
  std::vector<std::string> processes;    // the application's distinct process names, byte order
  std::vector<std::string> executables;  // their distinct non-empty executable paths, byte order
};

// One page of an application's destinations, read on a reader of its own (Store::AcquireReader)
// in one snapshot. The database error unchanged.
Result<DestinationPage> ReadDestinations(Store& store, const DestinationQuery& query);

// The statements that ReadDestinations and ReadNewDestinations would run for the page asked
// for, on this store's file, in order: for tests of their plans.
Result<std::vector<std::string>> DestinationPageSql(Store& store, const DestinationQuery& query);
Result<std::vector<std::string>> NewDestinationPageSql(Store& store,
                                                       const std::optional<PageCursor>& cursor);

// One application's destinations that match a search.
struct AppMatch {
  std::int64_t app_id = 0;
  std::string name;
  std::vector<Destination> destinations;  // the inventory's order
};

// The applications that talk to `target`: a domain name (the whole name, or its registrable
// domain, ASCII case ignored) or an IP address, exactly. By application name; at most `limit`
// destinations in all. The database error unchanged.
Result<std::vector<AppMatch>> SearchDestination(Store& store, std::string_view target,
                                                std::int64_t limit);

// A destination first seen at or after a time, with its application.
struct NewDestination {
  std::int64_t app_id = 0;
  std::string app_name;
  Destination destination;
};

struct NewDestinationPage {
  std::int64_t total = 0;
  std::vector<NewDestination> rows;  // newest first; among equals the newest row (highest id)
  PageLinks links;
};

// The token of a cursor of the new destinations, and back (see DecodeCursor).
std::string NewDestinationCursorToken(const PageCursor& cursor);
std::optional<PageCursor> ParseNewDestinationCursor(std::string_view token);

// The destinations of every application first seen at or after `since` (a stored timestamp),
// one page of them: from `cursor` when given, else `offset` rows from the start. Their count
// is `known_total` when given (one the caller read before at the same state of the database:
// counting reads the whole index range), else counted. The database error unchanged.
Result<NewDestinationPage> ReadNewDestinations(Store& store, std::string_view since,
                                               std::int64_t limit,
                                               const std::optional<PageCursor>& cursor,
                                               std::int64_t offset,
                                               std::optional<std::int64_t> known_total = {});

// The inventory of ReadInventory, one application at a time, from one snapshot taken on a
// reader of the cursor's own (Store::AcquireReader, so a slow reader holds up no one else):
// memory stays that of the largest application whatever the size of the whole.
class InventoryCursor {
 public:
  // Opens the cursor on a reader of `store`, held until the cursor is destroyed. Errors: the
  // database error unchanged.
  static Result<std::unique_ptr<InventoryCursor>> Open(Store& store);
  ~InventoryCursor();
  InventoryCursor(const InventoryCursor&) = delete;
  InventoryCursor& operator=(const InventoryCursor&) = delete;

  // The next application with its processes and destinations; nullopt after the last.
  Result<std::optional<AppRow>> Next();

 private:
  InventoryCursor() = default;
  std::optional<Conn> conn_;
  std::vector<AppRow> apps_;  // without processes and destinations
  std::size_t next_ = 0;
  std::unique_ptr<struct CursorStatements> stmts_;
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
