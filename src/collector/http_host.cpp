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

Match MatchMethod(std::string_view s) {
  for (const std::string_view m : kMethods) {
    if (s.size() >= m.size()) {
      if (s.substr(0, m.size()) == m) return Match::kYes;
    } else if (m.substr(0, s.size()) == s) {
      return Match::kPrefix;
    }
  }
  return Match::kNo;
}

constexpr bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Characters of a host name as a URI's reg-name allows them (RFC 3986): unreserved,
// percent-encoded and sub-delims.
constexpr bool IsHostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool EqualsFold(std::string_view a, std::string_view b) {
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
std::optional<std::string_view> NextLine(std::string_view& rest) {
  const std::size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = rest.substr(0, lf);
  rest.remove_prefix(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

HTTPHost None() { return {}; }
HTTPHost Incomplete() { return {HostScan::kIncomplete, {}}; }

// The name of a Host value: optional white space around it, a port suffix of digits.
HTTPHost HostOfValue(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // A bracketed IPv6 literal names an address, not a domain.
  if (value.empty() || value.front() == '[') return None();
  if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) {
    const std::string_view port = value.substr(colon + 1);
    if (port.size() > 5) return None();
    for (const char c : port) {
      if (c < '0' || c > '9') return None();
    }
    value = value.substr(0, colon);
  }
  for (const char c : value) {
    if (!IsHostChar(c)) return None();
  }
  std::string host = model::NormalizeFQDN(value);
  if (host.empty() || model::ParseIP(host)) return None();
  return {HostScan::kFound, std::move(host)};
}

}  // namespace

bool LooksLikeHttpRequest(Bytes payload) {
  // Most payloads are rejected by their first byte.
  if (payload.empty() ||
      std::string_view("GPHDOCT").find(static_cast<char>(payload[0])) == std::string_view::npos) {
    return false;
  }
  const std::string_view s(reinterpret_cast<const char*>(payload.data()),
                           std::min<std::size_t>(payload.size(), 8));
  return MatchMethod(s) != Match::kNo;
}

HTTPHost HostFromHTTPRequest(Bytes head) {
  if (head.size() > kMaxHTTPHead) head = head.first(kMaxHTTPHead);
  std::string_view rest(reinterpret_cast<const char*>(head.data()), head.size());
  const bool full = head.size() >= kMaxHTTPHead;

  switch (MatchMethod(rest.substr(0, 8))) {
    case Match::kNo:
      return None();
    case Match::kPrefix:
      return Incomplete();
    case Match::kYes:
      break;
  }
  const auto request_line = NextLine(rest);
  if (!request_line) {
    // Still inside the request line: it must look right so far.
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const char c = rest[i];
      const bool line_end = c == '\r' && i + 1 == rest.size();
      if ((c < 0x20 && !line_end) || c == 0x7f) return None();
    }
    return full ? None() : Incomplete();
  }
  // METHOD SP target SP HTTP/1.x
  const std::string_view line = *request_line;
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return None();
  for (const char c : line.substr(sp1 + 1, sp2 - sp1 - 1)) {
    if (c <= 0x20 || c == 0x7f) return None();
  }
  const std::string_view version = line.substr(sp2 + 1);
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' ||
      version[7] > '9') {
    return None();
  }

  for (;;) {
    const auto header = NextLine(rest);
    if (!header) return full ? None() : Incomplete();
    if (header->empty()) return None();  // the end of the head, and no Host in it
    const std::size_t colon = header->find(':');
    if (colon == 0 || colon == std::string_view::npos) return None();
    const std::string_view name = header->substr(0, colon);
    for (const char c : name) {
      if (!IsTokenChar(c)) return None();  // also rejects obsolete line folding
    }
    const std::string_view value = header->substr(colon + 1);
    for (const char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return None();
    }
    if (EqualsFold(name, "host")) return HostOfValue(value);
  }
}

}  // namespace vantrel::collector
