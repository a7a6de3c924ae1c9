// QUIC Initial server names. Random bytes almost never pass the AEAD tag check, so besides
// the raw datagram the input is also used as the plaintext of a properly sealed client
// Initial: that reaches header protection, the frame walk, the CRYPTO reassembly and the
// ClientHello parser with data of the fuzzer's choosing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "names/names_testing.h"
#include "names/quic.h"
#include "names/sni.h"

namespace {

struct Sealed {
  std::vector<std::uint8_t> packet;
  vantrel::Bytes frames;
  bool padded = true;  // PADDING was added after the frames
};

// The first byte picks the packet number length and whether the packet is padded to 1200
// bytes; the rest are the frames.
Sealed Seal(vantrel::Bytes input) {
  vantrel::names::testing::InitialSpec spec;
  Sealed out;
  if (!input.empty()) {
    spec.packet_number_length = (input[0] & 0x03) + 1;
    spec.datagram_size = (input[0] & 0x04) ? 1200 : 0;
    input = input.subspan(1);
  }
  out.frames = input;
  // Without a datagram size only a payload too short for the header-protection sample grows.
  out.padded = spec.datagram_size != 0 || spec.packet_number_length + input.size() < 4;
  out.packet = vantrel::names::testing::SealInitial(spec, input);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vantrel::Bytes input(data, size);
  (void)vantrel::names::SNIFromQUICInitial(input);

  const std::vector<std::uint8_t> crypto = vantrel::names::ReassembleCryptoFrames(input);
  if (crypto.size() > vantrel::names::kMaxCryptoBytes) std::abort();

  const Sealed s = Seal(input);
  const std::vector<std::uint8_t> before = s.packet;
  const auto name = vantrel::names::SNIFromQUICInitial(s.packet);
  if (s.packet != before || (name && name->empty())) std::abort();
  if (!s.padded) {
    // The decrypted payload is exactly the frames: the answer must be that of the frames.
    const std::vector<std::uint8_t> gathered = vantrel::names::ReassembleCryptoFrames(s.frames);
    const auto want = gathered.empty() ? std::nullopt : vantrel::names::SNIFromHandshake(gathered);
    if (name != want) std::abort();
  }
  return 0;
}
