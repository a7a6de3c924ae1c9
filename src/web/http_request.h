// The head of an HTTP/1.x request, parsed strictly from untrusted bytes. Free of <expected> so
// that the fuzz targets (built with clang) can include it.
#ifndef VANTREL_WEB_HTTP_REQUEST_H_
#define VANTREL_WEB_HTTP_REQUEST_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::web {

inline constexpr std::size_t kMaxRequestHead = 16 * 1024;  // request line and headers
inline constexpr std::size_t kMaxHeaders = 100;

struct Request {
  std::string method;   // as sent, e.g. "GET"
  std::string target;   // the request target, e.g. "/api/inventory?group=1"
  std::string path;     // target before "?", percent-decoded
  std::string query;    // target after "?", raw
  int minor_version = 1;  // HTTP/1.<minor>
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent

  // The first header of that name (ASCII case-insensitive), or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const;
  // True when the client asked to keep the connection open after the answer.
  bool KeepAlive() const;
  // True when a body follows the head (Content-Length above 0 or any Transfer-Encoding).
  bool HasBody() const;
};

enum class ParseResult {
  kIncomplete,  // no blank line yet and under the size limit: read more
  kComplete,    // `out` is filled; `consumed` bytes made up the head
  kBad,         // malformed: answer 400 and close
  kTooLarge,    // the head passed kMaxRequestHead or kMaxHeaders: answer 431 and close
};

// Parses the request head at the start of `buf`. Lines end in CRLF (a bare LF is accepted, as
// most servers do); obsolete line folding, control characters and spaces inside names are
// rejected.
ParseResult ParseRequestHead(std::string_view buf, Request& out, std::size_t& consumed);

// The first value of `key` in a raw query string, percent- and plus-decoded; nullopt when the
// key is absent.
std::optional<std::string> QueryFirst(std::string_view query, std::string_view key);

// Percent-decodes `s` ("+" stays "+" unless `plus_is_space`); nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace vantrel::web

#endif  // VANTREL_WEB_HTTP_REQUEST_H_
