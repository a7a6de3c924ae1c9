/*
 * Builds the dashboard's request function: a table from exact path to route, with StaticFile
 * answering whatever the table does not hold. A data route is wrapped twice, by Conditional, which
 * hands it the answer's time, and by NoStore outside that. The inventory and the three downloads
 * go through Document, which adds headers to a streamed body, while the other data routes call
 * their own query functions. The wrappers share one DataContext, and both it and the table live as
 * long as a copy of the returned function does.
 */
#include "web/handler.h"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "embedded/dashboard_page.h"
#include "web/answer.h"
#include "web/api.h"
#include "web/chart_api.h"
#include "web/conditional.h"
#include "web/document_stream.h"
#include "web/http_request.h"

namespace vantrel::web {
namespace {

// Only the first `group` value counts, and only the exact text 1 switches grouping on.
bool WantsGroups(const Request& req) { return QueryFirst(req.query, "group") == "1"; }

// The inventory as a streamed document of `kind` with its Content-Type, and, for a download,
// its file name.
Response Document(store::Store& store, const Request& req, DocKind kind, std::string_view type,
                  std::string_view filename = {}) {
  auto r = StreamDocument(store, kind, WantsGroups(req));
  // A failure here comes before a body byte is sent, so it can still become an error status. The
  // headers below are not set yet, so the error answer carries no attachment name.
  if (!r) return HttpErr(r.error());
  r->SetHeader("Content-Type", std::string(type));
  if (!filename.empty()) {
    r->SetHeader("Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\"");
  }
  // `r` is the Result around the response, so returning `*r` without the move would copy it.
  return std::move(*r);
}

// The embedded folder holds index.html only; "/" names it.
Response StaticFile(const Request& req) {
  if (req.path == "/") {
    Response r;
    r.SetHeader("Content-Type", "text/html; charset=utf-8");
    // The page declares the same policy in its <meta>; only a header can forbid framing.
    r.SetHeader(
        "Content-Security-Policy",
        std::string(embedded::kDashboardPageContentSecurityPolicy) + "; frame-ancestors 'none'");
    r.body = std::string(embedded::DashboardPage());
    return r;
  }
  if (req.path == "/index.html") {
    Response r;
    r.status = 301;
    // Relative, so it resolves against the requested path: /index.html leads to /, and under a
    // prefix /x/index.html leads to /x/.
    r.SetHeader("Location", "./");
    r.SetHeader("Content-Type", "text/html; charset=utf-8");
    r.body = "<a href=\"./\">Moved Permanently</a>.\n\n";
    return r;
  }
  return PlainText(404, "404 page not found\n");
}

}  // namespace

HandlerFunc Handler(store::Store& store) {
  using Route = std::function<Response(const Request&)>;
  auto ctx = std::make_shared<DataContext>(store);
  const auto data = [ctx](TimeUse use, DataFunc fn) {
    return NoStore(Conditional(ctx, use, std::move(fn)));
  };
  // Routes whose answer does not depend on the time.
  const auto timeless = [&data](std::function<Response(const Request&)> fn) {
    // `data` may be captured by reference because both helpers are called only while Handler runs.
    // The stored function owns `fn` and its share of `ctx`, so it does not depend on these locals.
    return data(TimeUse::kNone,
                [fn = std::move(fn)](const Request& req, const AnswerTime&) { return fn(req); });
  };
  // Const and shared: copies of the returned function use one table, and lookups from several
  // threads need no lock because nothing changes it.
  auto routes = std::make_shared<const std::unordered_map<std::string, Route>>(
      std::unordered_map<std::string, Route>{
          {"/api/stats", timeless([&store](const Request&) { return Stats(store); })},
          {"/api/inventory", timeless([&store](const Request& req) {
             return Document(store, req, DocKind::kCompactJSON, kJSON);
           })},
          {"/api/apps", data(TimeUse::kNewWindowDays,
                             [&store](const Request&, const AnswerTime& time) {
                               return Apps(store, time);
                             })},
          {"/api/activity", data(TimeUse::kCharts,
                                 [&store](const Request& req, const AnswerTime& time) {
                                   return Activity(store, req, time);
                                 })},
          {"/api/app", data(TimeUse::kNewWindow,
                            [&store](const Request& req, const AnswerTime& time) {
                              return AppDestinations(store, req, time);
                            })},
          {"/api/new", data(TimeUse::kNewWindow,
                            [ctx](const Request& req, const AnswerTime& time) {
                              return NewDestinations(*ctx, req, time);
                            })},
          {"/api/search", data(TimeUse::kNewWindow,
                               [&store](const Request& req, const AnswerTime& time) {
                                 return Search(store, req, time);
                               })},
          {"/export.json", timeless([&store](const Request& req) {
             return Document(store, req, DocKind::kPrettyJSON, kJSON, "vantrel.json");
           })},
          {"/export.csv", timeless([&store](const Request& req) {
             return Document(store, req, DocKind::kCSV, "text/csv", "vantrel.csv");
           })},
          {"/export.md", timeless([&store](const Request& req) {
             return Document(store, req, DocKind::kMarkdown, "text/markdown", "vantrel.md");
           })},
      });
  return [routes](const Request& req) {
    // A path such as /api/stats/ is a different key, so it falls through to the 404 of StaticFile.
    if (const auto it = routes->find(req.path); it != routes->end()) return it->second(req);
    return StaticFile(req);
  };
}

}  // namespace vantrel::web
