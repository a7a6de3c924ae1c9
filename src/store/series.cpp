/*
 * Turns times into textual bucket keys and reads traffic summed per bucket from SQLite for charts.
 * A span's two keys are bound as ?1 and ?2 of the statements built here, so the C++ and SQL sides
 * must spell keys identically. The three Read functions share a pattern: take a reader connection,
 * begin a snapshot on it, then run their statements, with TRY handing the first error back to the
 * caller. Two of them work on ids and look up names only afterwards; the third goes the other way,
 * from names to ids. Buckets without a row are left out of the results, while BucketKeys lists the
 * full run of keys.
 */
#include "store/series.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/when.h"
#include "store/sqlite.h"

namespace vantrel::store {
namespace {

// The keys of the span ?1 .. ?2 as rows k(key), oldest first. A key SQLite cannot read ends the
// walk (its successor is NULL).
std::string SpanKeys(BucketSize bucket) {
  // The ':00' completes an hour key to a time SQLite can parse, and strftime cuts the result back
  // to key form: a key ending in T23 is followed by the next day's T00. The first row is ?1
  // itself, emitted without comparison to ?2, so the span's first key must not lie after its last.
  return fmt::format(
      "WITH RECURSIVE k(key) AS (SELECT ?1 UNION ALL SELECT {} FROM k WHERE key < ?2) ",
      bucket == BucketSize::kHour ? "strftime('%Y-%m-%dT%H', key || ':00', '+1 hour')"
                              : "date(key, '+1 day')");
}

// The per-application sums of the span: one range of the table's key.
std::string AllAppsSql(BucketSize bucket) {
  return bucket == BucketSize::kHour
             ? "SELECT hour, app_id, connections, bytes_out, bytes_in FROM app_hour_activity "
               "WHERE hour >= ?1 AND hour <= ?2"
             : "SELECT day, app_id, observation_count, bytes_out, bytes_in FROM "
               "app_day_activity WHERE day >= ?1 AND day <= ?2";
}

// Application ?3's sums, one seek per bucket.
std::string AppSumsSql(BucketSize bucket) {
  // The inner join drops keys that have no row. Readers take the rows in the order k yields them,
  // so k has to stay the outer loop of the join.
  return SpanKeys(bucket) +
         (bucket == BucketSize::kHour
              ? "SELECT k.key, a.connections, a.bytes_out, a.bytes_in FROM k "
                "JOIN app_hour_activity a ON a.hour = k.key AND a.app_id = ?3"
              : "SELECT k.key, a.observation_count, a.bytes_out, a.bytes_in FROM k "
                "JOIN app_day_activity a ON a.day = k.key AND a.app_id = ?3");
}

// Application ?3's destination rows, one seek per bucket.
std::string AppRowsSql(BucketSize bucket) {
  // COALESCE turns a missing domain in the day rows into 0, so both bucket sizes give the same
  // form of destination key. ReadAppChart reads the columns by position: key, three ids,
  // transport, then the three sums.
  return SpanKeys(bucket) +
         (bucket == BucketSize::kHour
              ? "SELECT k.key, h.endpoint_id, h.domain_id, h.remote_port, h.l4_protocol, "
                "h.connections, h.bytes_out, h.bytes_in FROM k "
                "JOIN app_endpoint_hourly h ON h.hour = k.key AND h.app_id = ?3"
              : "SELECT k.key, d.endpoint_id, COALESCE(d.domain_id, 0), d.remote_port, "
                "d.l4_protocol, d.observation_count, d.bytes_out, d.bytes_in FROM k "
                "JOIN app_endpoint_daily d ON d.day = k.key AND d.app_id = ?3");
}

// One destination's rows (?3 application, ?4 endpoint, ?5 domain or 0, ?6 port, ?7
// transport), one seek per bucket.
std::string DestinationRowsSql(BucketSize bucket) {
  // In SQL, NULL = 0 is not true, so the day rows need COALESCE for a bound domain of 0 to match a
  // destination without one.
  return SpanKeys(bucket) +
         (bucket == BucketSize::kHour
              ? "SELECT k.key, h.connections, h.bytes_out, h.bytes_in FROM k "
                "JOIN app_endpoint_hourly h ON h.hour = k.key AND h.app_id = ?3 AND "
                "h.endpoint_id = ?4 AND h.domain_id = ?5 AND h.remote_port = ?6 AND "
                "h.l4_protocol = ?7"
              : "SELECT k.key, d.observation_count, d.bytes_out, d.bytes_in FROM k "
                "JOIN app_endpoint_daily d ON d.day = k.key AND d.app_id = ?3 AND "
                "d.endpoint_id = ?4 AND COALESCE(d.domain_id, 0) = ?5 AND d.remote_port = ?6 "
                "AND d.l4_protocol = ?7");
}

std::int64_t Bytes(const Traffic& t) { return t.bytes_out + t.bytes_in; }

void Add(Traffic& sum, const Traffic& t) {
  sum.count += t.count;
  sum.bytes_out += t.bytes_out;
  sum.bytes_in += t.bytes_in;
}

// Reads three adjacent columns starting at `column`, so the SELECTs above must keep count, bytes
// out and bytes in together and in that order.
Traffic TrafficAt(const Statement& stmt, int column) {
  return Traffic{.count = stmt.ColumnInt64(column),
                 .bytes_out = stmt.ColumnInt64(column + 1),
                 .bytes_in = stmt.ColumnInt64(column + 2)};
}

// The text of one row of `sql` with the id bound; empty when none.
Result<std::string> TextOf(Statement& stmt, std::int64_t id) {
  // The statement is reused for many ids, and SQLite refuses to bind to one that has been stepped
  // and not reset.
  stmt.Reset();
  stmt.Bind(1, id);
  if (!TRY(stmt.Step())) return std::string();
  return stmt.ColumnText(0);
}

// The id of the row whose text is `text`; nullopt when none.
Result<std::optional<std::int64_t>> IdOf(sqlite3* db, std::string_view sql, std::string_view text) {
  Statement stmt = TRY(Statement::Prepare(db, sql));
  stmt.Bind(1, text);
  if (!TRY(stmt.Step())) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(stmt.ColumnInt64(0));
}

}  // namespace

// The fields are zero-padded and run from year to hour, so for four-digit years comparing keys as
// strings compares their times. RecentSpan, BucketKeys and the SQL ranges all depend on this. The
// key is in UTC: 23:40 gives a key ending in T23.
std::string BucketKey(BucketSize bucket, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past, so a time before 1970 still lands in its own day and the hour
  // below stays within 0 to 23.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const std::string date =
      fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  if (bucket == BucketSize::kDay) return date;
  return fmt::format("{}T{:02}", date, floor<hours>(t - day).count());
}

SeriesSpan RecentSpan(BucketSize bucket, std::chrono::system_clock::time_point now,
                      std::optional<std::chrono::system_clock::time_point> not_before) {
  using namespace std::chrono;
  const auto step =
      bucket == BucketSize::kHour ? system_clock::duration(hours(1)) : system_clock::duration(days(1));
  const int count = bucket == BucketSize::kHour ? kChartHours : kChartDays;
  // Both ends belong to the span, hence count - 1 steps back: with 48 hours and now in hour 05,
  // the first key is hour 06 two days earlier.
  SeriesSpan span{.bucket = bucket,
                  .first = BucketKey(bucket, now - step * (count - 1)),
                  .last = BucketKey(bucket, now)};
  if (not_before) {
    // A `not_before` in the future is clamped to now, which keeps `first` from passing `last`. The
    // later of the two starts then wins by string comparison.
    const std::string start = BucketKey(bucket, std::min(*not_before, now));
    span.first = std::max(span.first, start);
  }
  return span;
}

std::vector<std::string> BucketKeys(const SeriesSpan& span) {
  using namespace std::chrono;
  std::vector<std::string> keys;
  const auto first = ParseDate(span.first.substr(0, 10));
  // A first key whose date cannot be parsed gives an empty list, not an error.
  if (!first) return keys;
  system_clock::time_point t = *first;
  const bool hourly = span.bucket == BucketSize::kHour;
  // An hour key has 13 characters with its hour digits at offset 11. With any other length, or if
  // no digits are found there, the walk starts at hour 0.
  if (hourly && span.first.size() == 13) {
    int hour = 0;
    const char* digits = span.first.data() + 11;
    std::from_chars(digits, digits + 2, hour);
    t += hours(hour);
  }
  // The charts' spans are short; the bound keeps a malformed `last` from running on.
  for (int i = 0; i < 10000; ++i) {
    std::string key = BucketKey(span.bucket, t);
    if (key > span.last) break;
    keys.push_back(std::move(key));
    t += hourly ? system_clock::duration(hours(1)) : system_clock::duration(days(1));
  }
  return keys;
}

Result<std::vector<AppSeries>> ReadAppSeries(Store& store, const SeriesSpan& span) {
  const Conn conn = store.AcquireReader();
  sqlite3* db = conn.Db();
  const ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(db));
  std::vector<AppSeries> apps;
  // Maps an application id to its position in `apps`. Positions stay valid when the vector grows;
  // pointers to its elements would not.
  std::unordered_map<std::int64_t, std::size_t> index;
  {
    // The rows come in key order: each application's buckets oldest first.
    Statement stmt = TRY(Statement::Prepare(db, AllAppsSql(span.bucket)));
    stmt.Bind(1, span.first).Bind(2, span.last);
    TRY(EachRow(stmt, [&] {
      const std::int64_t app = stmt.ColumnInt64(1);
      auto [it, added] = index.try_emplace(app, apps.size());
      if (added) {
        apps.emplace_back();
        apps.back().app_id = app;
      }
      // Taken only after the possible emplace_back, which can move the elements and leave an
      // earlier reference dangling.
      AppSeries& series = apps[it->second];
      const Traffic t = TrafficAt(stmt, 2);
      Add(series.total, t);
      series.buckets.push_back(BucketTraffic{.key = stmt.ColumnText(0), .traffic = t});
    }));
  }
  Statement names = TRY(Statement::Prepare(
      db, "SELECT name, COALESCE(bundle_id, '') FROM application WHERE app_id = ?1"));
  for (AppSeries& series : apps) {
    names.Reset();
    names.Bind(1, series.app_id);
    // An application without a row here keeps its empty name and stays in the result, so its
    // traffic still counts.
    if (TRY(names.Step())) {
      series.name = names.ColumnText(0);
      series.bundle_id = names.ColumnText(1);
    }
  }
  std::stable_sort(apps.begin(), apps.end(), [](const AppSeries& a, const AppSeries& b) {
    if (Bytes(a.total) != Bytes(b.total)) return Bytes(a.total) > Bytes(b.total);
    return a.app_id < b.app_id;
  });
  return apps;
}

Result<AppChart> ReadAppChart(Store& store, std::int64_t app_id, const SeriesSpan& span, int top,
                              int busiest) {
  const Conn conn = store.AcquireReader();
  sqlite3* db = conn.Db();
  const ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(db));
  AppChart chart;
  std::vector<AppBucket>& buckets = chart.buckets;
  std::map<std::string, std::size_t> index;
  {
    Statement stmt = TRY(Statement::Prepare(db, AppSumsSql(span.bucket)));
    stmt.Bind(1, span.first).Bind(2, span.last).Bind(3, app_id);
    TRY(EachRow(stmt, [&] {
      // Records the bucket's position before it is appended; the destination rows read later find
      // their bucket through this map.
      index[stmt.ColumnText(0)] = buckets.size();
      buckets.push_back(
          AppBucket{.key = stmt.ColumnText(0), .traffic = TrafficAt(stmt, 1), .top = {}});
    }));
  }
  // Without buckets, or with neither list asked for, the larger read of destination rows is
  // skipped.
  if ((top <= 0 && busiest <= 0) || buckets.empty()) return chart;
  // A destination by its ids, which name it only once the few shown are chosen.
  using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string>;
  struct Row {
    Key key;  // endpoint, domain (0 for none), port, transport
    Traffic traffic;
  };
  // Busiest first; among equals the lower ids, so that the choice is stable.
  const auto busier = [](const Row& x, const Row& y) {
    if (Bytes(x.traffic) != Bytes(y.traffic)) return Bytes(x.traffic) > Bytes(y.traffic);
    return x.key < y.key;
  };
  // Runs parallel to `buckets`: rows[b] holds the destinations of buckets[b].
  std::vector<std::vector<Row>> rows(buckets.size());
  // Each destination's sum over the span and its buckets, oldest first (the rows come in
  // bucket order).
  std::map<Key, std::pair<Traffic, std::vector<BucketTraffic>>> by_destination;
  {
    Statement stmt = TRY(Statement::Prepare(db, AppRowsSql(span.bucket)));
    stmt.Bind(1, span.first).Bind(2, span.last).Bind(3, app_id);
    TRY(EachRow(stmt, [&] {
      const auto it = index.find(stmt.ColumnText(0));
      // Skips a destination row whose bucket has no application sum; the return leaves only this
      // callback, and the reading goes on.
      if (it == index.end()) return;
      Row row{.key = Key(stmt.ColumnInt64(1), stmt.ColumnInt64(2), stmt.ColumnInt64(3),
                         stmt.ColumnText(4)),
              .traffic = TrafficAt(stmt, 5)};
      if (busiest > 0) {
        // The first row of a destination creates a zero sum and an empty list. This has to precede
        // the push_back below, which moves `row` away.
        auto& [total, series] = by_destination[row.key];
        Add(total, row.traffic);
        series.push_back(BucketTraffic{.key = stmt.ColumnText(0), .traffic = row.traffic});
      }
      rows[it->second].push_back(std::move(row));
    }));
  }
  Statement ip =
      TRY(Statement::Prepare(db, "SELECT ip_address FROM endpoint WHERE endpoint_id = ?1"));
  Statement fqdn = TRY(Statement::Prepare(db, "SELECT fqdn FROM domain WHERE domain_id = ?1"));
  // Looks up the texts of a chosen row. Domain id 0 means none, so it is not looked up and the
  // domain stays empty.
  const auto named = [&](const Row& row) -> Result<DestinationTraffic> {
    const auto& [endpoint_id, domain_id, port, protocol] = row.key;
    DestinationTraffic d{.domain = {},
                         .ip = TRY(TextOf(ip, endpoint_id)),
                         .port = port,
                         .protocol = protocol,
                         .traffic = row.traffic};
    if (domain_id != 0) d.domain = TRY(TextOf(fqdn, domain_id));
    return d;
  };
  for (std::size_t b = 0; b < buckets.size() && top > 0; ++b) {
    std::vector<Row>& in = rows[b];
    // `top` is positive inside this loop, so the cast is sound. With 3 rows and a top of 5, all 3
    // are kept.
    const std::size_t keep = std::min(in.size(), static_cast<std::size_t>(top));
    std::partial_sort(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(keep), in.end(), busier);
    for (std::size_t i = 0; i < keep; ++i) buckets[b].top.push_back(TRY(named(in[i])));
  }
  // Ranked from the full sums, not from the lists per bucket: with a top of 1, a destination
  // moving 9 bytes in each of two buckets is beaten in both by different ones moving 10, yet leads
  // here with 18.
  std::vector<Row> totals;
  for (const auto& [key, sums] : by_destination)
    totals.push_back(Row{.key = key, .traffic = sums.first});
  // A negative `busiest` is raised to 0 first, as the cast would turn it into a huge count.
  const std::size_t keep = std::min(totals.size(), static_cast<std::size_t>(std::max(busiest, 0)));
  std::partial_sort(totals.begin(), totals.begin() + static_cast<std::ptrdiff_t>(keep),
                    totals.end(), busier);
  for (std::size_t i = 0; i < keep; ++i) {
    // The traffic named here is the sum over the span. Keys in `totals` are unique, so each bucket
    // list is moved out at most once.
    chart.busiest.push_back(
        DestinationSeries{.destination = TRY(named(totals[i])),
                          .buckets = std::move(by_destination[totals[i].key].second)});
  }
  return chart;
}

Result<std::vector<BucketTraffic>> ReadDestinationBuckets(Store& store, const DestinationKey& key,
                                                          const SeriesSpan& span) {
  const Conn conn = store.AcquireReader();
  sqlite3* db = conn.Db();
  const ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(db));
  std::vector<BucketTraffic> buckets;
  const auto endpoint =
      TRY(IdOf(db, "SELECT endpoint_id FROM endpoint WHERE ip_address = ?1", key.ip));
  // An address that is not stored means no traffic, so the result is empty, not an error.
  if (!endpoint) return buckets;
  std::int64_t domain = 0;
  if (!key.domain.empty()) {
    const auto id = TRY(IdOf(db, "SELECT domain_id FROM domain WHERE fqdn = ?1", key.domain));
    // An unknown domain must stop here: going on with 0 would return the rows of the same address
    // without a domain.
    if (!id) return buckets;
    domain = *id;
  }
  Statement stmt = TRY(Statement::Prepare(db, DestinationRowsSql(span.bucket)));
  stmt.Bind(1, span.first)
      .Bind(2, span.last)
      .Bind(3, key.app_id)
      .Bind(4, *endpoint)
      .Bind(5, domain)
      .Bind(6, key.port)
      .Bind(7, key.protocol);
  TRY(EachRow(stmt, [&] {
    buckets.push_back(BucketTraffic{.key = stmt.ColumnText(0), .traffic = TrafficAt(stmt, 1)});
  }));
  return buckets;
}

std::vector<std::string> SeriesSql(BucketSize bucket) {
  // The order is fixed by position: sums of all applications, sums of one, its destination rows,
  // one destination's rows.
  return {AllAppsSql(bucket), AppSumsSql(bucket), AppRowsSql(bucket), DestinationRowsSql(bucket)};
}

}  // namespace vantrel::store
