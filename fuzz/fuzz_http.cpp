// The dashboard's query-string lookup and percent-decoding on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/http_request.h"

using vantrel::web::PercentDecode;
using vantrel::web::QueryFirst;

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
  return 0;
}
