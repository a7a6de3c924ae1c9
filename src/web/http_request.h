// A request as the dashboard's routes see it, and the query-string helpers they read it with.
// Free of <expected> so that the fuzz targets (built with clang) can include it.
#ifndef VANTREL_WEB_HTTP_REQUEST_H_
#define VANTREL_WEB_HTTP_REQUEST_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::web {

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target, e.g. "/api/inventory?group=1"
  std::string path;    // target before "?", percent-decoded
  std::string query;   // target after "?", raw
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order

  // The first header of that name (ASCII case-insensitive), or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// The first value of `key` in a raw query string, percent- and plus-decoded; nullopt when the
// key is absent.
std::optional<std::string> QueryFirst(std::string_view query, std::string_view key);

// Percent-decodes `s` ("+" stays "+" unless `plus_is_space`); nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace vantrel::web

#endif  // VANTREL_WEB_HTTP_REQUEST_H_
