#include "store/time_buckets.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "store/read_rows.h"
#include "store/sqlite.h"

namespace vantrel::store {
namespace {

// A table of traffic by time and the names of its columns.
struct BucketTable {
  std::string_view sums;     // per application and bucket
  std::string_view rows;     // per destination and bucket
  std::string_view bucket;   // the bucket's column
  std::string_view count;    // the connections' column
};

constexpr BucketTable kHours = {"app_hour_activity", "app_endpoint_hourly", "hour",
                                "connections"};
constexpr BucketTable kDays = {"app_day_activity", "app_endpoint_daily", "day",
                               "observation_count"};

const BucketTable& TableOf(BucketSize size) { return size == BucketSize::kHour ? kHours : kDays; }

// The first bucket of the query as the bucket column holds it: a day is the first ten
// characters of an hour.
std::string From(const BucketQuery& query) {
  return query.size == BucketSize::kDay ? query.from.substr(0, 10) : query.from;
}

constexpr std::string_view kApplications =
    "SELECT app_id, name FROM application ORDER BY name COLLATE NOCASE, app_id";

// The buckets of every application from the first one (parameter kStartParam) on: app_id,
// bucket, connections, bytes out, bytes in.
std::string AppSumsSql(const BucketTable& t) {
  return fmt::format(
      "SELECT app_id, {1}, {2}, bytes_out, bytes_in FROM {0} WHERE {1} >= ?{3} "
      "ORDER BY app_id, {1}",
      t.sums, t.bucket, t.count, kStartParam);
}

// The buckets of the destinations that pass the filter: app_id, domain, address, port,
// protocol, then the bucket's columns as AppSumsSql's.
std::string DestinationSql(const BucketTable& t, const std::optional<DestinationMatch>& match) {
  return fmt::format(
      "SELECT u.app_id, COALESCE(d.fqdn,'') AS domain, e.ip_address, u.remote_port, "
      "u.l4_protocol, u.{1}, u.{2}, u.bytes_out, u.bytes_in FROM {0} u {3} "
      "WHERE u.{1} >= ?{4}{5} ORDER BY u.app_id, (domain = '') ASC, domain COLLATE NOCASE, "
      "e.ip_address, u.remote_port, u.l4_protocol, u.{1}",
      t.rows, t.bucket, t.count, kDestJoins, kStartParam, MatchSql(match));
}

Bucket BucketAt(const Statement& stmt, int at) {
  return {.start = stmt.ColumnText(at),
          .connections = stmt.ColumnInt64(at + 1),
          .bytes_out = stmt.ColumnInt64(at + 2),
          .bytes_in = stmt.ColumnInt64(at + 3)};
}

// Adds `b` to the buckets (oldest first), to the last one when it is the same bucket.
void AddBucket(std::vector<Bucket>& buckets, const Bucket& b) {
  if (!buckets.empty() && buckets.back().start == b.start) {
    buckets.back().connections += b.connections;
    buckets.back().bytes_out += b.bytes_out;
    buckets.back().bytes_in += b.bytes_in;
    return;
  }
  buckets.push_back(b);
}

// An application's buckets summed from its destinations', oldest first.
std::vector<Bucket> SumOf(const std::vector<DestinationBuckets>& destinations) {
  std::vector<Bucket> all;
  for (const DestinationBuckets& d : destinations) {
    all.insert(all.end(), d.buckets.begin(), d.buckets.end());
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const Bucket& a, const Bucket& b) { return a.start < b.start; });
  std::vector<Bucket> sums;
  for (const Bucket& b : all) AddBucket(sums, b);
  return sums;
}

}  // namespace

std::vector<std::string> TimeBucketSql(const BucketQuery& query) {
  const BucketTable& t = TableOf(query.size);
  return {std::string(kApplications), query.filter.destination
                                          ? DestinationSql(t, query.filter.destination)
                                          : AppSumsSql(t)};
}

Result<std::vector<AppBuckets>> ReadTimeBuckets(Store& store, const BucketQuery& query) {
  const Conn conn = store.AcquireReader();
  sqlite3* db = conn.Db();
  const ReadSnapshot snapshot = TRY(ReadSnapshot::Begin(db));
  const std::vector<std::string> sql = TimeBucketSql(query);

  std::vector<AppBuckets> apps;
  std::unordered_map<std::int64_t, std::size_t> by_id;
  {
    Statement stmt = TRY(Statement::Prepare(db, sql[0]));
    TRY(EachRow(stmt, [&] {
      AppRow app;
      app.app_id = stmt.ColumnInt64(0);
      app.name = stmt.ColumnText(1);
      if (!Keeps(query.filter, app)) return;
      by_id.emplace(app.app_id, apps.size());
      apps.push_back({.app_id = app.app_id, .name = app.name});
    }));
  }

  Statement stmt = TRY(Statement::Prepare(db, sql[1]));
  BindIfUsed(stmt, kStartParam, From(query));
  const bool per_destination = query.filter.destination.has_value();
  if (per_destination) BindMatch(stmt, TRY(MatchValue(db, query.filter.destination)));
  TRY(EachRow(stmt, [&] {
    const auto it = by_id.find(stmt.ColumnInt64(0));
    if (it == by_id.end()) return;
    AppBuckets& app = apps[it->second];
    if (!per_destination) {
      app.buckets.push_back(BucketAt(stmt, 1));
      return;
    }
    DestinationBuckets dest{.domain = stmt.ColumnText(1),
                            .ip = stmt.ColumnText(2),
                            .port = stmt.ColumnInt64(3),
                            .protocol = stmt.ColumnText(4)};
    std::vector<DestinationBuckets>& dests = app.destinations;
    if (dests.empty() || dests.back().domain != dest.domain || dests.back().ip != dest.ip ||
        dests.back().port != dest.port || dests.back().protocol != dest.protocol) {
      dests.push_back(std::move(dest));
    }
    AddBucket(dests.back().buckets, BucketAt(stmt, 5));
  }));

  std::erase_if(apps, [](const AppBuckets& app) {
    return app.buckets.empty() && app.destinations.empty();
  });
  if (per_destination) {
    for (AppBuckets& app : apps) app.buckets = SumOf(app.destinations);
  }
  return apps;
}

}  // namespace vantrel::store
