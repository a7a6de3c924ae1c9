#include "names/quic_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <memory>

namespace vantrel::names {
namespace {

// The initial salt of QUIC version 1 (RFC 9001, section 5.2).
constexpr std::array<std::uint8_t, 20> kInitialSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                                         0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                                         0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

constexpr std::size_t kMaxLabelSize = 255;

struct KDFContextFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using KDFContext = std::unique_ptr<EVP_KDF_CTX, KDFContextFree>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Fetching by name takes a global lock and a search of the provider's tables, which would
// cost about as much as a whole packet's cryptography; the fetched objects are immutable and
// safe to share between threads. They live until the process ends.
struct Algorithms {
  EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  EVP_CIPHER* aes128ecb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  EVP_CIPHER* aes128gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
};

const Algorithms& LoadedAlgorithms() {
  static const Algorithms* const kAlgs = new Algorithms();
  return *kAlgs;
}

// A fresh HKDF context with SHA-256, or null. One context serves several steps in a row (each
// sets its own mode, key and salt or info), so the digest is looked up once per derivation.
// (OpenSSL 3.0 cannot copy an HKDF context, which would spare even that.)
KDFContext NewHkdf() {
  const Algorithms& algs = LoadedAlgorithms();
  if (algs.hkdf == nullptr) return nullptr;
  KDFContext ctx(EVP_KDF_CTX_new(algs.hkdf));
  char digest[] = OSSL_DIGEST_NAME_SHA2_256;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (!ctx || EVP_KDF_CTX_set_params(ctx.get(), params) != 1) return nullptr;
  return ctx;
}

// One HKDF step (RFC 5869) with SHA-256: extract-only uses `extra` as the salt, expand-only as
// the info.
bool Hkdf(EVP_KDF_CTX* ctx, int mode, Bytes key, Bytes extra, std::span<std::uint8_t> out) {
  const char* extra_name =
      mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                        key.size()),
      OSSL_PARAM_construct_octet_string(extra_name, const_cast<std::uint8_t*>(extra.data()),
                                        extra.size()),
      OSSL_PARAM_construct_end()};
  return EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
}

bool ExpandLabel(EVP_KDF_CTX* ctx, Bytes secret, std::string_view label,
                 std::span<std::uint8_t> out) {
  constexpr std::string_view kPrefix = "tls13 ";
  if (out.size() > 0xffff || kPrefix.size() + label.size() > kMaxLabelSize) return false;
  // HkdfLabel: uint16 length, opaque label<7..255> = "tls13 " + label, opaque context<0..255>.
  std::array<std::uint8_t, 2 + 1 + kMaxLabelSize + 1> info{};
  std::size_t n = 0;
  info[n++] = static_cast<std::uint8_t>(out.size() >> 8);
  info[n++] = static_cast<std::uint8_t>(out.size());
  info[n++] = static_cast<std::uint8_t>(kPrefix.size() + label.size());
  for (const char c : kPrefix) info[n++] = static_cast<std::uint8_t>(c);
  for (const char c : label) info[n++] = static_cast<std::uint8_t>(c);
  info[n++] = 0;  // empty context
  return Hkdf(ctx, EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, Bytes(info.data(), n), out);
}

std::optional<QUICSecret> ExtractInitial(EVP_KDF_CTX* ctx, Bytes dcid) {
  QUICSecret secret{};
  if (!Hkdf(ctx, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, dcid, kInitialSaltV1, secret)) {
    return std::nullopt;
  }
  return secret;
}

std::optional<InitialKeys> ExpandKeys(EVP_KDF_CTX* ctx, Bytes secret) {
  InitialKeys keys;
  if (!ExpandLabel(ctx, secret, "quic key", keys.key) ||
      !ExpandLabel(ctx, secret, "quic iv", keys.iv) ||
      !ExpandLabel(ctx, secret, "quic hp", keys.hp)) {
    return std::nullopt;
  }
  return keys;
}

}  // namespace

bool HkdfExpandLabel(Bytes secret, std::string_view label, std::span<std::uint8_t> out) {
  const KDFContext ctx = NewHkdf();
  return ctx && ExpandLabel(ctx.get(), secret, label, out);
}

std::optional<QUICSecret> InitialSecret(Bytes dcid) {
  const KDFContext ctx = NewHkdf();
  if (!ctx) return std::nullopt;
  return ExtractInitial(ctx.get(), dcid);
}

std::optional<InitialKeys> KeysFromSecret(Bytes secret) {
  const KDFContext ctx = NewHkdf();
  if (!ctx) return std::nullopt;
  return ExpandKeys(ctx.get(), secret);
}

std::optional<InitialKeys> DeriveClientInitial(Bytes dcid) {
  const KDFContext ctx = NewHkdf();
  if (!ctx) return std::nullopt;
  const auto initial = ExtractInitial(ctx.get(), dcid);
  if (!initial) return std::nullopt;
  QUICSecret client{};
  if (!ExpandLabel(ctx.get(), *initial, "client in", client)) return std::nullopt;
  return ExpandKeys(ctx.get(), client);
}

std::optional<std::array<std::uint8_t, kQUICSampleSize>> HeaderProtectionMask(
    std::span<const std::uint8_t, kQUICKeySize> hp,
    std::span<const std::uint8_t, kQUICSampleSize> sample) {
  const Algorithms& algs = LoadedAlgorithms();
  if (algs.aes128ecb == nullptr) return std::nullopt;
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), algs.aes128ecb, hp.data(), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return std::nullopt;
  }
  std::array<std::uint8_t, kQUICSampleSize> mask{};
  int len = 0;
  if (EVP_EncryptUpdate(ctx.get(), mask.data(), &len, sample.data(),
                        static_cast<int>(sample.size())) != 1 ||
      len != static_cast<int>(mask.size())) {
    return std::nullopt;
  }
  return mask;
}

bool OpenPayload(std::span<const std::uint8_t, kQUICKeySize> key,
                 std::span<const std::uint8_t, kQUICIVSize> nonce, Bytes aad, Bytes sealed,
                 std::vector<std::uint8_t>& plaintext) {
  if (sealed.size() < kQUICTagSize || sealed.size() > INT_MAX || aad.size() > INT_MAX) {
    return false;
  }
  const Algorithms& algs = LoadedAlgorithms();
  if (algs.aes128gcm == nullptr) return false;
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), algs.aes128gcm, key.data(), nonce.data(), nullptr) != 1) {
    return false;
  }
  const Bytes ciphertext = sealed.first(sealed.size() - kQUICTagSize);
  const Bytes tag = sealed.last(kQUICTagSize);
  plaintext.resize(ciphertext.size());
  // A null output would make OpenSSL read the data as more associated data.
  std::uint8_t empty = 0;
  std::uint8_t* out = plaintext.empty() ? &empty : plaintext.data();
  int len = 0;
  int final_len = 0;
  const bool ok =
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                          const_cast<std::uint8_t*>(tag.data())) == 1 &&
      // The tag is checked here: nothing decrypted counts unless it matches.
      EVP_DecryptFinal_ex(ctx.get(), out + len, &final_len) == 1;
  if (!ok) {
    plaintext.clear();
    return false;
  }
  plaintext.resize(static_cast<std::size_t>(len + final_len));
  return true;
}

}  // namespace vantrel::names
