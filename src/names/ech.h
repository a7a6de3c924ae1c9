// Encrypted Client Hello on the wire: the ECHConfigList a DNS HTTPS or SVCB answer publishes
// (ECHConfig version 0xfe0d) and the encrypted_client_hello extension of a ClientHello.
//
// With ECH a client encrypts its real ClientHello to a key the server published in DNS and
// sends an outer ClientHello whose server_name is the configuration's public_name, often one
// name for every site of a provider. Clients that have no configuration send a GREASE ECH
// extension of the same form with random values beside the real server_name. Only the
// configuration tells them apart: a real offer names the config_id and a cipher suite of a
// configuration published for the outer server_name.
//
// Pure functions, safe from any thread; nullopt means malformed or absent, no other error.
#ifndef VANTREL_NAMES_ECH_H_
#define VANTREL_NAMES_ECH_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "names/sni.h"

namespace vantrel::names {

inline constexpr std::uint16_t kTLSExtensionEch = 0xfe0d;
inline constexpr std::uint16_t kEchConfigVersion = 0xfe0d;
inline constexpr std::uint8_t kEchClientHelloOuter = 0;

struct HpkeSuite {
  std::uint16_t kdf_id = 0;
  std::uint16_t aead_id = 0;
  bool operator==(const HpkeSuite&) const = default;
};

// The parts of one ECHConfig that identify it in a ClientHello.
struct EchConfig {
  std::uint8_t config_id = 0;
  std::vector<HpkeSuite> suites;
  std::string public_name;  // model::NormalizeFQDN of the public_name; never empty
};

// The configurations of an ECHConfigList of known version; those of other versions are skipped
// (their length says where the next begins). nullopt when the list or a known configuration
// is malformed, cut off, or has trailing bytes, or when no configuration of the known version
// is in it.
std::optional<std::vector<EchConfig>> ParseEchConfigList(Bytes list);

// What an outer encrypted_client_hello extension names.
struct EchOffer {
  std::uint8_t config_id = 0;
  HpkeSuite suite;
  bool operator==(const EchOffer&) const = default;
};

// The outer ECH extension of the ClientHello `handshake` begins with (a handshake message
// header first). The walk stops where the bytes end. `complete`, when given, is set when the
// answer is final: the ECH extension was there (an offer or not), or the whole extensions
// block was and held none. An inner extension (type 1) or a malformed one is no offer.
std::optional<EchOffer> EchOfferFromHandshake(Bytes handshake, bool* complete = nullptr);

// The same, for an extensions block found already (FindClientHelloExtensions).
std::optional<EchOffer> EchOfferFromExtensions(const ClientHelloExtensions& block,
                                               bool* complete = nullptr);

}  // namespace vantrel::names

#endif  // VANTREL_NAMES_ECH_H_
