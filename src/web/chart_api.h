// The dashboard's chart answers: the machine chart that /api/apps carries, and /api/activity,
// one application's (or one of its destinations') traffic over time. Read from the hour and
// day sums (store/series.h) for the time given; the JSON is report/chart_json.h's.
#ifndef VANTREL_WEB_CHART_API_H_
#define VANTREL_WEB_CHART_API_H_

#include "base/error.h"
#include "base/json.h"
#include "store/store.h"
#include "web/conditional.h"
#include "web/http_server.h"

namespace vantrel::web {

// The machine chart by the hour and by the day: {"hour": MachineChartJson, "day": ...}. The
// database error unchanged.
Result<json::Value> MachineCharts(store::Store& store, const AnswerTime& time);

// /api/activity: application `id`'s traffic by=hour (the last 48 hours, the default) or by=day
// (the last 90 days), each bucket with its busiest destinations; with ip, port and protocol
// (and domain, for a named destination) that destination's instead, without them. A bad
// parameter gets 400 with a one-line reason.
Response Activity(store::Store& store, const Request& req, const AnswerTime& time);

}  // namespace vantrel::web

#endif  // VANTREL_WEB_CHART_API_H_
