/*
 * Reads both sides of Encrypted Client Hello: the configurations a server publishes and the offer
 * a client sends. ParseEchConfigList walks the length-prefixed entries and passes those of the
 * known version to ParseEchConfigContents; one malformed entry among them fails the whole list.
 * EchOfferFromHandshake finds the extensions block and leaves the rest to EchOfferFromExtensions,
 * which stops at the first ECH extension. Both results hold a config_id and cipher suites in the
 * same form, so an offer can be compared with a configuration.
 */
#include "names/ech.h"

#include <string_view>

#include "model/model.h"
#include "names/tls_quic_constants.h"

namespace vantrel::names {
namespace {

constexpr std::size_t kHpkeSuiteSize = 4;

std::optional<EchConfig> ParseEchConfigContents(ByteReader r) {
  EchConfig config;
  const auto config_id = r.U8();
  const auto kem_id = r.U16();
  const auto key_length = r.U16();
  // The public key is stepped over and not kept; an empty one makes the configuration malformed.
  if (!config_id || !kem_id || !key_length || *key_length == 0 || !r.Skip(*key_length)) {
    return std::nullopt;
  }
  config.config_id = *config_id;
  const auto suites_length = r.U16();
  // A multiple of four guarantees the loop below two full reads for each suite, which is why it
  // dereferences them unchecked; a length of 8 gives two suites.
  if (!suites_length || *suites_length == 0 || *suites_length % kHpkeSuiteSize != 0) {
    return std::nullopt;
  }
  auto suites = r.Sub(*suites_length);
  if (!suites) return std::nullopt;
  while (!suites->AtEnd()) {
    // The braces matter: they fix the order of evaluation from left to right, so the KDF is read
    // before the AEAD.
    config.suites.push_back(HpkeSuite{*suites->U16(), *suites->U16()});
  }
  const auto max_name_length = r.U8();
  const auto name_length = r.U8();
  if (!max_name_length || !name_length || *name_length == 0) return std::nullopt;
  const auto name = r.Take(*name_length);
  if (!name) return std::nullopt;
  config.public_name = model::NormalizeFQDN(
      std::string_view(reinterpret_cast<const char*>(name->data()), name->size()));
  // Normalizing empties a name that is "." or too long, so the length check above is not enough.
  if (config.public_name.empty()) return std::nullopt;
  const auto extensions_length = r.U16();
  if (!extensions_length || !r.Skip(*extensions_length) || !r.AtEnd()) return std::nullopt;
  return config;
}

}  // namespace

std::optional<std::vector<EchConfig>> ParseEchConfigList(Bytes list) {
  ByteReader r(list);
  const auto list_length = r.U16();
  if (!list_length) return std::nullopt;
  auto configs = r.Sub(*list_length);
  if (!configs || !r.AtEnd()) return std::nullopt;
  std::vector<EchConfig> out;
  while (!configs->AtEnd()) {
    const auto version = configs->U16();
    const auto length = configs->U16();
    if (!version || !length) return std::nullopt;
    const auto contents = configs->Sub(*length);
    if (!contents) return std::nullopt;
    // Sub has already moved the reader past this entry, so skipping it lands on the next header.
    if (*version != kEchConfigVersion) continue;
    auto config = ParseEchConfigContents(*contents);
    if (!config) return std::nullopt;
    out.push_back(std::move(*config));
  }
  // A list holding only other versions ends here, and the caller cannot tell it from a malformed
  // one.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<EchOffer> EchOfferFromHandshake(Bytes handshake, bool* complete) {
  // Cleared before anything can fail, so a missing extensions block leaves the answer open.
  if (complete != nullptr) *complete = false;
  const auto extensions = FindClientHelloExtensions(handshake);
  if (!extensions) return std::nullopt;
  return EchOfferFromExtensions(*extensions, complete);
}

std::optional<EchOffer> EchOfferFromExtensions(const ClientHelloExtensions& block, bool* complete) {
  if (complete != nullptr) *complete = false;
  ByteReader extensions(block.present);
  while (!extensions.AtEnd()) {
    const auto type = extensions.U16();
    const auto data_length = extensions.U16();
    // A block cut off inside an extension returns with complete still false: more bytes may yet
    // bring an offer.
    if (!type || !data_length) return std::nullopt;
    const auto data = extensions.Take(*data_length);
    if (!data) return std::nullopt;
    if (*type != kTLSExtensionEch) continue;
    // One extension of a type is allowed; the first decides.
    if (complete != nullptr) *complete = true;
    // The answer already counts as final here, so an inner or malformed extension means no offer,
    // however many bytes follow.
    ByteReader ech(*data);
    const auto ech_type = ech.U8();
    const auto kdf_id = ech.U16();
    const auto aead_id = ech.U16();
    const auto config_id = ech.U8();
    const auto enc_length = ech.U16();
    // An empty optional differs from the constant too, so this first comparison also catches a
    // missing type byte.
    if (ech_type != kEchClientHelloOuter || !kdf_id || !aead_id || !config_id || !enc_length ||
        !ech.Skip(*enc_length)) {
      return std::nullopt;
    }
    const auto payload_length = ech.U16();
    if (!payload_length || *payload_length == 0 || !ech.Skip(*payload_length) || !ech.AtEnd()) {
      return std::nullopt;
    }
    return EchOffer{*config_id, HpkeSuite{*kdf_id, *aead_id}};
  }
  // The bytes may have stopped exactly between two extensions, so reaching their end proves
  // absence only when the block is whole.
  if (complete != nullptr) *complete = block.Whole();
  return std::nullopt;
}

}  // namespace vantrel::names
