#include "web/http_request.h"

#include <charconv>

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

// RFC 9110 token characters, for methods and header names.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Visible ASCII only: no spaces, no controls, nothing above 0x7e.
bool IsTargetText(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f) return false;
  }
  return true;
}

// Field values may hold visible characters, spaces, tabs and bytes above 0x7f, nothing else.
bool IsFieldValue(std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes one line off `rest` (without its CRLF or LF); false when no line end is there yet.
bool TakeLine(std::string_view& rest, std::string_view& line) {
  const std::size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) return false;
  line = rest.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  rest.remove_prefix(lf + 1);
  return true;
}

}  // namespace

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

bool Request::KeepAlive() const {
  const auto connection = Header("Connection");
  const auto has = [&](std::string_view token) {
    if (!connection) return false;
    std::string_view rest = *connection;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      if (EqualFold(TrimOWS(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return false;
  };
  if (minor_version >= 1) return !has("close");
  return has("keep-alive");
}

bool Request::HasBody() const {
  if (Header("Transfer-Encoding")) return true;
  const auto length = Header("Content-Length");
  return length && *length != "0";
}

ParseResult ParseRequestHead(std::string_view buf, Request& out, std::size_t& consumed) {
  std::string_view rest = buf;
  // Robustness: empty lines before the request line are skipped.
  std::string_view line;
  while (true) {
    if (!TakeLine(rest, line)) {
      return buf.size() > kMaxRequestHead ? ParseResult::kTooLarge : ParseResult::kIncomplete;
    }
    if (!line.empty()) break;
  }

  // request-line = method SP request-target SP HTTP-version
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return ParseResult::kBad;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return ParseResult::kBad;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || !IsTargetText(target)) return ParseResult::kBad;
  if (version.size() != 8 || !version.starts_with("HTTP/1.") || version[7] < '0' || version[7] > '9') {
    return ParseResult::kBad;
  }

  Request req;
  req.method = std::string(method);
  req.target = std::string(target);
  req.minor_version = version[7] - '0';
  const std::size_t question = target.find('?');
  const std::string_view raw_path = target.substr(0, question);
  if (raw_path.empty() || raw_path.front() != '/') {
    // Only origin-form ("/path") is served; "*" and absolute URLs are not.
    return ParseResult::kBad;
  }
  auto path = PercentDecode(raw_path, /*plus_is_space=*/false);
  if (!path) return ParseResult::kBad;
  req.path = std::move(*path);
  if (question != std::string_view::npos) req.query = std::string(target.substr(question + 1));

  while (true) {
    if (!TakeLine(rest, line)) {
      return buf.size() > kMaxRequestHead ? ParseResult::kTooLarge : ParseResult::kIncomplete;
    }
    if (line.empty()) break;
    if (req.headers.size() >= kMaxHeaders) return ParseResult::kTooLarge;
    if (line.front() == ' ' || line.front() == '\t') return ParseResult::kBad;  // obsolete folding
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return ParseResult::kBad;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimOWS(line.substr(colon + 1));
    if (!IsToken(name) || !IsFieldValue(value)) return ParseResult::kBad;
    req.headers.emplace_back(std::string(name), std::string(value));
  }
  consumed = buf.size() - rest.size();
  if (consumed > kMaxRequestHead) return ParseResult::kTooLarge;

  // Conflicting or malformed lengths make the message boundary ambiguous: refuse them.
  const auto length = req.Header("Content-Length");
  if (length) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec != std::errc() || end != length->data() + length->size()) return ParseResult::kBad;
    if (req.Header("Transfer-Encoding")) return ParseResult::kBad;
  }
  out = std::move(req);
  return ParseResult::kComplete;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (s.size() - i < 3) return std::nullopt;
      const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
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
    if (!pair.empty() && name && *name == key) {
      if (eq == std::string_view::npos) return std::string();
      if (auto value = PercentDecode(pair.substr(eq + 1), true)) return value;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace vantrel::web
