#include "store/rollup.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>

#include "base/strings.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace vantrel::store {
namespace {

#define VANTREL_ROLLUP_WINDOW                                                                 \
  "FROM flow_observation f JOIN process p ON p.process_id = f.process_id "                     \
  "WHERE f.flow_id > ?2 AND f.flow_id <= ?3 "

#define VANTREL_ROLLUP_INSERT                                                                 \
  "INSERT INTO app_endpoint_usage (app_id, domain_id, endpoint_id, remote_port, l4_protocol, " \
  "best_attr_rank, first_seen, last_seen, observation_count, total_bytes_out, total_bytes_in, " \
  "last_aggregated_at, change_seq) "                                                           \
  "SELECT p.app_id, f.domain_id, f.endpoint_id, f.remote_port, f.l4_protocol, "                \
  "MAX(f.attribution_rank), "                                                                  \
  "MIN(f.observed_at), MAX(f.observed_at), COUNT(*), COALESCE(SUM(f.bytes_out),0), "           \
  "COALESCE(SUM(f.bytes_in),0), ?1, ?3 " VANTREL_ROLLUP_WINDOW

#define VANTREL_ROLLUP_UPSERT                                                                 \
  "GROUP BY p.app_id, f.domain_id, f.endpoint_id, f.remote_port, f.l4_protocol "               \
  "ON CONFLICT(app_id, endpoint_id, COALESCE(domain_id,0), remote_port, l4_protocol) "         \
  "DO UPDATE SET first_seen = MIN(app_endpoint_usage.first_seen, excluded.first_seen), "       \
  "last_seen = MAX(app_endpoint_usage.last_seen, excluded.last_seen), "                        \
  "observation_count = app_endpoint_usage.observation_count + excluded.observation_count, "    \
  "total_bytes_out = COALESCE(app_endpoint_usage.total_bytes_out,0) + "                        \
  "COALESCE(excluded.total_bytes_out,0), "                                                     \
  "total_bytes_in = COALESCE(app_endpoint_usage.total_bytes_in,0) + "                          \
  "COALESCE(excluded.total_bytes_in,0), "                                                      \
  "best_attr_rank = MAX(app_endpoint_usage.best_attr_rank, excluded.best_attr_rank), "         \
  "last_aggregated_at = excluded.last_aggregated_at, change_seq = excluded.change_seq"

// The day of a row is the first ten characters of its fixed-width UTC observed_at.
#define VANTREL_ROLLUP_DAILY_INSERT                                                           \
  "INSERT INTO app_endpoint_daily (app_id, domain_id, endpoint_id, remote_port, l4_protocol, " \
  "day, best_attr_rank, first_seen, last_seen, observation_count, bytes_out, bytes_in, "      \
  "change_seq) "                                                                                \
  "SELECT p.app_id, f.domain_id, f.endpoint_id, f.remote_port, f.l4_protocol, "                \
  "substr(f.observed_at, 1, 10), MAX(f.attribution_rank), MIN(f.observed_at), "                \
  "MAX(f.observed_at), COUNT(*), COALESCE(SUM(f.bytes_out),0), COALESCE(SUM(f.bytes_in),0), ?3 " \
  VANTREL_ROLLUP_WINDOW

#define VANTREL_ROLLUP_DAILY_UPSERT                                                           \
  "GROUP BY p.app_id, f.domain_id, f.endpoint_id, f.remote_port, f.l4_protocol, "              \
  "substr(f.observed_at, 1, 10) "                                                              \
  "ON CONFLICT(app_id, endpoint_id, COALESCE(domain_id,0), remote_port, l4_protocol, day) "    \
  "DO UPDATE SET first_seen = MIN(app_endpoint_daily.first_seen, excluded.first_seen), "       \
  "last_seen = MAX(app_endpoint_daily.last_seen, excluded.last_seen), "                        \
  "observation_count = app_endpoint_daily.observation_count + excluded.observation_count, "    \
  "bytes_out = app_endpoint_daily.bytes_out + excluded.bytes_out, "                            \
  "bytes_in = app_endpoint_daily.bytes_in + excluded.bytes_in, "                               \
  "best_attr_rank = MAX(app_endpoint_daily.best_attr_rank, excluded.best_attr_rank), "         \
  "change_seq = excluded.change_seq"

// The window is the flow ids above the mark up to the greatest committed one.
constexpr const char* kUpsert = VANTREL_ROLLUP_INSERT VANTREL_ROLLUP_UPSERT;
constexpr const char* kDailyUpsert = VANTREL_ROLLUP_DAILY_INSERT VANTREL_ROLLUP_DAILY_UPSERT;
// The first rollup of a file written before the flow-id mark existed: of the rows present,
// those newer than the time mark (?4) are the ones not rolled up yet.
constexpr const char* kUpsertAfterTimeMark =
    VANTREL_ROLLUP_INSERT "AND f.observed_at > ?4 " VANTREL_ROLLUP_UPSERT;
constexpr const char* kDailyUpsertAfterTimeMark =
    VANTREL_ROLLUP_DAILY_INSERT "AND f.observed_at > ?4 " VANTREL_ROLLUP_DAILY_UPSERT;

#undef VANTREL_ROLLUP_WINDOW
#undef VANTREL_ROLLUP_INSERT
#undef VANTREL_ROLLUP_UPSERT
#undef VANTREL_ROLLUP_DAILY_INSERT
#undef VANTREL_ROLLUP_DAILY_UPSERT

struct Mark {
  std::optional<std::int64_t> flow_id;  // absent before the first rollup of this form
  std::string hwm;                      // greatest observed_at rolled up; empty when none
  std::int64_t newest = 0;              // greatest committed flow id; 0 when there is none

  bool Pending() const { return newest > flow_id.value_or(0); }
};

Result<std::optional<std::string>> MetaValue(sqlite3* db, std::string_view key) {
  Statement stmt = TRY(Statement::Prepare(db, "SELECT value FROM meta WHERE key = ?"));
  stmt.Bind(1, key);
  if (!TRY(stmt.Step())) return std::nullopt;
  return stmt.ColumnText(0);
}

Result<std::optional<std::int64_t>> FlowIdMark(sqlite3* db) {
  const auto text = TRY(MetaValue(db, kFlowIDMarkKey));
  if (!text || text->empty()) return std::nullopt;
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
  if (ec != std::errc() || end != text->data() + text->size()) {
    return Fail(MakeError(ErrorCode::kCorrupt, "invalid {} {}", kFlowIDMarkKey, Quote(*text)));
  }
  return id;
}

Result<Mark> ReadMark(sqlite3* db) {
  Mark mark;
  mark.flow_id = TRY(FlowIdMark(db));
  mark.hwm = TRY(MetaValue(db, kHWMKey)).value_or("");
  Statement stmt =
      TRY(Statement::Prepare(db, "SELECT COALESCE(MAX(flow_id),0) FROM flow_observation"));
  TRY(stmt.Step());
  mark.newest = stmt.ColumnInt64(0);
  return mark;
}

// The greatest observed_at of the window's rows; a rowid range, so it costs only the new rows.
Result<std::string> WindowLastSeen(sqlite3* db, const Mark& mark) {
  Statement stmt = TRY(Statement::Prepare(
      db,
      "SELECT COALESCE(MAX(observed_at),'') FROM flow_observation "
      "WHERE flow_id > ? AND flow_id <= ?"));
  stmt.Bind(1, mark.flow_id.value_or(0)).Bind(2, mark.newest);
  TRY(stmt.Step());
  return stmt.ColumnText(0);
}

}  // namespace

Result<std::int64_t> Rollup(Store& store) {
  // A cheap look without the write lock first: a run that finds nothing new writes nothing.
  {
    const Conn conn = store.Acquire();
    if (!TRY(ReadMark(conn.Db())).Pending()) return 0;
  }
  const Conn conn = store.Acquire();
  sqlite3* db = conn.Db();
  Transaction tx = TRY(Transaction::Begin(db));
  // Read again under the write lock: no row can commit meanwhile, and a rollup of another
  // process that ran in between has moved the mark, so no row is counted twice.
  const Mark mark = TRY(ReadMark(db));
  if (!mark.Pending()) return 0;

  const std::string now = store.Now();
  const bool after_time_mark = !mark.flow_id && !mark.hwm.empty();
  Statement upsert =
      TRY_WRAP(Statement::Prepare(db, after_time_mark ? kUpsertAfterTimeMark : kUpsert), "rollup");
  upsert.Bind(1, now).Bind(2, mark.flow_id.value_or(0)).Bind(3, mark.newest);
  if (after_time_mark) upsert.Bind(4, mark.hwm);
  TRY_WRAP(upsert.Run(), "rollup");
  const std::int64_t changed = sqlite3_changes64(db);
  // The same rows into their day rows, in the same transaction under the same mark.
  Statement daily = TRY_WRAP(
      Statement::Prepare(db, after_time_mark ? kDailyUpsertAfterTimeMark : kDailyUpsert),
      "rollup");
  daily.Bind(2, mark.flow_id.value_or(0)).Bind(3, mark.newest);
  if (after_time_mark) daily.Bind(4, mark.hwm);
  TRY_WRAP(daily.Run(), "rollup");

  TRY(Store::SetMeta(conn, kFlowIDMarkKey, std::to_string(mark.newest)));
  const std::string last_seen = TRY(WindowLastSeen(db, mark));
  if (last_seen > mark.hwm) TRY(Store::SetMeta(conn, kHWMKey, last_seen));
  TRY(tx.Commit());
  return changed;
}

Result<std::int64_t> PruneFlowsBeforeHWM(Store& store) {
  const Conn conn = store.Acquire();
  sqlite3* db = conn.Db();
  const auto mark = TRY(FlowIdMark(db));
  if (!mark) return 0;
  // One statement outside a transaction is atomic on its own; the mark only moves forward,
  // so rows at or below it stay rolled up whatever happens meanwhile.
  Statement del = TRY(Statement::Prepare(db, "DELETE FROM flow_observation WHERE flow_id <= ?"));
  del.Bind(1, *mark);
  TRY(del.Run());
  return sqlite3_changes64(db);
}

Result<std::int64_t> PruneDailyRows(Store& store, int keep_days) {
  if (keep_days <= 0) {
    return Fail(MakeError(ErrorCode::kInvalidArgument, "keep days {}: must be greater than 0",
                          keep_days));
  }
  const std::string now = store.Now();
  const Conn conn = store.Acquire();
  sqlite3* db = conn.Db();
  // SQLite's date() reads the stored timestamp form; a cut-off before the calendar it knows
  // is NULL, which deletes nothing.
  Statement del = TRY(Statement::Prepare(
      db, "DELETE FROM app_endpoint_daily WHERE day < date(?, ?)"));
  del.Bind(1, now).Bind(2, fmt::format("-{} days", keep_days - 1));
  TRY(del.Run());
  return sqlite3_changes64(db);
}

}  // namespace vantrel::store
