/*
 * Keeps the per-application sums in step with the usage and day rows in two ways: AddActivity adds
 * increments to them, and Recount deletes them and selects them again from the rows. Both work on
 * the caller's connection without a transaction of their own, so after an error midway the caller
 * has to roll back. ChangeUsageRows opens one itself, around a change of rows and the recount that
 * follows it.
 */
#include "store/activity.h"

#include <fmt/format.h>

#include "store/sqlite.h"

namespace vantrel::store {
namespace {

// The first delta of an application becomes its row; later ones are added to it, so 3 destinations
// and a delta of 2 give 5. `excluded` is the row that the insert would have made.
constexpr std::string_view kAddUsageTotals =
    "INSERT INTO app_usage_totals (app_id, destinations, observation_count, bytes_out, bytes_in) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (app_id) DO UPDATE SET "
    "destinations = destinations + excluded.destinations, "
    "observation_count = observation_count + excluded.observation_count, "
    "bytes_out = bytes_out + excluded.bytes_out, bytes_in = bytes_in + excluded.bytes_in";
// ?1 to ?5 mean the same as in kAddUsageTotals, which lets AddActivity bind both statements with
// one helper; the day is therefore ?6.
constexpr std::string_view kAddDayActivity =
    "INSERT INTO app_day_activity (app_id, destinations, observation_count, bytes_out, bytes_in, "
    "day) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (day, app_id) DO UPDATE SET "
    "destinations = destinations + excluded.destinations, "
    "observation_count = observation_count + excluded.observation_count, "
    "bytes_out = bytes_out + excluded.bytes_out, bytes_in = bytes_in + excluded.bytes_in";

constexpr std::string_view kDropTotals = "DELETE FROM app_usage_totals WHERE ";
constexpr std::string_view kDropDays = "DELETE FROM app_day_activity WHERE ";

// `where` goes into all four statements, so it may name only columns that the sums and the rows
// share. With `each` it must contain ?1, bound to one application at a time; otherwise `app_ids`
// is ignored.
Status Recount(sqlite3* db, std::string_view where, std::span<const std::int64_t> app_ids,
               bool each) {
  const std::string fill_totals =
      "INSERT INTO app_usage_totals (app_id, destinations, observation_count, bytes_out, "
      "bytes_in) " +
      UsageTotalsQuery(where);
  const std::string fill_days =
      "INSERT INTO app_day_activity (day, app_id, destinations, observation_count, bytes_out, "
      "bytes_in) " +
      DayActivityQuery(where);
  const std::string drop_totals = std::string(kDropTotals) + std::string(where);
  const std::string drop_days = std::string(kDropDays) + std::string(where);
  // Each delete has to run before its fill, a plain INSERT that would collide with the old sums.
  // All deletes for the ids precede the first insert, so the ids must be distinct.
  for (const std::string* sql : {&drop_totals, &fill_totals, &drop_days, &fill_days}) {
    Statement stmt = TRY(Statement::Prepare(db, *sql));
    if (!each) {
      TRY(stmt.Run());
      continue;
    }
    for (const std::int64_t app : app_ids) {
      stmt.Bind(1, app);
      TRY(stmt.RunAndReset());
    }
  }
  return Ok();
}

}  // namespace

// A usage row with unknown bytes (NULL) counts as 0. INSERT ... SELECT matches columns by
// position, so this order must stay that of fill_totals in Recount.
std::string UsageTotalsQuery(std::string_view where) {
  return fmt::format(
      "SELECT app_id, COUNT(*) AS destinations, SUM(observation_count) AS observation_count, "
      "SUM(COALESCE(total_bytes_out, 0)) AS bytes_out, SUM(COALESCE(total_bytes_in, 0)) AS "
      "bytes_in FROM app_endpoint_usage WHERE {} GROUP BY app_id",
      where);
}

std::string DayActivityQuery(std::string_view where) {
  return fmt::format(
      "SELECT day, app_id, COUNT(*) AS destinations, SUM(observation_count) AS "
      "observation_count, SUM(bytes_out) AS bytes_out, SUM(bytes_in) AS bytes_in "
      "FROM app_endpoint_daily WHERE {} GROUP BY day, app_id",
      where);
}

Status AddActivity(sqlite3* db, const AppDeltas& apps, const DayDeltas& days) {
  const auto bind = [](Statement& stmt, std::int64_t app, const ActivityDelta& a) {
    stmt.Bind(1, app)
        .Bind(2, a.destinations)
        .Bind(3, a.count)
        .Bind(4, a.bytes_out)
        .Bind(5, a.bytes_in);
  };
  Statement totals = TRY(Statement::Prepare(db, kAddUsageTotals));
  for (const auto& [app, a] : apps) {
    bind(totals, app, a);
    TRY(totals.RunAndReset());
  }
  Statement activity = TRY(Statement::Prepare(db, kAddDayActivity));
  for (const auto& [key, a] : days) {
    bind(activity, key.second, a);
    activity.Bind(6, key.first);
    TRY(activity.RunAndReset());
  }
  return Ok();
}

Status RecountActivity(sqlite3* db, std::span<const std::int64_t> app_ids) {
  return Recount(db, "app_id = ?1", app_ids, true);
}

Status RecountAllActivity(sqlite3* db) { return Recount(db, "true", {}, false); }

// Days in this form sort as text in date order, so a plain comparison works; `day` itself is kept.
Status DropActivityBefore(sqlite3* db, std::string_view day) {
  Statement stmt = TRY(Statement::Prepare(db, "DELETE FROM app_day_activity WHERE day < ?"));
  stmt.Bind(1, day);
  return stmt.Run();
}

Status ChangeUsageRows(Store& store, const char* sql, std::span<const std::int64_t> app_ids) {
  const Conn conn = store.Acquire();
  Transaction tx = TRY(Transaction::Begin(conn.Db()));
  TRY(Exec(conn.Db(), sql));
  // Runs after the change so that the sums are taken from the rows as they now stand.
  TRY(RecountActivity(conn.Db(), app_ids));
  return tx.Commit();
}

}  // namespace vantrel::store
