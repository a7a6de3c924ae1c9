#include "web/handler.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "embedded/dashboard_page.h"
#include "model/ip.h"
#include "report/export.h"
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

Result<std::vector<report::ExportApp>> LoadExport(store::Store& store, const Request& req) {
  const std::vector<store::AppRow> rows = TRY(store::ReadInventory(store));
  return report::ToExport(rows, WantsGroups(req));
}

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

Response Inventory(store::Store& store, const Request& req) {
  auto apps = LoadExport(store, req);
  if (!apps) return HttpErr(apps.error());
  return WriteJson(report::ToJSON(*apps));
}

using Writer = Status (*)(std::ostream&, const std::vector<report::ExportApp>&);

Response Download(store::Store& store, const Request& req, std::string_view type,
                  std::string_view filename, Writer writer) {
  auto apps = LoadExport(store, req);
  if (!apps) return HttpErr(apps.error());
  Response r;
  r.SetHeader("Content-Type", std::string(type));
  r.SetHeader("Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\"");
  std::ostringstream body;
  // The status is 200 whatever the writer does: a partial document is all there is to send.
  (void)writer(body, *apps);
  r.body = std::move(body).str();
  return r;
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
  auto routes = std::make_shared<const std::unordered_map<std::string, Route>>(
      std::unordered_map<std::string, Route>{
          {"/api/stats", NoStore([&store](const Request&) { return Stats(store); })},
          {"/api/inventory",
           NoStore([&store](const Request& req) { return Inventory(store, req); })},
          {"/export.json", NoStore([&store](const Request& req) {
             return Download(store, req, kJSON, "vantrel.json", report::WriteJSON);
           })},
          {"/export.csv", NoStore([&store](const Request& req) {
             return Download(store, req, "text/csv", "vantrel.csv", report::WriteCSV);
           })},
          {"/export.md", NoStore([&store](const Request& req) {
             return Download(store, req, "text/markdown", "vantrel.md", report::WriteMarkdown);
           })},
      });
  return [routes](const Request& req) {
    if (const auto it = routes->find(req.path); it != routes->end()) return it->second(req);
    return StaticFile(req);
  };
}

}  // namespace vantrel::web
