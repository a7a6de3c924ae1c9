/*
 * Keeps the hourly traffic tables: one row per hour and full destination key, and one sum per hour
 * and application. A rollup feeds raw rows to HourFold, which adds them up in memory and then
 * merges them into both tables. FillHourRows builds the same rows in SQL from flows already rolled
 * up, and PruneHourRows deletes old hours from both tables in one transaction. Hours are text of
 * the form 'YYYY-MM-DDTHH', so comparing them as text orders them by time.
 */
#include "store/hour_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "store/rollup.h"
#include "store/sqlite.h"

namespace vantrel::store {
namespace {

// Adds to an existing row instead of replacing it, since a later rollup may bring more flows of
// the same hour and key. A missing domain is 0 here, because SQLite treats NULLs in a unique key
// as distinct and the conflict would not be seen.
constexpr std::string_view kUpsertHour =
    "INSERT INTO app_endpoint_hourly (hour, app_id, endpoint_id, domain_id, remote_port, "
    "l4_protocol, connections, bytes_out, bytes_in) VALUES (?,?,?,?,?,?,?,?,?) "
    "ON CONFLICT (hour, app_id, endpoint_id, domain_id, remote_port, l4_protocol) DO UPDATE SET "
    "connections = connections + excluded.connections, "
    "bytes_out = bytes_out + excluded.bytes_out, bytes_in = bytes_in + excluded.bytes_in";

constexpr std::string_view kUpsertHourActivity =
    "INSERT INTO app_hour_activity (hour, app_id, connections, bytes_out, bytes_in) "
    "VALUES (?,?,?,?,?) ON CONFLICT (hour, app_id) DO UPDATE SET "
    "connections = connections + excluded.connections, "
    "bytes_out = bytes_out + excluded.bytes_out, bytes_in = bytes_in + excluded.bytes_in";

// The raw rows that were rolled up before, by their hour and key, as the hour rows hold them;
// ?1 is the flow-id mark, ?2 the time mark of a file without one (NULL when it has the first).
constexpr std::string_view kFillHours =
    "INSERT INTO app_endpoint_hourly (hour, app_id, endpoint_id, domain_id, remote_port, "
    "l4_protocol, connections, bytes_out, bytes_in) "
    "SELECT substr(f.observed_at, 1, 13), p.app_id, f.endpoint_id, COALESCE(f.domain_id, 0), "
    "f.remote_port, f.l4_protocol, SUM(f.connections), SUM(COALESCE(f.bytes_out, 0)), "
    "SUM(COALESCE(f.bytes_in, 0)) "
    "FROM flow_observation f JOIN process p ON p.process_id = f.process_id "
    "WHERE f.flow_id <= ?1 AND (?2 IS NULL OR f.observed_at <= ?2) "
    "GROUP BY 1, 2, 3, 4, 5, 6 "
    "ON CONFLICT (hour, app_id, endpoint_id, domain_id, remote_port, l4_protocol) DO UPDATE SET "
    "connections = connections + excluded.connections, "
    "bytes_out = bytes_out + excluded.bytes_out, bytes_in = bytes_in + excluded.bytes_in";

// Replaces the sums instead of adding to them: they are taken anew from all the hour rows, so
// whatever stood there before is not counted twice.
constexpr std::string_view kRecountHourActivity =
    "INSERT OR REPLACE INTO app_hour_activity (hour, app_id, connections, bytes_out, bytes_in) "
    "SELECT hour, app_id, SUM(connections), SUM(bytes_out), SUM(bytes_in) "
    "FROM app_endpoint_hourly GROUP BY hour, app_id";


}  // namespace

std::size_t HourFold::KeyHash::operator()(const Key& k) const {
  std::size_t h = std::hash<std::string_view>{}(std::string_view(k.hour.data(), k.hour.size()));
  // Multiplying after each field makes its position count, so the same numbers in other fields
  // tend to hash differently.
  for (const std::int64_t v : {k.app_id, k.domain_id, k.endpoint_id, k.port}) {
    h = (h ^ std::hash<std::int64_t>{}(v)) * 0x100000001b3ULL;
  }
  return h ^ std::hash<std::string>{}(k.protocol);
}

void HourFold::Add(std::int64_t app_id, std::int64_t domain_id, std::int64_t endpoint_id,
                   std::int64_t port, std::string_view protocol, std::string_view observed_at,
                   std::int64_t connections, std::int64_t bytes_out, std::int64_t bytes_in) {
  // The key is reused, so without clearing it a timestamp shorter than 13 characters would keep
  // the tail of the previous hour.
  scratch_.hour.fill('\0');
  std::copy_n(observed_at.begin(), std::min(observed_at.size(), scratch_.hour.size()),
              scratch_.hour.begin());
  scratch_.app_id = app_id;
  scratch_.domain_id = domain_id;
  scratch_.endpoint_id = endpoint_id;
  scratch_.port = port;
  scratch_.protocol.assign(protocol);
  // The key is copied into the map only when it is new; a known key just has its sums raised.
  auto it = rows_.find(scratch_);
  if (it == rows_.end()) it = rows_.emplace(scratch_, Sums{}).first;
  it->second.connections += connections;
  it->second.bytes_out += bytes_out;
  it->second.bytes_in += bytes_in;
}

// The gathered rows stay in the map afterwards, so a second call on the same object would add them
// to the tables again.
Status HourFold::Write(sqlite3* db) const {
  if (rows_.empty()) return Ok();
  // Sorts pointers to the map's entries, so no key or its protocol string is copied; they stay
  // valid because the map does not change here.
  std::vector<const std::pair<const Key, Sums>*> sorted;
  sorted.reserve(rows_.size());
  for (const auto& row : rows_) sorted.push_back(&row);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });

  Statement hour = TRY(Statement::Prepare(db, kUpsertHour));
  Statement activity = TRY(Statement::Prepare(db, kUpsertHourActivity));
  // In key order the rows of one application and hour lie next to each other: their sum is
  // taken on the way and written when the next row is of another.
  Sums sum;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& [k, s] = *sorted[i];
    // The hour array has no terminating zero, so its length must be passed along.
    const std::string_view hour_text(k.hour.data(), k.hour.size());
    hour.Bind(1, hour_text)
        .Bind(2, k.app_id)
        .Bind(3, k.endpoint_id)
        .Bind(4, k.domain_id)
        .Bind(5, k.port)
        .Bind(6, k.protocol)
        .Bind(7, s.connections)
        .Bind(8, s.bytes_out)
        .Bind(9, s.bytes_in);
    TRY(hour.RunAndReset());
    sum.connections += s.connections;
    sum.bytes_out += s.bytes_out;
    sum.bytes_in += s.bytes_in;
    // Looks ahead to see whether the group goes on. For rows of (13h, app 1), (13h, app 1), (13h,
    // app 2), the first only adds to the sum, the second writes app 1 and the third app 2.
    if (i + 1 < sorted.size() && sorted[i + 1]->first.hour == k.hour &&
        sorted[i + 1]->first.app_id == k.app_id) {
      continue;
    }
    activity.Bind(1, hour_text)
        .Bind(2, k.app_id)
        .Bind(3, sum.connections)
        .Bind(4, sum.bytes_out)
        .Bind(5, sum.bytes_in);
    TRY(activity.RunAndReset());
    sum = Sums();
  }
  return Ok();
}

// The fill adds to rows already present, so running it twice over the same flows would double
// their hour rows.
Status FillHourRows(sqlite3* db) {
  // The flow-id mark as a number (NULL when there is none) and the time mark.
  Statement marks = TRY(Statement::Prepare(
      db,
      "SELECT CAST((SELECT value FROM meta WHERE key = ?1 AND value <> '') AS INTEGER), "
      "(SELECT value FROM meta WHERE key = ?2 AND value <> '')"));
  marks.Bind(1, kFlowIDMarkKey).Bind(2, kHWMKey);
  // A SELECT without FROM gives exactly one row, with NULL for a mark that is absent or empty.
  TRY(marks.Step());
  const bool by_flow_id = !marks.ColumnIsNull(0);
  // Nothing was rolled up yet: the first rollup makes every hour row.
  if (!by_flow_id && marks.ColumnIsNull(1)) return Ok();
  Statement fill = TRY(Statement::Prepare(db, kFillHours));
  // The flow-id mark wins when both exist, and the NULL time mark switches off the time condition.
  // Otherwise the largest id lets every flow pass and the time mark alone decides.
  if (by_flow_id) {
    fill.Bind(1, marks.ColumnInt64(0)).BindNull(2);
  } else {
    fill.Bind(1, std::int64_t{INT64_MAX}).Bind(2, marks.ColumnText(1));
  }
  TRY(fill.Run());
  return Exec(db, std::string(kRecountHourActivity).c_str());
}

Result<std::int64_t> PruneHourRows(Store& store, int keep_hours) {
  if (keep_hours <= 0) {
    return Fail(MakeError(ErrorCode::kInvalidArgument, "keep hours {}: must be greater than 0",
                          keep_hours));
  }
  const std::string now = store.Now();
  const Conn conn = store.Acquire();
  sqlite3* db = conn.Db();
  Transaction tx = TRY(Transaction::Begin(db));
  // The hour text of SQLite's reading of the stored timestamp form; a cut-off before the
  // calendar it knows is NULL, which deletes nothing.
  Statement cut = TRY(Statement::Prepare(db, "SELECT strftime('%Y-%m-%dT%H', ?, ?)"));
  // One hour less than `keep_hours`, as the current hour counts. At 2024-05-01T13:45 keeping 24
  // goes back 23 hours to the cut-off 2024-04-30T14, and hours 14 to 13 make 24; keeping 1 leaves
  // the cut-off at the current hour.
  cut.Bind(1, now).Bind(2, fmt::format("-{} hours", keep_hours - 1));
  TRY(cut.Step());
  if (cut.ColumnIsNull(0)) return 0;
  const std::string cutoff = cut.ColumnText(0);
  Statement del = TRY(Statement::Prepare(db, "DELETE FROM app_endpoint_hourly WHERE hour < ?"));
  del.Bind(1, cutoff);
  TRY(del.Run());
  // Must be read before the next DELETE, which would replace the count with the number of sums
  // removed.
  const std::int64_t pruned = sqlite3_changes64(db);
  Statement sums = TRY(Statement::Prepare(db, "DELETE FROM app_hour_activity WHERE hour < ?"));
  sums.Bind(1, cutoff);
  TRY(sums.Run());
  TRY(tx.Commit());
  return pruned;
}

}  // namespace vantrel::store
