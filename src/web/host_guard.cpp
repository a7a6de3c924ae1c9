/*
 * Builds request handlers by wrapping other handlers: each wrapper moves the next one into a
 * lambda that runs its check per request. The loopback wrapper reduces the listen address once,
 * and each Host header as it comes, to a bare lower-case host and compares them as text. It sees
 * only the first Host header, so it relies on the hardening wrapper outside it to turn away
 * requests with several. That wrapper also edits the response on its way back, so a 403 made
 * further in gets the same headers.
 */
#include "web/host_guard.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "base/strings.h"
#include "model/ip.h"
#include "web/answer.h"

namespace vantrel::web {
namespace {

// The policy of every answer but the page: nothing may run, load or frame it.
constexpr std::string_view kNothingPolicy = "default-src 'none'; frame-ancestors 'none'";

// Splits a Host header into its host (brackets removed) and checks the optional port's form.
bool SplitHostHeader(std::string_view value, std::string& host) {
  std::string_view port;
  if (value.starts_with('[')) {
    // For "[::1]:8080", close is 4, the host becomes "::1" and the port "8080".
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
    // The first colon ends the host, so an IPv6 address without brackets is refused: "::1" leaves
    // the port as ":1", which is not all digits.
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
    // The name is matched case-sensitively, as SetHeader does, so a route keeps its own policy
    // only under exactly this spelling.
    const bool has_policy = std::any_of(r.headers.begin(), r.headers.end(), [](const auto& h) {
      return h.first == "Content-Security-Policy";
    });
    if (!has_policy) r.SetHeader("Content-Security-Policy", std::string(kNothingPolicy));
    return r;
  };
}

}  // namespace vantrel::web
