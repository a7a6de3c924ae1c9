#include "store/rollup.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "store/activity.h"
#include "store/hour_rows.h"
#include "store/sort_keys.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace vantrel::store {
namespace {

// The raw rows of the window: the flow ids above the mark up to the greatest committed one.
constexpr std::string_view kWindow =
    "SELECT process_id, COALESCE(domain_id, 0), endpoint_id, remote_port, l4_protocol, "
    "attribution_rank, observed_at, COALESCE(bytes_out, 0), COALESCE(bytes_in, 0), ech, "
    "connections, first_at "
    "FROM flow_observation WHERE flow_id > ?1 AND flow_id <= ?2";
// The first rollup of a file written before the flow-id mark existed: of the rows present,
// those newer than the time mark (?3) are the ones not rolled up yet.
constexpr std::string_view kAfterTimeMark = " AND observed_at > ?3";

// A new row takes its sort keys from its domain (parameter 2). The rollup looks a row up
// before it writes it, so an existing row is changed by kUpdateUsage instead.
const std::string& InsertUsageSql() {
  static const std::string kSql = fmt::format(
      "INSERT INTO app_endpoint_usage (app_id, domain_id, endpoint_id, remote_port, l4_protocol, "
      "best_attr_rank, first_seen, last_seen, observation_count, total_bytes_out, total_bytes_in, "
      "last_aggregated_at, ech, change_seq, name_key, group_key) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,{},{})",
      NameKeyOfDomainSql("?2"), GroupKeyOfDomainSql("?2"));
  return kSql;
}

// The usage row of a key (parameters 1 to 5 as BindKey binds them), through ux_app_usage.
constexpr std::string_view kFindUsage =
    "SELECT usage_id, first_seen FROM app_endpoint_usage WHERE app_id = ?1 "
    "AND COALESCE(domain_id, 0) = COALESCE(?2, 0) AND endpoint_id = ?3 AND remote_port = ?4 "
    "AND l4_protocol = ?5";

// An existing usage row takes the window's totals. Only the columns named in the SET list have
// their indexes rewritten, so the first sighting, which two indexes hold and a revisit almost
// never moves, is set by kUpdateUsageFirstSeen alone, when it moves earlier.
constexpr std::string_view kUpdateUsage =
    "UPDATE app_endpoint_usage SET last_seen = MAX(last_seen, ?1), "
    "observation_count = observation_count + ?2, "
    "total_bytes_out = COALESCE(total_bytes_out, 0) + ?3, "
    "total_bytes_in = COALESCE(total_bytes_in, 0) + ?4, "
    "best_attr_rank = MAX(best_attr_rank, ?5), ech = MAX(ech, ?6), last_aggregated_at = ?7, "
    "change_seq = ?8 WHERE usage_id = ?9";
constexpr std::string_view kUpdateUsageFirstSeen =
    "UPDATE app_endpoint_usage SET first_seen = ?1 WHERE usage_id = ?2";

constexpr std::string_view kUpsertDaily =
    "INSERT INTO app_endpoint_daily (app_id, domain_id, endpoint_id, remote_port, l4_protocol, "
    "day, best_attr_rank, first_seen, last_seen, observation_count, bytes_out, bytes_in, ech, "
    "change_seq) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
    "ON CONFLICT(day, app_id, endpoint_id, COALESCE(domain_id,0), remote_port, l4_protocol) "
    "DO UPDATE SET first_seen = CASE WHEN excluded.observation_count > 0 "
    "THEN MIN(app_endpoint_daily.first_seen, excluded.first_seen) "
    "ELSE app_endpoint_daily.first_seen END, "
    "last_seen = MAX(app_endpoint_daily.last_seen, excluded.last_seen), "
    "observation_count = app_endpoint_daily.observation_count + excluded.observation_count, "
    "bytes_out = app_endpoint_daily.bytes_out + excluded.bytes_out, "
    "bytes_in = app_endpoint_daily.bytes_in + excluded.bytes_in, "
    "best_attr_rank = MAX(app_endpoint_daily.best_attr_rank, excluded.best_attr_rank), "
    "ech = MAX(app_endpoint_daily.ech, excluded.ech), change_seq = excluded.change_seq";

// The key of a usage row, and with `day` that of a day row. A domain_id of 0 stands for none
// (ids start at 1). The day is the first ten characters of the fixed-width UTC observed_at.
struct FoldKey {
  std::int64_t app_id = 0;
  std::int64_t endpoint_id = 0;
  std::int64_t domain_id = 0;
  std::int64_t port = 0;
  std::string protocol;
  std::string day;

  bool operator==(const FoldKey&) const = default;
  // The order of the rows as they are written: that of the usage table's key.
  auto operator<=>(const FoldKey&) const = default;
};

struct FoldKeyHash {
  std::size_t operator()(const FoldKey& k) const {
    std::size_t h = std::hash<std::int64_t>{}(k.app_id);
    for (const std::int64_t v : {k.domain_id, k.endpoint_id, k.port}) {
      h = (h ^ std::hash<std::int64_t>{}(v)) * 0x100000001b3ULL;
    }
    h = (h ^ std::hash<std::string>{}(k.protocol)) * 0x100000001b3ULL;
    return h ^ std::hash<std::string>{}(k.day);
  }
};

// The earlier of two timestamp texts, an empty one standing for none.
void KeepEarliest(std::string& kept, std::string_view seen) {
  if (!seen.empty() && (kept.empty() || seen < kept)) kept = seen;
}

// The totals of the raw rows of one key. Each connection counts once: a row of a later part of
// a connection (no connections of its own) adds its bytes and its last sighting (and what it
// tells of the name, its rank and ECH mark), and its first packet only stands in for the first
// sighting of a row that holds no connection at all.
struct Totals {
  std::int64_t best_rank = 0;
  std::string first_seen;  // the first packet of the earliest connection counted; empty: none
  std::string earliest;    // the first packet of the earliest row, counted or not
  std::string last_seen;
  std::int64_t count = 0;  // connections
  std::int64_t bytes_out = 0;
  std::int64_t bytes_in = 0;
  bool ech = false;  // a connection of the key used ECH

  void Add(std::int64_t rank, std::string_view first, std::string_view last,
           std::int64_t connections, std::int64_t out, std::int64_t in, bool used_ech) {
    best_rank = last_seen.empty() ? rank : std::max(best_rank, rank);
    if (connections > 0) KeepEarliest(first_seen, first);
    KeepEarliest(earliest, first);
    if (last > last_seen) last_seen = last;
    count += connections;
    bytes_out += out;
    bytes_in += in;
    ech = ech || used_ech;
  }
  void Add(const Totals& t) {
    Add(t.best_rank, t.first_seen, t.last_seen, t.count, t.bytes_out, t.bytes_in, t.ech);
    KeepEarliest(earliest, t.earliest);
  }
  // The first sighting a row of these totals is written with: the upserts keep a row's own
  // when these count no connection. A day row's is not before its day began.
  std::string FirstSeen(std::string_view day = {}) const {
    std::string first = count > 0 ? first_seen : earliest;
    if (!day.empty()) {
      const std::string day_start = fmt::format("{}T00:00:00.000Z", day);
      if (first < day_start) first = day_start;
    }
    return first;
  }
};

using Folded = std::unordered_map<FoldKey, Totals, FoldKeyHash>;

// The day rows of the window's raw rows, read in one pass over them, their hour rows, and the
// greatest observed_at among them (empty when none).
struct Window {
  Folded days;
  HourFold hours;
  std::string last_seen;
};

Result<Window> FoldWindow(sqlite3* db, std::int64_t after, std::int64_t upto,
                          const std::string* time_mark) {
  // The application of each process, read once: there are few processes and many rows.
  std::unordered_map<std::int64_t, std::int64_t> app_of;
  {
    Statement procs = TRY(Statement::Prepare(db, "SELECT process_id, app_id FROM process"));
    while (TRY(procs.Step())) app_of.emplace(procs.ColumnInt64(0), procs.ColumnInt64(1));
  }
  Statement rows = TRY(Statement::Prepare(
      db, std::string(kWindow) + std::string(time_mark != nullptr ? kAfterTimeMark : "")));
  rows.Bind(1, after).Bind(2, upto);
  if (time_mark != nullptr) rows.Bind(3, *time_mark);
  sqlite3_stmt* stmt = rows.Get();
  Window w;
  FoldKey key;
  while (TRY(rows.Step())) {
    // A row whose process is gone has no application: the join of the earlier form skipped it.
    const auto app = app_of.find(sqlite3_column_int64(stmt, 0));
    if (app == app_of.end()) continue;
    const auto text = [stmt](int col) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      return p == nullptr
                 ? std::string_view()
                 : std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
    };
    const std::string_view seen = text(6);
    // A row's first packet is its first_at, never after its observation; none: the observation.
    std::string_view first = text(11);
    if (first.empty() || first > seen) first = seen;
    key.app_id = app->second;
    key.domain_id = sqlite3_column_int64(stmt, 1);
    key.endpoint_id = sqlite3_column_int64(stmt, 2);
    key.port = sqlite3_column_int64(stmt, 3);
    key.protocol.assign(text(4));
    key.day.assign(seen.substr(0, 10));
    w.days[key].Add(sqlite3_column_int64(stmt, 5), first, seen, sqlite3_column_int64(stmt, 10),
                    sqlite3_column_int64(stmt, 7), sqlite3_column_int64(stmt, 8),
                    sqlite3_column_int64(stmt, 9) != 0);
    w.hours.Add(key.app_id, key.domain_id, key.endpoint_id, key.port, key.protocol, seen,
                sqlite3_column_int64(stmt, 10), sqlite3_column_int64(stmt, 7),
                sqlite3_column_int64(stmt, 8));
    if (seen > w.last_seen) w.last_seen = seen;
  }
  return w;
}

// Binds the key's columns app_id, domain_id, endpoint_id, remote_port, l4_protocol to the
// parameters 1 to 5.
void BindKey(Statement& stmt, const FoldKey& k) {
  stmt.Bind(1, k.app_id);
  if (k.domain_id == 0) {
    stmt.BindNull(2);
  } else {
    stmt.Bind(2, k.domain_id);
  }
  stmt.Bind(3, k.endpoint_id).Bind(4, k.port).Bind(5, k.protocol);
}

// Adds the rollup's change of one usage or day row to its application's (or application and
// day's) sums.
void AddTo(ActivityDelta& a, const Totals& t, bool inserted) {
  a.destinations += inserted ? 1 : 0;
  a.count += t.count;
  a.bytes_out += t.bytes_out;
  a.bytes_in += t.bytes_in;
}

// While it lives, the connection's triggers stay silent. The rollup sets a new usage row's sort
// keys itself, so tr_app_usage_keys, the one trigger its writes would fire, has nothing to do;
// yet only its being there costs a fifth of a rollup of 10,000 keys. Statements prepared
// meanwhile run without triggers.
class TriggersOff {
 public:
  explicit TriggersOff(sqlite3* db) : db_(db) {
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  }
  ~TriggersOff() { sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr); }
  TriggersOff(const TriggersOff&) = delete;
  TriggersOff& operator=(const TriggersOff&) = delete;

 private:
  sqlite3* db_;
};

// Runs a bound upsert and says whether it inserted its row (and did not update one): only an
// insert sets the connection's last rowid, which is cleared before.
Result<bool> UpsertInserted(sqlite3* db, Statement& stmt) {
  sqlite3_set_last_insert_rowid(db, 0);
  TRY(stmt.RunAndReset());
  return sqlite3_last_insert_rowid(db) != 0;
}

// Writes the totals into the usage and day tables, in key order, and returns the number of
// usage rows inserted or updated. Sorted, the day rows of one usage row lie next to each other
// (the day is the key's last part), so each usage row is their sum, taken on the way.
// Every row written carries `change_seq`, the rollup's new flow-id mark. The summary tables
// then take the sums of what changed, per application and per application and day (they have
// no other keeper: see store/activity.h).
Result<std::int64_t> WriteFolded(sqlite3* db, const Folded& days, std::string_view now,
                                 std::int64_t change_seq) {
  std::vector<std::pair<const FoldKey*, const Totals*>> day_rows;
  day_rows.reserve(days.size());
  for (const auto& [key, totals] : days) day_rows.emplace_back(&key, &totals);
  std::sort(day_rows.begin(), day_rows.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });

  AppDeltas app_sums;
  DayDeltas day_sums;
  std::int64_t usage_rows = 0;
  {
    const TriggersOff quiet(db);
    Statement find = TRY_WRAP(Statement::Prepare(db, kFindUsage), "rollup");
    Statement insert = TRY_WRAP(Statement::Prepare(db, InsertUsageSql()), "rollup");
    Statement update = TRY_WRAP(Statement::Prepare(db, kUpdateUsage), "rollup");
    Statement earlier = TRY_WRAP(Statement::Prepare(db, kUpdateUsageFirstSeen), "rollup");
    Statement daily = TRY_WRAP(Statement::Prepare(db, kUpsertDaily), "rollup");
    const auto write_usage = [&](const FoldKey& k, const Totals& t) -> Status {
      BindKey(find, k);
      std::optional<std::pair<std::int64_t, std::string>> found;
      const auto row = find.Step();
      if (row && *row) found.emplace(find.ColumnInt64(0), find.ColumnText(1));
      find.Reset();
      if (!row) return Fail(row.error());
      const std::string first_seen = t.FirstSeen();
      if (!found) {
        BindKey(insert, k);
        insert.Bind(6, t.best_rank)
            .Bind(7, first_seen)
            .Bind(8, t.last_seen)
            .Bind(9, t.count)
            .Bind(10, t.bytes_out)
            .Bind(11, t.bytes_in)
            .Bind(12, now)
            .Bind(13, std::int64_t{t.ech})
            .Bind(14, change_seq);
        TRY(insert.RunAndReset());
        AddTo(app_sums[k.app_id], t, true);
        return Ok();
      }
      const auto& [usage_id, stored_first_seen] = *found;
      update.Bind(1, t.last_seen)
          .Bind(2, t.count)
          .Bind(3, t.bytes_out)
          .Bind(4, t.bytes_in)
          .Bind(5, t.best_rank)
          .Bind(6, std::int64_t{t.ech})
          .Bind(7, now)
          .Bind(8, change_seq)
          .Bind(9, usage_id);
      TRY(update.RunAndReset());
      // Totals without a connection of their own keep the row's first sighting.
      if (t.count > 0 && first_seen < stored_first_seen) {
        earlier.Bind(1, first_seen).Bind(2, usage_id);
        TRY(earlier.RunAndReset());
      }
      AddTo(app_sums[k.app_id], t, false);
      return Ok();
    };
    const auto same_usage_row = [](const FoldKey& a, const FoldKey& b) {
      return a.app_id == b.app_id && a.domain_id == b.domain_id && a.endpoint_id == b.endpoint_id &&
             a.port == b.port && a.protocol == b.protocol;
    };
    Totals sum;
    for (std::size_t i = 0; i < day_rows.size(); ++i) {
      const auto [k, t] = day_rows[i];
      BindKey(daily, *k);
      daily.Bind(6, k->day)
          .Bind(7, t->best_rank)
          .Bind(8, t->FirstSeen(k->day))
          .Bind(9, t->last_seen)
          .Bind(10, t->count)
          .Bind(11, t->bytes_out)
          .Bind(12, t->bytes_in)
          .Bind(13, std::int64_t{t->ech})
          .Bind(14, change_seq);
      const bool inserted = TRY_WRAP(UpsertInserted(db, daily), "rollup");
      AddTo(day_sums[{k->day, k->app_id}], *t, inserted);
      sum.Add(*t);
      if (i + 1 == day_rows.size() || !same_usage_row(*k, *day_rows[i + 1].first)) {
        TRY_WRAP(write_usage(*k, sum), "rollup");
        sum = Totals();
        ++usage_rows;
      }
    }
  }
  TRY_WRAP(AddActivity(db, app_sums, day_sums), "rollup");
  return usage_rows;
}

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
  // Each raw row is read once, into the totals of its key and day; the usage rows are the sums
  // of the day rows, written in the same transaction under the same mark.
  const bool after_time_mark = !mark.flow_id && !mark.hwm.empty();
  const Window window = TRY_WRAP(
      FoldWindow(db, mark.flow_id.value_or(0), mark.newest, after_time_mark ? &mark.hwm : nullptr),
      "rollup");
  const std::int64_t changed = TRY(WriteFolded(db, window.days, now, mark.newest));
  TRY_WRAP(window.hours.Write(db), "rollup");

  TRY(Store::SetMeta(conn, kFlowIDMarkKey, std::to_string(mark.newest)));
  if (window.last_seen > mark.hwm) TRY(Store::SetMeta(conn, kHWMKey, window.last_seen));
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
  // is NULL, which deletes nothing. The sums of the days pruned go with them: every day row of
  // those days is gone.
  Transaction tx = TRY(Transaction::Begin(db));
  std::string cutoff;
  {
    Statement day = TRY(Statement::Prepare(db, "SELECT date(?, ?)"));
    day.Bind(1, now).Bind(2, fmt::format("-{} days", keep_days - 1));
    TRY(day.Step());
    if (day.ColumnIsNull(0)) return 0;
    cutoff = day.ColumnText(0);
  }
  // The usage rows whose last change only the pruned rows record are found another way by
  // the next push (store/changes.h).
  // The unary + keeps the planner from reading ix_app_daily_change backwards through every row
  // for the greatest mark: the rows to prune are those to read, through the key led by day.
  Statement newest =
      TRY(Statement::Prepare(db, "SELECT MAX(+change_seq) FROM app_endpoint_daily WHERE day < ?"));
  newest.Bind(1, cutoff);
  TRY(newest.Step());
  if (!newest.ColumnIsNull(0)) {
    const std::int64_t mark = newest.ColumnInt64(0);
    const std::string kept = TRY(MetaValue(db, kPrunedChangeKey)).value_or("");
    std::int64_t was = -1;
    std::from_chars(kept.data(), kept.data() + kept.size(), was);
    if (mark > was) TRY(Store::SetMeta(conn, kPrunedChangeKey, std::to_string(mark)));
  }
  Statement del = TRY(Statement::Prepare(db, "DELETE FROM app_endpoint_daily WHERE day < ?"));
  del.Bind(1, cutoff);
  TRY(del.Run());
  const std::int64_t pruned = sqlite3_changes64(db);
  TRY(DropActivityBefore(db, cutoff));
  Statement losses =
      TRY(Statement::Prepare(db, "DELETE FROM capture_loss WHERE ended_at < ?"));
  losses.Bind(1, cutoff);
  TRY(losses.Run());
  TRY(tx.Commit());
  return pruned;
}

}  // namespace vantrel::store
