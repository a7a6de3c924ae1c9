/*
 * Turns the store's hour and day sums into chart JSON: a span of buckets is worked out from the
 * request's time, the store is read over that span, and the report code shapes the rows. Activity
 * checks its parameters before the read they feed, so a bad one costs no query. Nothing is kept
 * here between calls.
 */
#include "web/chart_api.h"

#include <optional>
#include <string>

#include "report/chart_json.h"
#include "store/series.h"
#include "web/answer.h"
#include "web/http_request.h"

namespace vantrel::web {
namespace {

// A whole number from 1 to `max`, digits only; nullopt otherwise.
std::optional<std::int64_t> ParsePositive(std::string_view text, std::int64_t max) {
  const auto n = ParseCount(text, max);
  // ParseCount lets 0 through, which the port check below needs, so ids are held to 1 and up here.
  if (!n || *n < 1) return std::nullopt;
  return n;
}

}  // namespace

Result<json::Value> MachineCharts(store::Store& store, const AnswerTime& time) {
  json::Value out = json::Value::object();
  for (const store::BucketSize bucket : {store::BucketSize::kHour, store::BucketSize::kDay}) {
    // Both spans end at the same `time.now`. At 2024-05-02T10:00Z the hours run from 2024-04-30T11
    // to 2024-05-02T10, 48 buckets, and the days start at 2024-02-03, 90 buckets.
    const store::SeriesSpan span = store::RecentSpan(bucket, time.now);
    const auto apps = TRY(store::ReadAppSeries(store, span));
    json::Append(out, bucket == store::BucketSize::kHour ? "hour" : "day",
                 report::MachineChartJson(span, apps));
  }
  return out;
}

Response Activity(store::Store& store, const Request& req, const AnswerTime& time) {
  const auto id_text = QueryFirst(req.query, "id");
  if (!id_text) return BadRequest("id is missing");
  const auto id = ParsePositive(*id_text, INT64_MAX);
  if (!id) return BadRequest("id must be an application id");
  const std::string by = QueryFirst(req.query, "by").value_or("hour");
  if (by != "hour" && by != "day") return BadRequest("by must be hour or day");
  const store::SeriesSpan span =
      store::RecentSpan(by == "hour" ? store::BucketSize::kHour : store::BucketSize::kDay, time.now);
  const auto ip = QueryFirst(req.query, "ip");
  const auto port = QueryFirst(req.query, "port");
  const auto protocol = QueryFirst(req.query, "protocol");
  const auto domain = QueryFirst(req.query, "domain");
  json::Value out = json::Value::object();
  json::Append(out, "id", *id);
  // One destination parameter is enough to leave the application chart, so a lone `domain` is
  // refused below instead of being ignored.
  if (!ip && !port && !protocol && !domain) {
    auto app = store::ReadAppChart(store, *id, span, report::kTopDestinations);
    if (!app) return HttpErr(app.error());
    const json::Value chart = report::AppChartJson(span, app->buckets);
    // The chart's members are put beside `id` at the top level, not nested under a key of their
    // own.
    for (const auto& [key, value] : chart.items()) json::Append(out, key, value);
    return WriteJson(out);
  }
  if (!ip || !port || !protocol || ip->empty() || protocol->empty())
    return BadRequest("a destination needs ip, port and protocol");
  const auto port_number = ParseCount(*port, 65535);
  if (!port_number) return BadRequest("port must be a number from 0 to 65535");
  // Without `domain` the key holds an empty name, and the answer's "destination" then leaves
  // "domain" out.
  const store::DestinationKey key{.app_id = *id,
                                  .ip = *ip,
                                  .domain = domain.value_or(""),
                                  .port = *port_number,
                                  .protocol = *protocol};
  auto buckets = store::ReadDestinationBuckets(store, key, span);
  if (!buckets) return HttpErr(buckets.error());
  json::Value dest = json::Value::object();
  json::AppendIfNotEmpty(dest, "domain", key.domain);
  json::Append(dest, "ip", key.ip);
  json::Append(dest, "port", key.port);
  json::Append(dest, "protocol", key.protocol);
  json::Append(out, "destination", std::move(dest));
  const json::Value chart = report::DestinationChartJson(span, *buckets);
  for (const auto& [k, value] : chart.items()) json::Append(out, k, value);
  return WriteJson(out);
}

}  // namespace vantrel::web
