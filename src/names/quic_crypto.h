// The cryptography of QUIC version 1 Initial packets (RFC 9001, section 5): the Initial keys
// that anyone can derive from the client's Destination Connection ID, the header-protection
// mask and the AEAD that seals the payload.
//
// Every function is pure and thread-safe. The OpenSSL algorithms are fetched once per process
// and shared read-only; contexts live for one call. A failure of any primitive gives nullopt or
// false and nothing else: the callers only ever need "could not".
#ifndef VANTREL_NAMES_QUIC_CRYPTO_H_
#define VANTREL_NAMES_QUIC_CRYPTO_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "names/tls_quic_constants.h"

namespace vantrel::names {

using QUICSecret = std::array<std::uint8_t, 32>;  // a SHA-256 sized secret

// The keys of one direction of the Initial packet number space.
struct InitialKeys {
  std::array<std::uint8_t, kQUICKeySize> key{};  // AES-128-GCM key of the payload
  std::array<std::uint8_t, kQUICIVSize> iv{};    // base of the AEAD nonce
  std::array<std::uint8_t, kQUICKeySize> hp{};   // AES-128 key of header protection
};

// HKDF-Expand-Label of TLS 1.3 (RFC 8446, section 7.1) with SHA-256 and an empty context:
// fills `out` (at most 255 bytes) from `secret` and "tls13 " + label.
[[nodiscard]] bool HkdfExpandLabel(Bytes secret, std::string_view label,
                                   std::span<std::uint8_t> out);

// HKDF-Extract with SHA-256 of the connection id under the version 1 initial salt.
std::optional<QUICSecret> InitialSecret(Bytes dcid);

// key, iv and hp ("quic key", "quic iv", "quic hp") of a client or server Initial secret.
std::optional<InitialKeys> KeysFromSecret(Bytes secret);

// The client's Initial keys for a Destination Connection ID of any length.
std::optional<InitialKeys> DeriveClientInitial(Bytes dcid);

// The header-protection mask: one AES-128 block encryption of a 16-byte sample under hp.
std::optional<std::array<std::uint8_t, kQUICSampleSize>> HeaderProtectionMask(
    std::span<const std::uint8_t, kQUICKeySize> hp,
    std::span<const std::uint8_t, kQUICSampleSize> sample);

// Decrypts and authenticates `sealed` (ciphertext followed by its 16-byte tag) with AES-128-GCM
// and the associated data `aad`. On success `plaintext` holds the payload and the result is
// true; false for a too-short input, a primitive's error or a failed tag check.
[[nodiscard]] bool OpenPayload(std::span<const std::uint8_t, kQUICKeySize> key,
                               std::span<const std::uint8_t, kQUICIVSize> nonce, Bytes aad,
                               Bytes sealed, std::vector<std::uint8_t>& plaintext);

}  // namespace vantrel::names

#endif  // VANTREL_NAMES_QUIC_CRYPTO_H_
