/*
 * Looks up request headers and reads values out of a raw query string. QueryFirst splits the query
 * at "&" and "=" before it hands each part to PercentDecode, so an escaped "%26" stays inside its
 * value instead of ending the pair.
 */
#include "web/http_request.h"

namespace vantrel::web {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // An escape takes three characters counted from "%", so "%4" fails here before s[i + 2] is
      // read.
      if (s.size() - i < 3) return std::nullopt;
      const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%6F" gives 6 * 16 + 15 = 111, the letter "o".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> QueryFirst(std::string_view query, std::string_view key) {
  while (true) {
    const std::size_t amp = query.find_first_of("&");
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    const auto name = PercentDecode(pair.substr(0, eq), true);
    // Without the check for an empty pair, an empty key would match the gap in "a&&b".
    if (!pair.empty() && name && *name == key) {
      if (eq == std::string_view::npos) return std::string();
      // A value that does not decode is passed over and the search goes on.
      if (auto value = PercentDecode(pair.substr(eq + 1), true)) return value;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace vantrel::web
