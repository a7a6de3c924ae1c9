/*
 * Turns traffic series from the store into the JSON the charts are drawn from. The three chart
 * builders each start from Span's object and append their bucket lists, sharing small helpers so
 * that the same data has the same keys in each chart. ReadPageCharts is the one function here that
 * reads the database: for hours and then days it reads the application series, builds the machine
 * chart, and then reads and builds a chart for each application.
 */
#include "report/chart_json.h"

#include <algorithm>
#include <map>
#include <utility>

namespace vantrel::report {
namespace {

json::Value Span(const store::SeriesSpan& span) {
  json::Value out = json::Value::object();
  json::Append(out, "by", span.bucket == store::BucketSize::kHour ? "hour" : "day");
  json::Append(out, "first", span.first);
  json::Append(out, "last", span.last);
  return out;
}

// Callers pass false for count where an entry carries bytes only: the machine chart's applications
// and the destinations under "top".
void AppendTraffic(json::Value& object, const store::Traffic& t, bool count) {
  if (count) json::Append(object, "count", t.count);
  json::Append(object, "bytes_out", t.bytes_out);
  json::Append(object, "bytes_in", t.bytes_in);
}

json::Value BucketJson(const std::string& key, const store::Traffic& t) {
  json::Value out = json::Value::object();
  json::Append(out, "t", key);
  AppendTraffic(out, t, true);
  return out;
}

json::Value BucketList(const std::vector<store::BucketTraffic>& buckets) {
  json::Value list = json::Value::array();
  for (const store::BucketTraffic& b : buckets) list.push_back(BucketJson(b.key, b.traffic));
  return list;
}

void AppendDestination(json::Value& object, const store::DestinationTraffic& d) {
  json::AppendIfNotEmpty(object, "domain", d.domain);
  json::Append(object, "ip", d.ip);
  json::Append(object, "port", d.port);
  json::Append(object, "protocol", d.protocol);
}

}  // namespace

json::Value MachineChartJson(const store::SeriesSpan& span,
                             const std::vector<store::AppSeries>& apps) {
  json::Value out = Span(span);
  // With 8 applications, named is 6, other is true and there are 7 columns; with exactly 6 there
  // is no "other" column, and with 2 there are just 2 columns.
  const std::size_t named = std::min(apps.size(), kChartApps);
  const bool other = apps.size() > named;
  const std::size_t columns = named + (other ? 1 : 0);
  json::Value list = json::Value::array();
  store::Traffic rest;
  // Each bucket's pairs, by key (ordered, so the buckets come oldest first).
  std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>> by_key;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    // Applications past the named ones all land in the last column: with 8 applications, indexes 6
    // and 7 both give column 6. This relies on apps arriving busiest first, as nothing sorts it
    // here.
    const std::size_t column = std::min(i, named);
    if (i < named) {
      json::Value app = json::Value::object();
      json::Append(app, "id", apps[i].app_id);
      json::Append(app, "name", apps[i].name);
      AppendTraffic(app, apps[i].total, false);
      list.push_back(std::move(app));
    } else {
      rest.bytes_out += apps[i].total.bytes_out;
      rest.bytes_in += apps[i].total.bytes_in;
    }
    for (const store::BucketTraffic& b : apps[i].buckets) {
      auto& pairs = by_key[b.key];
      // Fills a new bucket with a zero pair for every column and does nothing to one already
      // sized, so an application silent in this bucket still holds its place as 0, 0.
      pairs.resize(columns);
      // Adding rather than assigning matters in the "other" column, where several applications can
      // meet in one bucket.
      pairs[column].first += b.traffic.bytes_out;
      pairs[column].second += b.traffic.bytes_in;
    }
  }
  // Appended after the loop so that the entry's position in "apps" matches its column, the last
  // pair of each "v".
  if (other) {
    json::Value app = json::Value::object();
    json::Append(app, "id", 0);
    json::Append(app, "name", "other");
    AppendTraffic(app, rest, false);
    list.push_back(std::move(app));
  }
  json::Append(out, "apps", std::move(list));
  json::Value buckets = json::Value::array();
  for (const auto& [key, pairs] : by_key) {
    json::Value bucket = json::Value::object();
    json::Append(bucket, "t", key);
    json::Value values = json::Value::array();
    for (const auto& [bytes_out, bytes_in] : pairs) values.push_back({bytes_out, bytes_in});
    json::Append(bucket, "v", std::move(values));
    buckets.push_back(std::move(bucket));
  }
  json::Append(out, "buckets", std::move(buckets));
  return out;
}

json::Value AppChartJson(const store::SeriesSpan& span,
                         const std::vector<store::AppBucket>& buckets) {
  json::Value out = Span(span);
  json::Value list = json::Value::array();
  for (const store::AppBucket& b : buckets) {
    json::Value bucket = BucketJson(b.key, b.traffic);
    // A bucket without top destinations still gets "top", as an empty array.
    json::Value top = json::Value::array();
    for (const store::DestinationTraffic& d : b.top) {
      json::Value dest = json::Value::object();
      AppendDestination(dest, d);
      AppendTraffic(dest, d.traffic, false);
      top.push_back(std::move(dest));
    }
    json::Append(bucket, "top", std::move(top));
    list.push_back(std::move(bucket));
  }
  json::Append(out, "buckets", std::move(list));
  return out;
}

json::Value DestinationChartJson(const store::SeriesSpan& span,
                                 const std::vector<store::BucketTraffic>& buckets) {
  json::Value out = Span(span);
  json::Append(out, "buckets", BucketList(buckets));
  return out;
}

Result<json::Value> ReadPageCharts(
    store::Store& store, std::chrono::system_clock::time_point now,
    std::optional<std::chrono::system_clock::time_point> window_start) {
  json::Value out = json::Value::object();
  for (const store::BucketSize bucket : {store::BucketSize::kHour, store::BucketSize::kDay}) {
    // The machine chart and the applications' charts use this one span, so their buckets line up.
    const store::SeriesSpan span = store::RecentSpan(bucket, now, window_start);
    // TRY returns the store's error at once, and the charts built so far are dropped with out.
    const std::vector<store::AppSeries> apps = TRY(store::ReadAppSeries(store, span));
    json::Value charts = json::Value::object();
    json::Append(charts, "machine", MachineChartJson(span, apps));
    json::Value list = json::Value::array();
    for (const store::AppSeries& app : apps) {
      // By the day, the sums alone: the destinations' day rows of 90 days are too many to
      // read for every application of a page.
      const bool hourly = bucket == store::BucketSize::kHour;
      // One call per application and bucket size, so 10 applications in both series make 20 calls.
      const store::AppChart chart = TRY(store::ReadAppChart(
          store, app.app_id, span, hourly ? kTopDestinations : 0, hourly ? kPageDestinations : 0));
      json::Value entry = json::Value::object();
      json::Append(entry, "name", app.name);
      json::AppendIfNotEmpty(entry, "bundle_id", app.bundle_id);
      json::Append(entry, "chart", AppChartJson(span, chart.buckets));
      json::Value destinations = json::Value::array();
      for (const store::DestinationSeries& d : chart.busiest) {
        json::Value dest = json::Value::object();
        AppendDestination(dest, d.destination);
        json::Append(dest, "buckets", BucketList(d.buckets));
        destinations.push_back(std::move(dest));
      }
      json::Append(entry, "destinations", std::move(destinations));
      list.push_back(std::move(entry));
    }
    json::Append(charts, "apps", std::move(list));
    json::Append(out, bucket == store::BucketSize::kHour ? "hour" : "day", std::move(charts));
  }
  return out;
}

}  // namespace vantrel::report
