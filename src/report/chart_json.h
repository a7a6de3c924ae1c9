// The charts' data as JSON, shared by the dashboard's answers and the self-contained page,
// whose script (chart.js) draws them. Buckets without traffic are left out; a chart's span
// ("first", "last", both inside) says which buckets it has.
#ifndef VANTREL_REPORT_CHART_JSON_H_
#define VANTREL_REPORT_CHART_JSON_H_

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/series.h"
#include "store/store.h"

namespace vantrel::report {

// How many applications the machine chart stacks by name; the rest are summed as "other".
inline constexpr std::size_t kChartApps = 6;

// The machine chart of `span` over `apps` (store::ReadAppSeries's list, busiest first):
//   {"by": "hour"|"day", "first", "last",
//    "apps": [{"id", "name", "bytes_out", "bytes_in"}, ...],  the busiest kChartApps, then
//            {"id": 0, "name": "other", ...} when more had traffic
//    "buckets": [{"t": key, "v": [[bytes out, bytes in] per entry of "apps"]}, ...]}
json::Value MachineChartJson(const store::SeriesSpan& span,
                             const std::vector<store::AppSeries>& apps);

// One application's buckets: {"by", "first", "last", "buckets": [{"t", "count", "bytes_out",
// "bytes_in", "top": [{"domain" (when named), "ip", "port", "protocol", "bytes_out",
// "bytes_in"}, ...]}]}.
json::Value AppChartJson(const store::SeriesSpan& span,
                         const std::vector<store::AppBucket>& buckets);

// One destination's buckets: as AppChartJson's, without "top".
json::Value DestinationChartJson(const store::SeriesSpan& span,
                                 const std::vector<store::BucketTraffic>& buckets);

// The busiest destinations an application's tooltip names per bucket, and how many of its
// destinations (the most bytes in the span first) the page carries a chart of.
inline constexpr int kTopDestinations = 3;
inline constexpr int kPageDestinations = 20;

// The charts of a page made at `now` of the window starting at `window_start` (none for the
// whole inventory), by the hour and by the day:
//   {"hour": {"machine": MachineChartJson, "apps": [{"name", "bundle_id", "chart":
//   AppChartJson, "destinations": [{"domain" (when named), "ip", "port", "protocol",
//   "buckets": DestinationChartJson's}, ...]}, ...]}, "day": {...}}
// with one entry of "apps" for each application with traffic, busiest first, and in it, by the
// hour, its kPageDestinations busiest destinations and each bucket's busiest; by the day the
// sums alone ("top" and "destinations" empty), which cost a seek a day (a 90-day span of an
// application's day rows costs a read of each). The database error unchanged.
Result<json::Value> ReadPageCharts(
    store::Store& store, std::chrono::system_clock::time_point now,
    std::optional<std::chrono::system_clock::time_point> window_start);

}  // namespace vantrel::report

#endif  // VANTREL_REPORT_CHART_JSON_H_
