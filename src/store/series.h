// The traffic of applications and destinations over time, for the charts: per UTC hour from
// the hour rows (app_hour_activity, app_endpoint_hourly) or per UTC day from the day rows
// (app_day_activity, app_endpoint_daily). Every read walks the span's buckets one by one and
// seeks each in the table's key (hour or day first), so its cost follows the span and the rows
// inside it, never the size of the file.
#ifndef VANTREL_STORE_SERIES_H_
#define VANTREL_STORE_SERIES_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/store.h"
#include "store/time_buckets.h"

namespace vantrel::store {

// The buckets from `first` to `last`, both inside: 'YYYY-MM-DDTHH' for hours, 'YYYY-MM-DD' for
// days (the keys of the rows).
struct SeriesSpan {
  BucketSize bucket = BucketSize::kHour;
  std::string first;
  std::string last;
};

// How many buckets the charts show: the last two days by the hour, the last 90 by the day.
inline constexpr int kChartHours = 48;
inline constexpr int kChartDays = 90;

// The span of the last kChartHours hours (or kChartDays days) up to the one holding `now`;
// with `not_before`, it starts no earlier than the bucket holding that time (and is then
// never empty: at least the bucket of `now`).
SeriesSpan RecentSpan(BucketSize bucket, std::chrono::system_clock::time_point now,
                      std::optional<std::chrono::system_clock::time_point> not_before = {});

// The key of the bucket holding `t`.
std::string BucketKey(BucketSize bucket, std::chrono::system_clock::time_point t);

// Every key of `span`, oldest first.
std::vector<std::string> BucketKeys(const SeriesSpan& span);

struct Traffic {
  std::int64_t count = 0;  // connections begun (hours) or observations (days)
  std::int64_t bytes_out = 0;
  std::int64_t bytes_in = 0;
};

// One bucket that had traffic.
struct BucketTraffic {
  std::string key;
  Traffic traffic;
};

// An application's traffic inside a span, its buckets oldest first (those without traffic left
// out) and their sum.
struct AppSeries {
  std::int64_t app_id = 0;
  std::string name;
  std::string bundle_id;  // empty when NULL
  Traffic total;
  std::vector<BucketTraffic> buckets;
};

// Every application with traffic inside `span`, the busiest (bytes out and in) first, from the
// per-application sums. The database error unchanged.
Result<std::vector<AppSeries>> ReadAppSeries(Store& store, const SeriesSpan& span);

// A destination as the charts name it: its domain (or, without one, its address), port and
// transport, with its traffic.
struct DestinationTraffic {
  std::string domain;  // empty for an address-only destination
  std::string ip;
  std::int64_t port = 0;
  std::string protocol;
  Traffic traffic;
};

// A bucket of one application: its sums and its busiest destinations in it, busiest first.
struct AppBucket {
  std::string key;
  Traffic traffic;
  std::vector<DestinationTraffic> top;
};

// One destination's traffic inside a span: its names and sum, and its buckets with traffic,
// oldest first.
struct DestinationSeries {
  DestinationTraffic destination;
  std::vector<BucketTraffic> buckets;
};

// An application's chart of a span: its buckets with traffic, oldest first, each with at most
// `top` destinations; and the series of its `busiest` destinations over the span, the most
// bytes first.
struct AppChart {
  std::vector<AppBucket> buckets;
  std::vector<DestinationSeries> busiest;
};

// The chart of application `app_id` inside `span` (empty for an application without traffic,
// or none at all). The database error unchanged.
Result<AppChart> ReadAppChart(Store& store, std::int64_t app_id, const SeriesSpan& span, int top,
                              int busiest = 0);

// One destination of one application, as the dashboard lists it: its address, domain (empty
// for none), port and transport.
struct DestinationKey {
  std::int64_t app_id = 0;
  std::string ip;
  std::string domain;
  std::int64_t port = 0;
  std::string protocol;
};

// The buckets of one destination inside `span` with traffic, oldest first; none for a
// destination that never had any (or is not stored). The database error unchanged.
Result<std::vector<BucketTraffic>> ReadDestinationBuckets(Store& store, const DestinationKey& key,
                                                          const SeriesSpan& span);

// The statements of the reads above, for tests of their plans: the application sums, an
// application's sums and its destinations' rows, and one destination's rows.
std::vector<std::string> SeriesSql(BucketSize bucket);

}  // namespace vantrel::store

#endif  // VANTREL_STORE_SERIES_H_
