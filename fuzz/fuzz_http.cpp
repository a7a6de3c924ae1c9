// The dashboard's query-string lookup, percent-decoding and request-head check on arbitrary
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <string_view>

#include "web/http_request.h"

using vantrel::web::PercentDecode;
using vantrel::web::QueryFirst;
using vantrel::web::Request;
using vantrel::web::WellFormedHead;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The whole input as a raw query string, with a key taken from its first bytes.
  const std::string_view key = input.substr(0, input.empty() ? 0 : static_cast<unsigned char>(input[0]) % 4);
  if (auto value = QueryFirst(input, key)) {
    if (value->size() > input.size()) std::abort();
  }
  (void)QueryFirst(input, "group");
  for (const bool plus : {false, true}) {
    if (auto decoded = PercentDecode(input, plus)) {
      if (decoded->size() > input.size()) std::abort();
    }
  }
  // The input as a head: the first line the target, each further line a field split at its
  // first colon.
  Request req{.method = "GET", .version = "HTTP/1.1", .target = {}, .path = {}, .query = {}, .headers = {}};
  std::string_view rest = input;
  for (bool first = true; !rest.empty(); first = false) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    const std::size_t colon = line.find(':');
    if (first) {
      req.target = std::string(line);
    } else {
      req.headers.emplace_back(std::string(line.substr(0, colon)),
                               colon == std::string_view::npos ? "" : std::string(line.substr(colon + 1)));
    }
  }
  (void)WellFormedHead(req, size);
  return 0;
}
