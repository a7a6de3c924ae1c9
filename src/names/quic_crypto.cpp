#include "names/quic_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <memory>

namespace vantrel::names {
namespace {

// The initial salt of QUIC version 1 (RFC 9001, section 5.2).
constexpr std::array<std::uint8_t, 20> kInitialSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                                         0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                                         0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

constexpr std::size_t kMaxLabelSize = 255;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Fetching by name takes a global lock and a search of the provider's tables, which would
// cost about as much as a whole packet's cryptography; the fetched objects are immutable and
// safe to share between threads. They live until the process ends.
struct Algorithms {
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, OSSL_DIGEST_NAME_SHA2_256, nullptr);
  EVP_CIPHER* aes128ecb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  EVP_CIPHER* aes128gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
};

const Algorithms& LoadedAlgorithms() {
  static const Algorithms* const kAlgs = new Algorithms();
  return *kAlgs;
}

// HMAC and HKDF with SHA-256 are built here on the digest alone: OpenSSL's HKDF looks up
// its digest and MAC again at every step (under a global lock), which cost a QUIC Initial's
// key derivation several times the hashing itself. One digest context serves every hash of a
// derivation.
constexpr std::size_t kHashSize = 32;
constexpr std::size_t kHashBlock = 64;
using Hash = std::array<std::uint8_t, kHashSize>;

DigestContext NewDigest() {
  if (LoadedAlgorithms().sha256 == nullptr) return nullptr;
  return DigestContext(EVP_MD_CTX_new());
}

// SHA-256 over the parts in order.
bool Sha256(EVP_MD_CTX* ctx, std::initializer_list<Bytes> parts, Hash& out) {
  if (EVP_DigestInit_ex2(ctx, LoadedAlgorithms().sha256, nullptr) != 1) return false;
  for (const Bytes part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) return false;
  }
  unsigned int n = 0;
  return EVP_DigestFinal_ex(ctx, out.data(), &n) == 1 && n == kHashSize;
}

// HMAC-SHA-256 (RFC 2104) of the parts of the message in order.
bool Hmac(EVP_MD_CTX* ctx, Bytes key, std::initializer_list<Bytes> message, Hash& out) {
  std::array<std::uint8_t, kHashBlock> block{};
  if (key.size() > kHashBlock) {
    Hash hashed;
    if (!Sha256(ctx, {key}, hashed)) return false;
    std::copy(hashed.begin(), hashed.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<std::uint8_t, kHashBlock> pad;
  for (std::size_t i = 0; i < kHashBlock; ++i) pad[i] = block[i] ^ 0x36;
  if (EVP_DigestInit_ex2(ctx, LoadedAlgorithms().sha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, pad.data(), pad.size()) != 1) {
    return false;
  }
  for (const Bytes part : message) {
    if (!part.empty() && EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) return false;
  }
  Hash inner;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, inner.data(), &n) != 1 || n != kHashSize) return false;
  for (std::size_t i = 0; i < kHashBlock; ++i) pad[i] = block[i] ^ 0x5c;
  return Sha256(ctx, {Bytes(pad), Bytes(inner)}, out);
}

// HKDF-Expand (RFC 5869) of `secret` and `info` into `out` (at most 255 hashes long).
bool Expand(EVP_MD_CTX* ctx, Bytes secret, Bytes info, std::span<std::uint8_t> out) {
  if (out.size() > 255 * kHashSize) return false;
  Hash t{};
  std::size_t t_size = 0;
  for (std::size_t done = 0, i = 1; done < out.size(); ++i) {
    const std::uint8_t counter = static_cast<std::uint8_t>(i);
    if (!Hmac(ctx, secret, {Bytes(t.data(), t_size), info, Bytes(&counter, 1)}, t)) return false;
    t_size = kHashSize;
    const std::size_t n = std::min(kHashSize, out.size() - done);
    std::copy_n(t.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  return true;
}

bool ExpandLabel(EVP_MD_CTX* ctx, Bytes secret, std::string_view label,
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
  return Expand(ctx, secret, Bytes(info.data(), n), out);
}

// HKDF-Extract of the connection id under the version 1 initial salt.
std::optional<QUICSecret> ExtractInitial(EVP_MD_CTX* ctx, Bytes dcid) {
  QUICSecret secret{};
  if (!Hmac(ctx, kInitialSaltV1, {dcid}, secret)) return std::nullopt;
  return secret;
}

std::optional<InitialKeys> ExpandKeys(EVP_MD_CTX* ctx, Bytes secret) {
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
  const DigestContext ctx = NewDigest();
  return ctx && ExpandLabel(ctx.get(), secret, label, out);
}

std::optional<QUICSecret> InitialSecret(Bytes dcid) {
  const DigestContext ctx = NewDigest();
  if (!ctx) return std::nullopt;
  return ExtractInitial(ctx.get(), dcid);
}

std::optional<InitialKeys> KeysFromSecret(Bytes secret) {
  const DigestContext ctx = NewDigest();
  if (!ctx) return std::nullopt;
  return ExpandKeys(ctx.get(), secret);
}

std::optional<InitialKeys> DeriveClientInitial(Bytes dcid) {
  const DigestContext ctx = NewDigest();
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
