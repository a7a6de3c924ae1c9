/*
 * Reads every kept application with its totals, its count of new destinations and its day series,
 * and builds the text that tells whether the database has changed. ReadAppSummaries runs up to
 * three statements under one snapshot and joins their rows in memory, through a map from
 * application id to position in the result. ChangeProbe works apart from that, on a store of its
 * own.
 */
#include "store/dashboard.h"

#include <fmt/format.h>

#include <unordered_map>
#include <utility>

#include "store/query.h"
#include "store/read_rows.h"
#include "store/rollup.h"
#include "store/sqlite.h"

namespace vantrel::store {
namespace {

// Every application with its sums; its last sighting is one step down the (app_id, last_seen)
// index.
constexpr std::string_view kSummaries =
    "SELECT a.app_id, a.name, COALESCE(a.bundle_id,''), a.platform, "
    "COALESCE(t.destinations,0), COALESCE(t.observation_count,0), "
    "COALESCE(t.bytes_out,0), COALESCE(t.bytes_in,0), "
    "COALESCE((SELECT MAX(u.last_seen) FROM app_endpoint_usage u "
    "WHERE u.app_id = a.app_id),'') "
    "FROM application a LEFT JOIN app_usage_totals t ON t.app_id = a.app_id "
    "ORDER BY a.name COLLATE NOCASE, a.app_id";

// The destinations first seen since ?1, counted per application: the few last entries of the
// first-seen index, never a walk of every row in application order.
std::string NewCountsSql() {
  // An application without such destinations gets no row here, so its count stays at the 0 that
  // ReadAppSummaries gave it.
  return fmt::format("SELECT app_id, COUNT(*) FROM app_endpoint_usage WHERE {} GROUP BY app_id",
                     RecentRows("first_seen >= ?1"));
}

// The days of every application's activity from ?1 on.
constexpr std::string_view kDays =
    "SELECT app_id, day, destinations, observation_count, bytes_out, bytes_in "
    "FROM app_day_activity WHERE day >= ?1 ORDER BY day, app_id";

}  // namespace

// Lists the statements ReadAppSummaries prepares, in its order and with their parameters unbound.
// A statement added or made conditional there has to be changed here too.
std::vector<std::string> AppSummarySql(const Query& query) {
  std::vector<std::string> sql = {std::string(kSummaries)};
  if (query.window.kind == Window::Kind::kNew) sql.push_back(NewCountsSql());
  sql.emplace_back(kDays);
  return sql;
}

// The query's filter is applied to the first statement only. The later two know nothing of it, and
// their rows are dropped when the application is not in `index`.
Result<std::vector<AppSummary>> ReadAppSummaries(Store& store, const Query& query) {
  const std::string_view first_day = query.days_from;
  // Declared before the snapshot, so that it is destroyed after it.
  const Conn conn = store.AcquireReader();
  sqlite3* db = conn.Db();
  // One snapshot covers all the statements: a commit between two of them could otherwise give an
  // application days or new destinations that its totals lack.
  const ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(db));
  std::vector<AppSummary> apps;
  std::unordered_map<std::int64_t, std::size_t> index;
  {
    Statement stmt = TRY(Statement::Prepare(db, kSummaries));
    TRY(EachRow(stmt, [&] {
      if (!Keeps(query.filter, AppRow{.app_id = stmt.ColumnInt64(0),
                                      .name = stmt.ColumnText(1),
                                      .bundle_id = {},
                                      .platform = {},
                                      .processes = {},
                                      .destinations = {},
                                      .executables = {},
                                      .host = {}})) {
        return;
      }
      // Taken before the push, the size is the position the new element will have: 0 for the first
      // one kept. Positions stay good when the vector grows, where pointers would not.
      index[stmt.ColumnInt64(0)] = apps.size();
      apps.push_back(AppSummary{.app_id = stmt.ColumnInt64(0),
                                .name = stmt.ColumnText(1),
                                .bundle_id = stmt.ColumnText(2),
                                .platform = stmt.ColumnText(3),
                                .destinations = stmt.ColumnInt64(4),
                                .count = stmt.ColumnInt64(5),
                                .bytes_out = stmt.ColumnInt64(6),
                                .bytes_in = stmt.ColumnInt64(7),
                                .last_seen = stmt.ColumnText(8),
                                .new_destinations = 0,
                                .days = {}});
    }));
  }
  if (query.window.kind == Window::Kind::kNew) {
    Statement stmt = TRY(Statement::Prepare(db, NewCountsSql()));
    stmt.Bind(1, query.window.start);
    TRY(EachRow(stmt, [&] {
      if (const auto it = index.find(stmt.ColumnInt64(0)); it != index.end()) {
        apps[it->second].new_destinations = stmt.ColumnInt64(1);
      }
    }));
  }
  // Rows come by day first, so appending keeps each application's days oldest first: (Monday, 7),
  // (Monday, 9), (Tuesday, 7) leaves application 7 with Monday, then Tuesday.
  Statement days = TRY(Statement::Prepare(db, kDays));
  days.Bind(1, first_day);
  TRY(EachRow(days, [&] {
    const auto it = index.find(days.ColumnInt64(0));
    if (it == index.end()) return;
    apps[it->second].days.push_back(DayActivity{.day = days.ColumnText(1),
                                                .destinations = days.ColumnInt64(2),
                                                .count = days.ColumnInt64(3),
                                                .bytes_out = days.ColumnInt64(4),
                                                .bytes_in = days.ColumnInt64(5)});
  }));
  return apps;
}

// A failed open is not reported: it leaves the probe without a store, and Token then answers "0"
// each time. The constructor is private, which rules out make_unique.
std::unique_ptr<ChangeProbe> ChangeProbe::Open(const Store& store) {
  auto own = Store::OpenReadOnly(store.Path());
  return std::unique_ptr<ChangeProbe>(new ChangeProbe(own ? std::move(*own) : nullptr));
}

// SQLite's data_version can be compared only between reads on the same connection, hence the
// probe's own store.
Result<std::string> ChangeProbe::Token() {
  if (own_ == nullptr) return std::string("0");
  const Conn conn = own_->Acquire();
  // data_version counts the commits of other connections seen by this one; the rollup marks
  // tell apart two files (one replaced by another) at the same count.
  Statement version = TRY(Statement::Prepare(conn.Db(), "PRAGMA data_version"));
  TRY(version.Step());
  Statement marks = TRY(Statement::Prepare(
      conn.Db(), "SELECT group_concat(COALESCE(value,''), '/') FROM meta WHERE key IN (?1, ?2)"));
  marks.Bind(1, kFlowIDMarkKey);
  marks.Bind(2, kHWMKey);
  // An aggregate without GROUP BY yields one row even when neither key is in the table.
  TRY(marks.Step());
  // For instance "7.120/45" for version 7 and marks 120 and 45; callers can only compare it for
  // equality.
  return fmt::format("{}.{}", version.ColumnInt64(0), marks.ColumnText(0));
}

}  // namespace vantrel::store
