// DNS messages as they arrive in UDP datagrams on port 53, with the SVCB and HTTPS answers'
// bindings and the ECH configurations they publish.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "collector/dns_message.h"
#include "names/ech.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vantrel::Bytes input(data, size);
  const auto message = vantrel::collector::ParseDNSMessage(input);
  if (!message) return 0;
  // The quick test and the full parser must agree on whether a message is a response, at least for
  // messages that parse.
  if (vantrel::collector::LooksLikeDNSResponse(input) != message->IsResponse()) std::abort();
  for (const auto& name : message->questions) {
    if (name.size() > vantrel::collector::kMaxNameWireLength) std::abort();
  }
  for (const auto& record : message->answers) {
    if (record.name.size() > vantrel::collector::kMaxNameWireLength) std::abort();
    // Empty means the record has no address; otherwise it must be 4 bytes for IPv4 or 16 for IPv6.
    const auto address = record.Address();
    if (!address.empty() && address.size() != 4 && address.size() != 16) std::abort();
    const auto binding = vantrel::collector::ParseServiceBinding(record);
    if (!binding) continue;
    // Hints have no empty case, unlike the address above.
    for (const auto hint : binding->addresses) {
      if (hint.size() != 4 && hint.size() != 16) std::abort();
    }
    if (const auto configs = vantrel::names::ParseEchConfigList(binding->ech)) {
      for (const auto& config : *configs) {
        // A parsed configuration must have both a public name and at least one cipher suite.
        if (config.public_name.empty() || config.suites.empty()) std::abort();
      }
    }
  }
  return 0;
}
