/*
 * Checks and decodes the text of a request without touching the connection or any shared state.
 * The server first runs the head check on the parsed request, then percent-decodes the path, and
 * only then calls the handler. The query stays raw until a lookup splits it and decodes each name
 * and value, so an encoded "&" or "=" cannot change where the pairs divide. Malformed input is
 * reported through false or nullopt, not by throwing.
 */
#include "web/http_request.h"

#include <algorithm>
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

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 9110's tchar: the bytes of a token (a field name, a transfer coding).
bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// A control byte other than HTAB (bytes from 0x80 up are obs-text, allowed in values).
bool IsControl(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes below
  // 0x20 without this cast.
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && u != '\t') || u == 0x7f;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Transfer-Encoding's codings (every field of that name, in order) end in one "chunked".
bool ChunkedLast(const std::vector<std::string_view>& fields) {
  std::size_t codings = 0;
  bool chunked_last = false;
  for (std::string_view field : fields) {
    while (true) {
      const std::size_t comma = field.find(',');
      const std::string_view coding = TrimSpace(field.substr(0, comma));
      // Empty list elements are allowed; a coding may carry parameters (";q=...").
      if (!coding.empty()) {
        // The flag outlives the field, so the order holds across several headers as within one:
        // "gzip, chunked" passes, while "chunked, gzip" stops here at gzip.
        if (chunked_last) return false;  // chunked applied before another coding, or twice
        const std::string_view name = TrimSpace(coding.substr(0, coding.find(';')));
        if (!IsToken(name)) return false;
        chunked_last = EqualFold(name, "chunked");
        ++codings;
      }
      if (comma == std::string_view::npos) break;
      field.remove_prefix(comma + 1);
    }
  }
  return codings > 0 && chunked_last;
}

}  // namespace

bool WellFormedHead(const Request& req, std::size_t wire_size) {
  if (req.target.empty() ||
      std::any_of(req.target.begin(), req.target.end(), [](char c) { return c == ' ' || IsControl(c); })) {
    return false;
  }
  // The head as sent with CRLF line ends and one space after each colon: the longest the
  // parsed parts can account for.
  std::size_t accounted = req.method.size() + 1 + req.target.size() + 1 + req.version.size() + 2 + 2;
  std::size_t hosts = 0;
  std::vector<std::string_view> lengths, encodings;
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name) || std::any_of(value.begin(), value.end(), IsControl)) return false;
    accounted += name.size() + 2 + value.size() + 2;
    if (EqualFold(name, "Host")) ++hosts;
    if (EqualFold(name, "Content-Length")) lengths.push_back(value);
    if (EqualFold(name, "Transfer-Encoding")) encodings.push_back(value);
  }
  // "GET / HTTP/1.1" with "Host: a" accounts for 18 + 9 = 27 bytes, so 28 on the wire are refused.
  // Fewer are fine, as when the space after the colon is left out.
  if (wire_size > accounted) return false;
  const bool http11 = req.version == "HTTP/1.1";
  if (http11 && hosts == 0) return false;
  if (lengths.size() > 1) return false;
  if (lengths.size() == 1) {
    const std::string_view n = TrimSpace(lengths.front());
    // A lone "0" passes, while "", "+5" and "05" do not. The size of the number is not limited
    // here.
    if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos ||
        (n.size() > 1 && n.front() == '0')) {
      return false;
    }
  }
  if (!encodings.empty() && (!http11 || !lengths.empty() || !ChunkedLast(encodings))) return false;
  return true;
}

// The view points into headers, so it must not outlive the request or a change to that list.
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
      // At least three bytes must remain, counting the "%", before the two digits are read. As i
      // is below the size, the subtraction cannot wrap.
      if (s.size() - i < 3) return std::nullopt;
      const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The output is not decoded again, so "%2541" becomes
      // "%41" and not "A".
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
    // Skipping empty pairs keeps "&&" or an empty query from matching an empty key. A name with a
    // malformed escape matches nothing.
    if (!pair.empty() && name && *name == key) {
      if (eq == std::string_view::npos) return std::string();
      // A value that fails to decode is passed over and the search goes on: for the key "a",
      // "a=%zz&a=2" yields "2".
      if (auto value = PercentDecode(pair.substr(eq + 1), true)) return value;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::optional<std::int64_t> ParseCount(std::string_view text, std::int64_t max) {
  // Eighteen digits stay below the int64 limit of about 9.22e18, so the conversion cannot overflow
  // and its result needs no check. Leading zeros are accepted but count towards the 18.
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  if (n > max) return std::nullopt;
  return n;
}

}  // namespace vantrel::web
