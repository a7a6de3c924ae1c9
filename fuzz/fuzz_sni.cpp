// TLS server names and ECH offers from arbitrary TCP payloads, and the registrable domain of
// what is found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "names/ech.h"
#include "names/registrable.h"
#include "names/sni.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vantrel::Bytes input(data, size);
  const auto name = vantrel::names::SNIFromTLSClientHello(input);
  if (name) {
    // A found name is never empty and has been lower-cased.
    if (name->empty()) std::abort();
    for (const char c : *name) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
    (void)vantrel::names::Registrable(*name);
  }
  // The same bytes as a handshake message, the entry used for QUIC's CRYPTO data.
  (void)vantrel::names::SNIFromHandshake(input);
  bool complete = false;
  const auto offer = vantrel::names::EchOfferFromHandshake(input, &complete);
  if (offer && !complete) std::abort();  // an offer found is final
  return 0;
}
