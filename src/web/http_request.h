// A request as the dashboard's routes see it, and the query-string helpers they read it with.
// Free of <expected> so that the fuzz targets (built with clang) can include it.
#ifndef VANTREL_WEB_HTTP_REQUEST_H_
#define VANTREL_WEB_HTTP_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::web {

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string version;  // as sent, e.g. "HTTP/1.1"
  std::string target;  // the request target, e.g. "/api/inventory?group=1"
  std::string path;    // target before "?", percent-decoded
  std::string query;   // target after "?", raw
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order

  // The first header of that name (ASCII case-insensitive), or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// Whether a request head, as the HTTP daemon parsed it, is one to answer; when not, the answer
// is 400 and the connection is closed. Refused, as RFC 9112 wants of a server or because such a
// head reads differently in different parsers (the shapes of request smuggling): a target with
// a space or control byte; a field name that is not a token (whitespace before the colon, a
// line starting with whitespace); a field value with a control byte other than HTAB (bare CR,
// NUL, DEL); no Host in HTTP/1.1 (a second Host is left to the routes, which refuse it with
// their own reason); more than one Content-Length, or one
// that is not a plain decimal number without leading zeros; Transfer-Encoding in HTTP/1.0,
// beside Content-Length, or not ending in a single "chunked".
//
// `wire_size` is the head's size as received (request line to the blank line). The daemon ends
// a value at a NUL and appends a folded line (obs-fold) to the field's name, so neither shows
// in the parsed head; but both leave the head longer on the wire than its parsed parts with
// CRLF line ends and one space after each colon, and such a head is refused. (So is one with
// more than one space after a colon, which no browser or curl sends.)
bool WellFormedHead(const Request& req, std::size_t wire_size);

// The first value of `key` in a raw query string, percent- and plus-decoded; nullopt when the
// key is absent.
std::optional<std::string> QueryFirst(std::string_view query, std::string_view key);

// A parameter's whole number in [0, max], digits only; nullopt otherwise.
std::optional<std::int64_t> ParseCount(std::string_view text, std::int64_t max);

// Percent-decodes `s` ("+" stays "+" unless `plus_is_space`); nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace vantrel::web

#endif  // VANTREL_WEB_HTTP_REQUEST_H_
