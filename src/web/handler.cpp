#include "web/handler.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "embedded/dashboard_page.h"
#include "model/ip.h"
#include "report/export.h"
#include "store/dashboard.h"
#include "store/inventory.h"

namespace vantrel::web {
namespace {

constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// The policy of every answer but the page: nothing may run, load or frame it.
constexpr std::string_view kNothingPolicy = "default-src 'none'; frame-ancestors 'none'";

Response PlainText(int status, std::string body) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", std::string(kPlainText));
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.body = std::move(body);
  return r;
}

// The 500 answer: the error's message and a newline, nothing of what was prepared before.
Response HttpErr(const Error& err) { return PlainText(500, err.Message() + "\n"); }

// The value as compact JSON and a newline.
Response WriteJson(const json::Value& value) {
  auto text = json::Serialize(value, json::Layout::kCompact);
  if (!text) return HttpErr(text.error());
  Response r;
  r.SetHeader("Content-Type", std::string(kJSON));
  r.body = std::move(*text);
  r.body += '\n';
  return r;
}

// The inventory is private: no cache on the way or on disk keeps a copy of a data answer.
HandlerFunc NoStore(HandlerFunc next) {
  return [next = std::move(next)](const Request& req) {
    Response r = next(req);
    r.SetHeader("Cache-Control", "no-store");
    return r;
  };
}

// Only the first `group` value counts, and only the exact text 1 switches grouping on.
bool WantsGroups(const Request& req) { return QueryFirst(req.query, "group") == "1"; }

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

// The documents the inventory routes write, one application at a time.
enum class DocKind { kCompactJSON, kPrettyJSON, kCSV, kMarkdown };

// The text of one application within its document (`first` tells the first one).
Result<std::string> AppPiece(DocKind kind, report::ExportApp app, bool first) {
  std::vector<report::ExportApp> one;
  one.push_back(std::move(app));
  std::ostringstream text;
  switch (kind) {
    case DocKind::kCompactJSON: {
      // "[{...}]": the object alone.
      std::string list = TRY(json::Serialize(report::ToJSON(one), json::Layout::kCompact));
      return (first ? "[" : ",") + list.substr(1, list.size() - 2);
    }
    case DocKind::kPrettyJSON: {
      // "[\n  {...}\n]": the indented object alone.
      std::string list = TRY(json::Serialize(report::ToJSON(one), json::Layout::kIndented));
      return (first ? "[\n" : ",\n") + list.substr(2, list.size() - 4);
    }
    case DocKind::kCSV:
      TRY(report::WriteCSV(text, one));
      break;
    case DocKind::kMarkdown:
      TRY(report::WriteMarkdown(text, one));
      break;
  }
  // The CSV header and the Markdown title come once, at the start.
  std::string piece = std::move(text).str();
  return piece.substr(piece.find('\n') + 1);
}

// What comes before the first application, and after the last (`empty`: there was none).
Result<std::string> DocStart(DocKind kind) {
  std::ostringstream text;
  switch (kind) {
    case DocKind::kCompactJSON:
    case DocKind::kPrettyJSON:
      return std::string();
    case DocKind::kCSV:
      TRY(report::WriteCSV(text, {}));
      break;
    case DocKind::kMarkdown:
      TRY(report::WriteMarkdown(text, {}));
      break;
  }
  return std::move(text).str();
}

std::string DocEnd(DocKind kind, bool empty) {
  switch (kind) {
    case DocKind::kCompactJSON:
      return empty ? "[]\n" : "]\n";
    case DocKind::kPrettyJSON:
      return empty ? "[]\n" : "\n]\n";
    case DocKind::kCSV:
    case DocKind::kMarkdown:
      return {};
  }
  return {};
}

// A document written while it is sent, from a cursor over the inventory: memory holds one
// application at a time. A database error after the first bytes breaks the connection off,
// so a partial document is never taken for a whole one.
struct DocStream {
  std::unique_ptr<store::InventoryCursor> cursor;
  DocKind kind;
  bool group;
  std::string pending;
  std::size_t at = 0;
  bool first = true;
  bool ended = false;

  std::ptrdiff_t Read(char* buf, std::size_t max) {
    while (at == pending.size()) {
      if (ended) return 0;
      pending.clear();
      at = 0;
      auto row = cursor->Next();
      if (!row) return -1;
      if (!*row) {
        pending = DocEnd(kind, first);
        ended = true;
        cursor.reset();
        continue;
      }
      std::vector<store::AppRow> one;
      one.push_back(std::move(**row));
      auto piece = AppPiece(kind, std::move(report::ToExport(one, group).front()), first);
      if (!piece) return -1;
      pending = std::move(*piece);
      first = false;
    }
    const std::size_t n = std::min(max, pending.size() - at);
    std::memcpy(buf, pending.data() + at, n);
    at += n;
    return static_cast<std::ptrdiff_t>(n);
  }
};

Result<Response> StreamDocument(store::Store& store, const Request& req, DocKind kind) {
  auto state = std::make_shared<DocStream>();
  state->cursor = TRY(store::InventoryCursor::Open(store));
  state->kind = kind;
  state->group = WantsGroups(req);
  state->pending = TRY(DocStart(kind));
  Response r;
  r.stream = [state](char* buf, std::size_t max) { return state->Read(buf, max); };
  return r;
}

Response Inventory(store::Store& store, const Request& req) {
  auto r = StreamDocument(store, req, DocKind::kCompactJSON);
  if (!r) return HttpErr(r.error());
  r->SetHeader("Content-Type", std::string(kJSON));
  return std::move(*r);
}

Response Download(store::Store& store, const Request& req, std::string_view type,
                  std::string_view filename, DocKind kind) {
  auto r = StreamDocument(store, req, kind);
  if (!r) return HttpErr(r.error());
  r->SetHeader("Content-Type", std::string(type));
  r->SetHeader("Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\"");
  return std::move(*r);
}

// A body compressed as a gzip member while it is sent.
BodyStream GzipStream(BodyStream inner) {
  struct State {
    BodyStream inner;
    z_stream z{};
    bool ok = false;
    bool eof = false;
    bool done = false;
    std::array<char, 16384> in{};
    ~State() {
      if (ok) deflateEnd(&z);
    }
  };
  auto st = std::make_shared<State>();
  st->inner = std::move(inner);
  st->ok = deflateInit2(&st->z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  return [st](char* buf, std::size_t max) -> std::ptrdiff_t {
    if (!st->ok) return -1;
    if (st->done) return 0;
    z_stream& z = st->z;
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(max, 1 << 20));
    while (z.avail_out > 0 && !st->done) {
      if (z.avail_in == 0 && !st->eof) {
        const std::ptrdiff_t n = st->inner(st->in.data(), st->in.size());
        if (n < 0) return -1;
        if (n == 0) st->eof = true;
        z.next_in = reinterpret_cast<Bytef*>(st->in.data());
        z.avail_in = static_cast<uInt>(n);
      }
      const int rc = deflate(&z, st->eof ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_END)
        st->done = true;
      else if (rc != Z_OK && rc != Z_BUF_ERROR)
        return -1;
    }
    return static_cast<std::ptrdiff_t>(reinterpret_cast<char*>(z.next_out) - buf);
  };
}

// ---- Conditional answers, a cache of the last answers and gzip ----

// The state behind every data answer: the store, a probe of its change state, and the answers
// made since the state last changed.
struct DataContext {
  explicit DataContext(store::Store& s) : store(s), probe(store::ChangeProbe::Open(s)) {
    std::random_device random;
    nonce = fmt::format("{:08x}", random());
  }
  store::Store& store;
  std::unique_ptr<store::ChangeProbe> probe;
  std::string nonce;  // tells this process's tags from those of an earlier one

  // One lock per answer being made, by encoding and target: requests for the same answer
  // that miss the cache at once wait for the first one's instead of each running the same
  // queries; requests for different answers run at once, each on a reader of its own.
  std::map<std::string, std::weak_ptr<std::mutex>> making;  // guarded by mu
  std::mutex mu;
  std::string cached_tag;                   // guarded by mu
  std::map<std::string, Response> answers;  // guarded by mu; by encoding and target
  // The counts of new destinations at the state `totals_tag`, by their `since`: the pages of
  // one list share one count, which reads the whole first-seen range.
  std::string totals_tag;                          // guarded by mu
  std::map<std::string, std::int64_t> new_totals;  // guarded by mu
};

constexpr std::size_t kMaxCachedAnswers = 64;

// The ten minutes a request is answered in, by their start as stored timestamps spell it
// ("2024-05-01T09:30"): the answers that depend on the time (what is new, the last days) are
// computed for it, so that a poll within them can still be answered 304.
std::string MinuteOf(const std::string& now) {
  std::string minute = now.substr(0, 16);
  if (minute.size() == 16) minute[15] = '0';
  return minute;
}

std::uint64_t Fnv1a(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// The entity tag of the data answers at the database's present state (and `minute`, for the
// answers that depend on the time; empty for the rest); empty when the state cannot be read
// (the answer then goes without one).
std::string EntityTag(DataContext& ctx, const std::string& minute) {
  auto token = ctx.probe->Token();
  if (!token) return {};
  return fmt::format("W/\"{}-{:016x}\"", ctx.nonce, Fnv1a(*token + "|" + minute));
}

// True when an If-None-Match list names `tag` (weak comparison) or is "*".
bool MatchesTag(std::string_view header, std::string_view tag) {
  const auto opaque = [](std::string_view t) {
    if (t.starts_with("W/")) t.remove_prefix(2);
    return t;
  };
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*" || (!item.empty() && opaque(item) == opaque(tag))) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

// True when Accept-Encoding admits gzip (named, without q=0).
bool AcceptsGzip(const Request& req) {
  const auto value = req.Header("Accept-Encoding");
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string item = ToLowerASCII(rest.substr(0, comma));
    std::erase(item, ' ');
    std::erase(item, '\t');
    const std::size_t semi = item.find(';');
    if (item.substr(0, semi) == "gzip") {
      if (semi == std::string::npos) return true;
      const std::string params = item.substr(semi + 1);
      if (!params.starts_with("q=")) return true;
      return params.find_first_not_of("0.", 2) != std::string::npos;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// `body` compressed as a gzip member; nullopt when zlib fails.
std::optional<std::string> Gzip(std::string_view body) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&z, static_cast<uLong>(body.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The lock of the answer `key` while it is made, shared by every request that makes it at the
// same time; gone with the last of them.
std::shared_ptr<std::mutex> MakingLock(DataContext& ctx, const std::string& key) {
  std::lock_guard lock(ctx.mu);
  std::erase_if(ctx.making, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<std::mutex>& slot = ctx.making[key];
  std::shared_ptr<std::mutex> making = slot.lock();
  if (making == nullptr) {
    making = std::make_shared<std::mutex>();
    slot = making;
  }
  return making;
}

// A data route: given the request and the minute to answer for.
using DataFunc = std::function<Response(const Request&, const std::string& minute)>;

// Wraps a data route. Every answer carries the entity tag of the database's state; a request
// whose If-None-Match names it gets 304 without a query. A 200 answer made whole is kept until
// the state changes, and sent gzip-compressed to a client that accepts it.
HandlerFunc Conditional(std::shared_ptr<DataContext> ctx, bool timed, DataFunc next) {
  return [ctx, timed, next = std::move(next)](const Request& req) {
    const std::string minute = timed ? MinuteOf(ctx->store.Now()) : std::string();
    const std::string tag = EntityTag(*ctx, minute);
    if (!tag.empty()) {
      if (const auto inm = req.Header("If-None-Match"); inm && MatchesTag(*inm, tag)) {
        Response r;
        r.status = 304;
        r.SetHeader("ETag", tag);
        r.SetHeader("Cache-Control", "no-store");
        return r;
      }
    }
    const bool gzip = AcceptsGzip(req);
    const std::string key = (gzip ? "gzip " : "identity ") + req.target;
    const auto cached = [&]() -> std::optional<Response> {
      if (tag.empty()) return std::nullopt;
      std::lock_guard lock(ctx->mu);
      if (ctx->cached_tag != tag) return std::nullopt;
      const auto it = ctx->answers.find(key);
      if (it == ctx->answers.end()) return std::nullopt;
      return it->second;
    };
    if (auto r = cached()) return std::move(*r);
    const std::shared_ptr<std::mutex> making = MakingLock(*ctx, key);
    std::lock_guard made(*making);
    if (auto r = cached()) return std::move(*r);
    Response r = next(req, minute);
    if (r.status != 200) return r;
    if (!tag.empty()) r.SetHeader("ETag", tag);
    r.SetHeader("Vary", "Accept-Encoding");
    if (r.stream) {
      if (gzip) {
        r.stream = GzipStream(std::move(r.stream));
        r.SetHeader("Content-Encoding", "gzip");
      }
      return r;
    }
    if (gzip) {
      if (auto packed = Gzip(r.body)) {
        r.body = std::move(*packed);
        r.SetHeader("Content-Encoding", "gzip");
      }
    }
    if (!tag.empty()) {
      r.shared_body = std::make_shared<const std::string>(std::move(r.body));
      r.body.clear();
      std::lock_guard lock(ctx->mu);
      if (ctx->cached_tag != tag || ctx->answers.size() >= kMaxCachedAnswers) {
        ctx->answers.clear();
        ctx->cached_tag = tag;
      }
      ctx->answers[key] = r;
    }
    return r;
  };
}

// ---- The screen-sized routes ----

Response BadRequest(std::string_view why) {
  return PlainText(400, fmt::format("400 bad request: {}\n", why));
}

// A whole number in [0, max], digits only; nullopt otherwise.
std::optional<std::int64_t> ParseCount(std::string_view text, std::int64_t max) {
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  if (n > max) return std::nullopt;
  return n;
}

// The time `minute` ("YYYY-MM-DDTHH:MM") moved by `delta`, as a stored timestamp.
std::string ShiftMinute(const std::string& minute, std::chrono::minutes delta) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  if (std::sscanf(minute.c_str(), "%d-%d-%dT%d:%d", &y, &mo, &d, &h, &mi) != 5) return minute;
  const std::chrono::sys_days day{std::chrono::year{y} / mo / d};
  return FormatTimestamp(day + std::chrono::hours(h) + std::chrono::minutes(mi) + delta);
}

json::Value DestinationJson(const store::Destination& d, const std::string& new_since) {
  json::Value object = json::Value::object();
  json::AppendIfNotEmpty(object, "domain", d.domain);
  json::AppendIfNotEmpty(object, "registrable_domain", d.registrable_domain);
  json::Append(object, "ip", d.ip);
  json::Append(object, "port", d.port);
  json::Append(object, "protocol", d.protocol);
  json::AppendIfNotEmpty(object, "l7", d.l7);
  json::Append(object, "attribution", std::string(model::AttributionLabel(d.attribution)));
  json::Append(object, "first_seen", d.first_seen);
  json::Append(object, "last_seen", d.last_seen);
  json::Append(object, "count", d.count);
  json::Append(object, "bytes_out", d.bytes_out);
  json::Append(object, "bytes_in", d.bytes_in);
  json::Append(object, "new", d.first_seen >= new_since);
  if (d.ech) json::Append(object, "ech", true);
  return object;
}

constexpr int kActivityDays = 30;
constexpr std::chrono::minutes kNewWindow = std::chrono::hours(24);

Response Apps(store::Store& store, const std::string& minute) {
  const std::string new_since = ShiftMinute(minute, -kNewWindow);
  const std::string first_day =
      ShiftMinute(minute, -std::chrono::days(kActivityDays - 1)).substr(0, 10);
  auto apps = store::ReadAppSummaries(store, new_since, first_day);
  if (!apps) return HttpErr(apps.error());
  json::Value list = json::Value::array();
  for (const auto& a : *apps) {
    json::Value object = json::Value::object();
    json::Append(object, "id", a.app_id);
    json::Append(object, "name", a.name);
    json::AppendIfNotEmpty(object, "bundle_id", a.bundle_id);
    json::Append(object, "platform", a.platform);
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
  json::Value out = json::Value::object();
  json::Append(out, "new_since", new_since);
  json::Append(out, "first_day", first_day);
  json::Append(out, "apps", std::move(list));
  return WriteJson(out);
}

constexpr std::int64_t kMaxPage = 1000;

constexpr std::string_view kBadCursor =
    "cursor is not one of this list's (in this order): ask for the first page again";

// The cursors of the pages next to a page ("next", "prev", when there are such pages) and of
// the last page ("last"), as tokens.
void AppendLinks(json::Value& out, const store::PageLinks& links,
                 const std::function<std::string(const store::PageCursor&)>& token) {
  if (links.next) json::Append(out, "next", token(*links.next));
  if (links.prev) json::Append(out, "prev", token(*links.prev));
  json::Append(out, "last", token(store::PageCursor{store::PageCursor::Side::kBefore, {}}));
}

Response AppDestinations(store::Store& store, const Request& req, const std::string& minute) {
  store::DestinationQuery query;
  const auto id = QueryFirst(req.query, "id");
  if (!id) return BadRequest("id is missing");
  const auto app_id = ParseCount(*id, INT64_MAX);
  if (!app_id) return BadRequest("id must be an application id");
  query.app_id = *app_id;
  query.filter = QueryFirst(req.query, "q").value_or("");
  const std::string sort = QueryFirst(req.query, "sort").value_or("name");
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
    if (!n || *n == 0)
      return BadRequest(fmt::format("limit must be a number from 1 to {}", kMaxPage));
    query.limit = *n;
  }
  if (const auto offset = QueryFirst(req.query, "offset")) {
    const auto n = ParseCount(*offset, INT64_MAX);
    if (!n) return BadRequest("offset must be a number from 0");
    query.offset = *n;
  }
  if (const auto token = QueryFirst(req.query, "cursor")) {
    if (QueryFirst(req.query, "offset")) return BadRequest("give cursor or offset, not both");
    query.cursor = store::ParseDestinationCursor(query.order, *token);
    if (!query.cursor) return BadRequest(kBadCursor);
  }
  auto page = store::ReadDestinations(store, query);
  if (!page) return HttpErr(page.error());
  if (!page->found)
    return PlainText(404, fmt::format("404 no application with id {}\n", query.app_id));
  const std::string new_since = ShiftMinute(minute, -kNewWindow);
  json::Value rows = json::Value::array();
  for (const auto& d : page->rows) rows.push_back(DestinationJson(d, new_since));
  json::Value out = json::Value::object();
  json::Append(out, "id", query.app_id);
  json::Append(out, "q", query.filter);
  json::Append(out, "sort", sort);
  if (!query.cursor) json::Append(out, "offset", query.offset);
  json::Append(out, "limit", query.limit);
  json::Append(out, "total", page->total);
  AppendLinks(out, page->links, [&](const store::PageCursor& c) {
    return store::DestinationCursorToken(query.order, c);
  });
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

// A time as a stored timestamp: "YYYY-MM-DD", "YYYY-MM-DDTHH:MM:SSZ" or the stored form
// itself ("YYYY-MM-DDTHH:MM:SS.mmmZ"); nullopt for anything else.
std::optional<std::string> ParseSince(std::string_view text) {
  constexpr std::string_view kForm = "0000-00-00T00:00:00.000Z";
  std::string full(text);
  if (full.size() == 10) full += "T00:00:00.000Z";
  else if (full.size() == 20 && full.back() == 'Z') full.insert(19, ".000");
  if (full.size() != kForm.size()) return std::nullopt;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = full[i] >= '0' && full[i] <= '9';
    if (kForm[i] == '0' ? !digit : full[i] != kForm[i]) return std::nullopt;
  }
  return full;
}

Response NewDestinations(DataContext& ctx, const Request& req, const std::string& minute) {
  std::string since = ShiftMinute(minute, -kNewWindow);
  if (const auto text = QueryFirst(req.query, "since")) {
    auto parsed = ParseSince(*text);
    if (!parsed) {
      return BadRequest("since must be a UTC time: YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ");
    }
    since = std::move(*parsed);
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
    cursor = store::ParseNewDestinationCursor(*token);
    if (!cursor) return BadRequest(kBadCursor);
  }
  // The count of an earlier page at the same state (the tag, read before the page's snapshot
  // begins: a write meanwhile changes the tag, and the count is then never asked for again).
  const std::string tag = EntityTag(ctx, std::string());
  std::optional<std::int64_t> known_total;
  {
    std::lock_guard lock(ctx.mu);
    if (!tag.empty() && ctx.totals_tag == tag) {
      if (const auto it = ctx.new_totals.find(since); it != ctx.new_totals.end()) {
        known_total = it->second;
      }
    }
  }
  auto page = store::ReadNewDestinations(ctx.store, since, limit, cursor, offset, known_total);
  if (!page) return HttpErr(page.error());
  if (!known_total && !tag.empty()) {
    std::lock_guard lock(ctx.mu);
    if (ctx.totals_tag != tag) {
      ctx.new_totals.clear();
      ctx.totals_tag = tag;
    }
    if (ctx.new_totals.size() < kMaxCachedAnswers) ctx.new_totals[since] = page->total;
  }
  json::Value rows = json::Value::array();
  for (const auto& row : page->rows) {
    json::Value object = json::Value::object();
    json::Append(object, "app_id", row.app_id);
    json::Append(object, "app", row.app_name);
    const json::Value dest = DestinationJson(row.destination, since);
    for (const auto& [key, value] : dest.items()) json::Append(object, key, value);
    rows.push_back(std::move(object));
  }
  json::Value out = json::Value::object();
  json::Append(out, "since", since);
  if (!cursor) json::Append(out, "offset", offset);
  json::Append(out, "limit", limit);
  json::Append(out, "total", page->total);
  AppendLinks(out, page->links, store::NewDestinationCursorToken);
  json::Append(out, "destinations", std::move(rows));
  return WriteJson(out);
}

constexpr std::int64_t kMaxSearchRows = 10000;

Response Search(store::Store& store, const Request& req, const std::string& minute) {
  const std::string target = QueryFirst(req.query, "q").value_or("");
  if (target.empty())
    return BadRequest("q is missing: give a domain, registrable domain or address");
  std::int64_t limit = kMaxPage;
  if (const auto text = QueryFirst(req.query, "limit")) {
    const auto n = ParseCount(*text, kMaxSearchRows);
    if (!n || *n == 0)
      return BadRequest(fmt::format("limit must be a number from 1 to {}", kMaxSearchRows));
    limit = *n;
  }
  auto apps = store::SearchDestination(store, target, limit);
  if (!apps) return HttpErr(apps.error());
  const std::string new_since = ShiftMinute(minute, -kNewWindow);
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
    r.SetHeader("Location", "./");
    r.SetHeader("Content-Type", "text/html; charset=utf-8");
    r.body = "<a href=\"./\">Moved Permanently</a>.\n\n";
    return r;
  }
  return PlainText(404, "404 page not found\n");
}

// Splits a Host header into its host (brackets removed) and checks the optional port's form.
bool SplitHostHeader(std::string_view value, std::string& host) {
  std::string_view port;
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(value.substr(1, close - 1));
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    const std::size_t colon = value.find(':');
    host = std::string(value.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = value.substr(colon + 1);
      if (port.empty()) return false;
    }
  }
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !host.empty();
}

// The host part of a listen address "host:port", "[v6]:port" or ":port", lower-cased.
std::string ListenHost(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  std::string host(addr.substr(0, colon == std::string_view::npos ? addr.size() : colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host.size() == 9) {
    std::string lower(host);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "localhost") return true;
  }
  const auto ip = model::ParseIP(host);
  if (!ip) return false;
  if (ip->HasIPv4Form()) return ip->bytes[12] == 127;  // 127.0.0.0/8, also IPv4-mapped
  static constexpr std::uint8_t kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(ip->bytes.begin(), ip->bytes.end(), kV6Loopback);
}

HandlerFunc RequireLoopbackHost(std::string_view listen_addr, HandlerFunc next) {
  const std::string own = ListenHost(listen_addr);
  if (!IsLoopbackHost(own)) return next;
  return [own, next = std::move(next)](const Request& req) {
    const auto value = req.Header("Host");
    std::string host;
    if (value && SplitHostHeader(*value, host) &&
        (host == "localhost" || host == "127.0.0.1" || host == "::1" || host == own)) {
      return next(req);
    }
    return PlainText(
        403, "403 forbidden: the dashboard answers only to localhost, 127.0.0.1 or [::1]\n");
  };
}

HandlerFunc Harden(HandlerFunc next) {
  return [next = std::move(next)](const Request& req) {
    std::size_t hosts = 0;
    for (const auto& [name, value] : req.headers) {
      if (name.size() == 4 && ToLowerASCII(name) == "host") ++hosts;
    }
    Response r =
        hosts > 1 ? PlainText(400, "400 bad request: more than one Host header\n") : next(req);
    r.SetHeader("X-Content-Type-Options", "nosniff");
    const bool has_policy = std::any_of(r.headers.begin(), r.headers.end(), [](const auto& h) {
      return h.first == "Content-Security-Policy";
    });
    if (!has_policy) r.SetHeader("Content-Security-Policy", std::string(kNothingPolicy));
    return r;
  };
}

HandlerFunc Handler(store::Store& store) {
  using Route = std::function<Response(const Request&)>;
  auto ctx = std::make_shared<DataContext>(store);
  // Routes whose answer does not depend on the time.
  const auto timeless = [ctx](std::function<Response(const Request&)> fn) {
    return NoStore(Conditional(
        ctx, false,
        [fn = std::move(fn)](const Request& req, const std::string&) { return fn(req); }));
  };
  auto routes = std::make_shared<const std::unordered_map<std::string, Route>>(
      std::unordered_map<std::string, Route>{
          {"/api/stats", timeless([&store](const Request&) { return Stats(store); })},
          {"/api/inventory",
           timeless([&store](const Request& req) { return Inventory(store, req); })},
          {"/api/apps", NoStore(Conditional(ctx, true,
                                            [&store](const Request&, const std::string& minute) {
                                              return Apps(store, minute);
                                            }))},
          {"/api/app", NoStore(Conditional(ctx, true,
                                           [&store](const Request& req, const std::string& minute) {
                                             return AppDestinations(store, req, minute);
                                           }))},
          {"/api/new", NoStore(Conditional(ctx, true,
                                           [ctx](const Request& req, const std::string& minute) {
                                             return NewDestinations(*ctx, req, minute);
                                           }))},
          {"/api/search",
           NoStore(Conditional(ctx, true,
                               [&store](const Request& req, const std::string& minute) {
                                 return Search(store, req, minute);
                               }))},
          {"/export.json", timeless([&store](const Request& req) {
             return Download(store, req, kJSON, "vantrel.json", DocKind::kPrettyJSON);
           })},
          {"/export.csv", timeless([&store](const Request& req) {
             return Download(store, req, "text/csv", "vantrel.csv", DocKind::kCSV);
           })},
          {"/export.md", timeless([&store](const Request& req) {
             return Download(store, req, "text/markdown", "vantrel.md", DocKind::kMarkdown);
           })},
      });
  return [routes](const Request& req) {
    if (const auto it = routes->find(req.path); it != routes->end()) return it->second(req);
    return StaticFile(req);
  };
}

}  // namespace vantrel::web
