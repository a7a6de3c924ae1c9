#include "collector/http_host.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "model/ip.h"
#include "model/model.h"

namespace vantrel::collector {
namespace {

constexpr std::array<std::string_view, 9> kMethods = {
    "GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};

// Whole methods as sent; none of them is a prefix of another.
enum class Match { kYes, kPrefix, kNo };

Match matchMethod(std::string_view s) {
  for (const std::string_view m : kMethods) {
    if (s.size() >= m.size()) {
      if (s.substr(0, m.size()) == m) return Match::kYes;
    } else if (m.substr(0, s.size()) == s) {
      return Match::kPrefix;
    }
  }
  return Match::kNo;
}

constexpr bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Characters of a host name as a URI's reg-name allows them (RFC 3986): unreserved,
// percent-encoded and sub-delims.
constexpr bool isHostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// One line without its ending (CRLF, or a bare LF), or nullopt while no line end is there.
std::optional<std::string_view> nextLine(std::string_view& rest) {
  const std::size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = rest.substr(0, lf);
  rest.remove_prefix(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

HTTPHost none() { return {}; }
HTTPHost incomplete() { return {HostScan::kIncomplete, {}}; }

// The name of a Host value: optional white space around it, a port suffix of digits.
HTTPHost hostOfValue(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // A bracketed IPv6 literal names an address, not a domain.
  if (value.empty() || value.front() == '[') return none();
  if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) {
    const std::string_view port = value.substr(colon + 1);
    if (port.size() > 5) return none();
    for (const char c : port) {
      if (c < '0' || c > '9') return none();
    }
    value = value.substr(0, colon);
  }
  for (const char c : value) {
    if (!isHostChar(c)) return none();
  }
  std::string host = model::NormalizeFQDN(value);
  if (host.empty() || model::ParseIP(host)) return none();
  return {HostScan::kFound, std::move(host)};
}

}  // namespace

bool looksLikeHTTPRequest(Bytes payload) {
  // Most payloads are rejected by their first byte.
  if (payload.empty() ||
      std::string_view("GPHDOCT").find(static_cast<char>(payload[0])) == std::string_view::npos) {
    return false;
  }
  const std::string_view s(reinterpret_cast<const char*>(payload.data()),
                           std::min<std::size_t>(payload.size(), 8));
  return matchMethod(s) != Match::kNo;
}

HTTPHost HostFromHTTPRequest(Bytes head) {
  if (head.size() > kMaxHTTPHead) head = head.first(kMaxHTTPHead);
  std::string_view rest(reinterpret_cast<const char*>(head.data()), head.size());
  const bool full = head.size() >= kMaxHTTPHead;

  switch (matchMethod(rest.substr(0, 8))) {
    case Match::kNo:
      return none();
    case Match::kPrefix:
      return incomplete();
    case Match::kYes:
      break;
  }
  const auto requestLine = nextLine(rest);
  if (!requestLine) {
    // Still inside the request line: it must look right so far.
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const char c = rest[i];
      const bool lineEnd = c == '\r' && i + 1 == rest.size();
      if ((c < 0x20 && !lineEnd) || c == 0x7f) return none();
    }
    return full ? none() : incomplete();
  }
  // METHOD SP target SP HTTP/1.x
  const std::string_view line = *requestLine;
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return none();
  for (const char c : line.substr(sp1 + 1, sp2 - sp1 - 1)) {
    if (c <= 0x20 || c == 0x7f) return none();
  }
  const std::string_view version = line.substr(sp2 + 1);
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' ||
      version[7] > '9') {
    return none();
  }

  for (;;) {
    const auto header = nextLine(rest);
    if (!header) return full ? none() : incomplete();
    if (header->empty()) return none();  // the end of the head, and no Host in it
    const std::size_t colon = header->find(':');
    if (colon == 0 || colon == std::string_view::npos) return none();
    const std::string_view name = header->substr(0, colon);
    for (const char c : name) {
      if (!isTokenChar(c)) return none();  // also rejects obsolete line folding
    }
    const std::string_view value = header->substr(colon + 1);
    for (const char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return none();
    }
    if (equalsFold(name, "host")) return hostOfValue(value);
  }
}

}  // namespace vantrel::collector
