/*
 * Answers the dashboard's data queries as JSON: overall counts, the application list, one
 * application's destinations, newly seen destinations and a search. A handler that takes a request
 * checks its parameters first, so a bad one ends in a 400 before any page is read; it then fills a
 * store::Query, reads the store and builds a JSON tree for WriteJson. A failed store read ends in
 * a 500. NewDestinations also keeps list totals in the DataContext between requests, under its
 * mutex and tied to one change token.
 */
#include "web/api.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/when.h"
#include "report/export.h"
#include "report/export_json.h"
#include "store/app_facts.h"
#include "store/capture_loss.h"
#include "store/dashboard.h"
#include "store/inventory.h"
#include "store/query.h"
#include "web/answer.h"
#include "web/chart_api.h"

namespace vantrel::web {
namespace {

// One stored destination as the dashboard shows it: the export's object, marked "new" when
// first seen at or after `new_since` (the store's own comparison, first_seen >= since).
json::Value DestinationJson(const store::Destination& d, const std::string& new_since) {
  // Timestamps are compared as text, so `new_since` must be in the store's own timestamp form.
  return report::DestinationJson(report::ToDest(d),
                                 {.is_new = d.first_seen >= new_since, .window = {}});
}

// The largest `limit` of the two paged lists, and the limit Search uses when none is given.
constexpr std::int64_t kMaxPage = 1000;

constexpr std::string_view kBadCursor =
    "cursor is not one of this list's (in this order): ask for the first page again";

// The cursors of the pages next to a page ("next", "prev", when there are such pages) and of
// the last page ("last"), as tokens.
void AppendLinks(json::Value& out, const store::PageLinks& links,
                 const std::function<std::string(const store::PageCursor&)>& token) {
  // "next" and "prev" are left out when there is no such page, so a client tells the ends of the
  // list by the missing key.
  if (links.next) json::Append(out, "next", token(*links.next));
  if (links.prev) json::Append(out, "prev", token(*links.prev));
  // A kBefore cursor without a position means "before the end", so the last page can be linked
  // without knowing any of its rows. It is written for an empty list as well.
  json::Append(out, "last", token(store::PageCursor{store::PageCursor::Side::kBefore, {}}));
}

// The start `text` names: a date "YYYY-MM-DD" (its midnight UTC) or a UTC time
// "YYYY-MM-DDTHH:MM:SSZ", with or without a fraction; nullopt for anything else (durations,
// zone offsets and other spellings ParseWhen would take included).
std::optional<std::chrono::system_clock::time_point> ParseSince(std::string_view text) {
  // "2024-05-01" is settled here as that day's midnight; "2024-05-01T10:00:00Z" is not a plain
  // date and goes on to ParseTimestamp.
  if (const auto day = ParseDate(text)) return *day;
  const auto t = ParseTimestamp(text);
  if (!t) return std::nullopt;
  return *t;
}

// An application's executables and Linux facts, with the keys and rules of the export's
// objects (report::AppendIdentity).
void AppendFacts(json::Value& object, store::AppFacts& facts) {
  // The key is left out when there are no executables.
  if (!facts.executables.empty())
    json::Append(object, "executables", json::Value(facts.executables));
  // A carrier for the identity fields only, so that the dashboard and the export share one set of
  // rules. The moves below strip units, package and container from `facts`, so an entry can be
  // used for one object only.
  report::ExportApp app;
  app.units = std::move(facts.units);
  app.package = std::move(facts.package);
  app.package_checked = facts.package_checked;
  app.container = std::move(facts.container);
  report::AppendIdentity(object, app);
}

}  // namespace

// These keys are capitalised, unlike those of the other answers here; clients must match them
// exactly.
Response Stats(store::Store& store) {
  auto counts = store::ReadCounts(store);
  if (!counts) return HttpErr(counts.error());
  json::Value object = json::Value::object();
  json::Append(object, "Apps", counts->apps);
  json::Append(object, "Processes", counts->processes);
  json::Append(object, "Endpoints", counts->endpoints);
  json::Append(object, "Domains", counts->domains);
  json::Append(object, "Flows", counts->flows);
  json::Append(object, "Usage", counts->usage);
  return WriteJson(object);
}

// Joins separate reads: the summaries give the rows, the facts are looked up by application id,
// and capture losses and charts go beside the list. The answer is put together only at the end, so
// a failure in one of the reads yields a 500 and not a partial list.
Response Apps(store::Store& store, const AnswerTime& time) {
  const std::string& new_since = time.new_since;
  // A date such as 2024-05-01. It bounds the daily figures, and with "T00:00:00.000Z" appended it
  // bounds the loss read below, so that both start at the same midnight. It is independent of
  // `new_since`, which sets the window for new destinations.
  const std::string& first_day = time.first_day;
  store::Query query =
      store::InventoryQuery({.kind = store::Window::Kind::kNew, .start = new_since});
  query.days_from = first_day;
  auto apps = store::ReadAppSummaries(store, query);
  if (!apps) return HttpErr(apps.error());
  // What a closed card shows of each application beside its figures.
  auto facts = store::ReadAppFacts(store);
  if (!facts) return HttpErr(facts.error());
  json::Value list = json::Value::array();
  for (const auto& a : *apps) {
    json::Value object = json::Value::object();
    json::Append(object, "id", a.app_id);
    json::Append(object, "name", a.name);
    json::AppendIfNotEmpty(object, "bundle_id", a.bundle_id);
    json::Append(object, "platform", a.platform);
    // An application without an entry is still listed, just without facts.
    if (const auto f = facts->find(a.app_id); f != facts->end()) AppendFacts(object, f->second);
    json::Append(object, "destinations", a.destinations);
    json::Append(object, "count", a.count);
    json::Append(object, "bytes_out", a.bytes_out);
    json::Append(object, "bytes_in", a.bytes_in);
    json::Append(object, "last_seen", a.last_seen);
    json::Append(object, "new", a.new_destinations);
    json::Value days = json::Value::array();
    for (const auto& d : a.days) {
      json::Value day = json::Value::object();
      json::Append(day, "day", d.day);
      json::Append(day, "destinations", d.destinations);
      json::Append(day, "count", d.count);
      json::Append(day, "bytes_out", d.bytes_out);
      json::Append(day, "bytes_in", d.bytes_in);
      days.push_back(std::move(day));
    }
    json::Append(object, "days", std::move(days));
    list.push_back(std::move(object));
  }
  // Capture that lost something within the days shown makes their counts incomplete.
  auto losses = store::ReadCaptureLosses(store, first_day + "T00:00:00.000Z");
  if (!losses) return HttpErr(losses.error());
  json::Value out = json::Value::object();
  json::Append(out, "new_since", new_since);
  json::Append(out, "first_day", first_day);
  // Present only when at least one loss was found, so the key itself is the warning.
  if (losses->spans > 0) json::Append(out, "incomplete", store::LossLine(*losses));
  auto chart = MachineCharts(store, time);
  if (!chart) return HttpErr(chart.error());
  json::Append(out, "chart", std::move(*chart));
  json::Append(out, "apps", std::move(list));
  return WriteJson(out);
}

// Fills one query step by step from the parameters, each with its own 400 message. The order
// matters in one place: `sort` has to be settled before `cursor`, because a cursor is parsed for a
// given order.
Response AppDestinations(store::Store& store, const Request& req, const AnswerTime& time) {
  store::Query query;
  query.page.limit = 100;
  const auto id = QueryFirst(req.query, "id");
  if (!id) return BadRequest("id is missing");
  const auto app_id = ParseCount(*id, INT64_MAX);
  if (!app_id) return BadRequest("id must be an application id");
  query.filter.app_ids = {*app_id};
  // A missing q becomes an empty text, which the answer echoes as "q".
  const std::string filter = QueryFirst(req.query, "q").value_or("");
  query.filter.destination =
      store::DestinationMatch{.kind = store::DestinationMatch::Kind::kContains, .text = filter};
  const std::string sort = QueryFirst(req.query, "sort").value_or("name");
  // Built once and only read afterwards, so concurrent requests can share it. The keys are the
  // accepted spellings of `sort`; the message below lists them again by hand, so a new order has
  // to be added in both places.
  static const std::map<std::string, store::DestinationOrder, std::less<>> kOrders = {
      {"name", store::DestinationOrder::kName},
      {"domain", store::DestinationOrder::kDomain},
      {"bytes", store::DestinationOrder::kBytes},
      {"count", store::DestinationOrder::kCount},
      {"last_seen", store::DestinationOrder::kLastSeen},
  };
  const auto order = kOrders.find(sort);
  if (order == kOrders.end())
    return BadRequest("sort must be one of bytes, count, domain, last_seen, name");
  query.order = order->second;
  if (const auto limit = QueryFirst(req.query, "limit")) {
    const auto n = ParseCount(*limit, kMaxPage);
    // Zero is a valid count, as it is for `offset`, so it needs this separate test.
    if (!n || *n == 0)
      return BadRequest(fmt::format("limit must be a number from 1 to {}", kMaxPage));
    query.page.limit = *n;
  }
  if (const auto offset = QueryFirst(req.query, "offset")) {
    const auto n = ParseCount(*offset, INT64_MAX);
    if (!n) return BadRequest("offset must be a number from 0");
    query.page.offset = *n;
  }
  if (const auto token = QueryFirst(req.query, "cursor")) {
    // A cursor already fixes where the page starts. Giving `offset` at all is refused, even
    // offset=0.
    if (QueryFirst(req.query, "offset")) return BadRequest("give cursor or offset, not both");
    query.page.cursor = store::ParseCursor(query.order, *token);
    if (!query.page.cursor) return BadRequest(kBadCursor);
  }
  auto page = store::ReadPage(store, query);
  if (!page) return HttpErr(page.error());
  // Kept apart from an empty page: a known application with no matching destinations gets a 200
  // with an empty list.
  if (!page->found) return PlainText(404, fmt::format("404 no application with id {}\n", *app_id));
  const std::string& new_since = time.new_since;
  json::Value rows = json::Value::array();
  for (const auto& d : page->rows) rows.push_back(DestinationJson(d.destination, new_since));
  json::Value out = json::Value::object();
  json::Append(out, "id", *app_id);
  json::Append(out, "q", filter);
  json::Append(out, "sort", sort);
  // With a cursor the row number of the page's start is not known, so no offset is reported.
  if (!query.page.cursor) json::Append(out, "offset", query.page.offset);
  json::Append(out, "limit", query.page.limit);
  json::Append(out, "total", page->total);
  // The tokens are made for the current order, so a client must send the same `sort` along with
  // them.
  AppendLinks(out, page->links,
              [&](const store::PageCursor& c) { return store::CursorToken(query.order, c); });
  json::Append(out, "new_since", new_since);
  json::Value processes = json::Value::array();
  for (const auto& name : page->processes) processes.push_back(name);
  json::Append(out, "processes", std::move(processes));
  json::Value executables = json::Value::array();
  for (const auto& path : page->executables) executables.push_back(path);
  json::Append(out, "executables", std::move(executables));
  json::Append(out, "destinations", std::move(rows));
  return WriteJson(out);
}

// Lists destinations first seen since a given time, across applications. The total is remembered
// per `since` value in ctx.new_totals, so that turning pages need not count the list again while
// the store is unchanged.
Response NewDestinations(DataContext& ctx, const Request& req, const AnswerTime& time) {
  std::string since = time.new_since;
  if (const auto text = QueryFirst(req.query, "since")) {
    const auto parsed = ParseSince(*text);
    if (!parsed) {
      return BadRequest("since must be a UTC time: YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ");
    }
    // Writing the parsed time back in one form makes "2024-05-01" and "2024-05-01T00:00:00Z" the
    // same text. They then share one cached total, and the text comparison in DestinationJson
    // holds.
    since = FormatTimestamp(*parsed);
  }
  std::int64_t limit = 100, offset = 0;
  if (const auto text = QueryFirst(req.query, "limit")) {
    const auto n = ParseCount(*text, kMaxPage);
    if (!n || *n == 0) {
      return BadRequest(fmt::format("limit must be a number from 1 to {}", kMaxPage));
    }
    limit = *n;
  }
  if (const auto text = QueryFirst(req.query, "offset")) {
    const auto n = ParseCount(*text, INT64_MAX);
    if (!n) return BadRequest("offset must be a number from 0");
    offset = *n;
  }
  std::optional<store::PageCursor> cursor;
  if (const auto token = QueryFirst(req.query, "cursor")) {
    if (QueryFirst(req.query, "offset")) return BadRequest("give cursor or offset, not both");
    // This list has a single order. The same constant is used for the tokens written below, and
    // the two must agree.
    cursor = store::ParseCursor(store::DestinationOrder::kFirstSeen, *token);
    if (!cursor) return BadRequest(kBadCursor);
  }
  // The count of an earlier page at the same state (the change token, read before the page's snapshot
  // begins: a write meanwhile changes the token, and the count is then never asked for again).
  const std::string tag = ChangeToken(ctx).value_or("");
  // Stays empty when the change token could not be read: an empty tag turns off both the lookup
  // and the storing, and the request still gets its answer.
  std::optional<std::int64_t> known_total;
  {
    // The mutex covers just the lookup and is released before ReadPage, so a slow read does not
    // hold up other requests. Two requests may therefore both count the same total, and the later
    // one overwrites the entry.
    std::lock_guard lock(ctx.mu);
    // All cached totals belong to the one token in totals_token, so a mismatch rules out the whole
    // map.
    if (!tag.empty() && ctx.totals_token == tag) {
      if (const auto it = ctx.new_totals.find(since); it != ctx.new_totals.end()) {
        known_total = it->second;
      }
    }
  }
  store::Query query = store::InventoryQuery({.kind = store::Window::Kind::kNew, .start = since});
  // Replaces the page settings as a whole, including any that InventoryQuery made.
  query.page = {.limit = limit,
                .cursor = cursor,
                .offset = offset,
                .known_total = known_total,
                .per_app = 0,
                .apps = 0};
  auto page = store::ReadPage(ctx.store, query);
  if (!page) return HttpErr(page.error());
  if (!known_total && !tag.empty()) {
    std::lock_guard lock(ctx.mu);
    // The map is emptied before it takes the new token, so totals of two states never mix. A
    // slower request still holding the earlier token may switch it back, which costs a recount.
    if (ctx.totals_token != tag) {
      ctx.new_totals.clear();
      ctx.totals_token = tag;
    }
    // `since` comes from the client, so the number of entries has to be bounded. Once the map is
    // full, further totals are counted on each request until the token changes and empties it.
    if (ctx.new_totals.size() < kMaxCachedAnswers) ctx.new_totals[since] = page->total;
  }
  json::Value rows = json::Value::array();
  for (const auto& row : page->rows) {
    json::Value object = json::Value::object();
    json::Append(object, "app_id", row.app_id);
    json::Append(object, "app", row.app_name);
    // "new" is measured from the requested `since` here, not from time.new_since as in the other
    // lists.
    const json::Value dest = DestinationJson(row.destination, since);
    // Copied key by key to keep the row flat: app_id and app, then the destination's own keys
    // beside them.
    for (const auto& [key, value] : dest.items()) json::Append(object, key, value);
    rows.push_back(std::move(object));
  }
  json::Value out = json::Value::object();
  json::Append(out, "since", since);
  if (!cursor) json::Append(out, "offset", offset);
  json::Append(out, "limit", limit);
  json::Append(out, "total", page->total);
  AppendLinks(out, page->links, [](const store::PageCursor& c) {
    return store::CursorToken(store::DestinationOrder::kFirstSeen, c);
  });
  json::Append(out, "destinations", std::move(rows));
  return WriteJson(out);
}

// Search takes neither cursor nor offset, so its limit may go higher than a page's: limit=5000 is
// accepted here and refused by AppDestinations.
constexpr std::int64_t kMaxSearchRows = 10000;

// Finds which applications reached a given destination, grouped by application, in one answer
// without page links or a total.
Response Search(store::Store& store, const Request& req, const AnswerTime& time) {
  const std::string target = QueryFirst(req.query, "q").value_or("");
  // An empty target is refused, whereas AppDestinations takes a missing q as an empty filter.
  if (target.empty())
    return BadRequest("q is missing: give a domain, registrable domain or address");
  std::int64_t limit = kMaxPage;
  if (const auto text = QueryFirst(req.query, "limit")) {
    const auto n = ParseCount(*text, kMaxSearchRows);
    if (!n || *n == 0)
      return BadRequest(fmt::format("limit must be a number from 1 to {}", kMaxSearchRows));
    limit = *n;
  }
  store::Query query;
  // Uses kTarget, not the kContains of AppDestinations: q names a destination here and is not a
  // piece of text to look for.
  query.filter.destination =
      store::DestinationMatch{.kind = store::DestinationMatch::Kind::kTarget, .text = target};
  query.page.limit = limit;
  auto apps = store::ReadApps(store, query);
  if (!apps) return HttpErr(apps.error());
  const std::string& new_since = time.new_since;
  json::Value list = json::Value::array();
  for (const auto& a : *apps) {
    json::Value object = json::Value::object();
    json::Append(object, "id", a.app_id);
    json::Append(object, "name", a.name);
    json::Value dests = json::Value::array();
    for (const auto& d : a.destinations) dests.push_back(DestinationJson(d, new_since));
    json::Append(object, "destinations", std::move(dests));
    list.push_back(std::move(object));
  }
  json::Value out = json::Value::object();
  json::Append(out, "q", target);
  json::Append(out, "apps", std::move(list));
  return WriteJson(out);
}

}  // namespace vantrel::web
