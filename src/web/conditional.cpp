#include "web/conditional.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include "base/strings.h"
#include "base/when.h"
#include "store/page_cursor.h"
#include "store/query.h"
#include "store/series.h"

namespace vantrel::web {
namespace {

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

std::uint64_t Fnv1a(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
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

// The new window's edge for `time` at the state `token`: the first sighting of the oldest
// destination inside the window, empty when none is; nullopt when it cannot be read. Read
// after the token: a write meanwhile changes the token the next request sees.
std::optional<std::string> WindowEdge(DataContext& ctx, const std::string& token,
                                      const AnswerTime& time) {
  const auto since = time.now - kNewDuration;
  {
    std::lock_guard lock(ctx.mu);
    // At an unchanged state the window only loses destinations, oldest first: the edge holds
    // until the window's start passes it (the same comparison as the store's, first_seen >=
    // since) and for no start before the one it was read for.
    if (ctx.edge_token == token && since >= ctx.edge_since &&
        (ctx.edge.empty() || ctx.edge >= time.new_since)) {
      return ctx.edge;
    }
  }
  // The last page of the list of new destinations, newest first, holds the oldest.
  store::Query query =
      store::InventoryQuery({.kind = store::Window::Kind::kNew, .start = time.new_since});
  query.page = {.limit = 1,
                .cursor = store::PageCursor{store::PageCursor::Side::kBefore, {}},
                .offset = 0,
                .known_total = 0,
                .per_app = 0,
                .apps = 0};
  auto page = store::ReadPage(ctx.store, query);
  if (!page) return std::nullopt;
  std::string edge = page->rows.empty() ? std::string() : page->rows.front().destination.first_seen;
  std::lock_guard lock(ctx.mu);
  ctx.edge_token = token;
  ctx.edge_since = since;
  ctx.edge = edge;
  return edge;
}

// The entity tag of what an answer made for `time` shows, as the header explains; empty when
// the state cannot be read (the answer then goes without one).
std::string EntityTag(DataContext& ctx, TimeUse use, const AnswerTime& time) {
  const auto token = ChangeToken(ctx);
  if (!token) return {};
  std::string marks = *token + "|";
  if (use == TimeUse::kNewWindow || use == TimeUse::kNewWindowDays) {
    const auto edge = WindowEdge(ctx, *token, time);
    if (!edge) return {};
    marks += *edge;
  }
  if (use == TimeUse::kNewWindowDays) marks += "|" + time.first_day;
  if (use == TimeUse::kNewWindowDays || use == TimeUse::kCharts) marks += "|" + time.hour;
  return fmt::format("W/\"{}-{:016x}\"", ctx.nonce, Fnv1a(marks));
}

// The store's time; the system's should its text ever fail to parse.
std::chrono::system_clock::time_point StoreNow(const store::Store& store) {
  auto now = ParseTimestamp(store.Now());
  return now ? *now : std::chrono::system_clock::now();
}

}  // namespace

AnswerTime AnswerTimeAt(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const year_month_day first{floor<days>(now) - days(kActivityDays - 1)};
  return AnswerTime{
      .now = now,
      .new_since = FormatTimestamp(now - kNewDuration),
      .first_day = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(first.year()),
                               static_cast<unsigned>(first.month()),
                               static_cast<unsigned>(first.day())),
      .hour = store::BucketKey(store::BucketSize::kHour, now),
  };
}

DataContext::DataContext(store::Store& s) : store(s), probe(store::ChangeProbe::Open(s)) {
  std::random_device random;
  nonce = fmt::format("{:08x}", random());
}

std::optional<std::string> ChangeToken(DataContext& ctx) {
  auto token = ctx.probe->Token();
  if (!token) return std::nullopt;
  return std::move(*token);
}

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

HandlerFunc Conditional(std::shared_ptr<DataContext> ctx, TimeUse use, DataFunc next) {
  return [ctx, use, next = std::move(next)](const Request& req) {
    const AnswerTime time = AnswerTimeAt(StoreNow(ctx->store));
    const std::string tag = EntityTag(*ctx, use, time);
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
    Response r = next(req, time);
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

}  // namespace vantrel::web
