// The dashboard's request-head parser and query lookup on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/http_request.h"

using vantrel::web::ParseRequestHead;
using vantrel::web::ParseResult;
using vantrel::web::QueryFirst;
using vantrel::web::Request;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  Request req;
  std::size_t consumed = 0;
  const ParseResult result = ParseRequestHead(input, req, consumed);
  if (result == ParseResult::kComplete) {
    if (consumed == 0 || consumed > input.size() || consumed > vantrel::web::kMaxRequestHead) std::abort();
    if (req.path.empty() || req.path.front() != '/') std::abort();
    if (req.headers.size() > vantrel::web::kMaxHeaders) std::abort();
    // The head alone parses the same, and no strict prefix of it is a whole head.
    Request again;
    std::size_t again_consumed = 0;
    if (ParseRequestHead(input.substr(0, consumed), again, again_consumed) != ParseResult::kComplete ||
        again_consumed != consumed || again.target != req.target || again.headers != req.headers) {
      std::abort();
    }
    for (const std::size_t cut : {consumed - 1, consumed / 2}) {
      Request part;
      std::size_t part_consumed = 0;
      if (ParseRequestHead(input.substr(0, cut), part, part_consumed) != ParseResult::kIncomplete) std::abort();
    }
    (void)req.KeepAlive();
    (void)req.HasBody();
    (void)req.Header("Host");
    if (auto group = QueryFirst(req.query, "group")) {
      if (group->size() > req.query.size()) std::abort();
    }
  }
  // The whole input as a raw query string, with a key taken from its first bytes.
  const std::string_view key = input.substr(0, input.empty() ? 0 : static_cast<unsigned char>(input[0]) % 4);
  if (auto value = QueryFirst(input, key)) {
    if (value->size() > input.size()) std::abort();
  }
  (void)QueryFirst(input, "group");
  return 0;
}
