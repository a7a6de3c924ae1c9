/*
 * Builds TLS and QUIC test bytes from the inside out: a body is assembled first, then wrapped with
 * the length that precedes it on the wire. Extensions go into a ClientHello, that into a Record,
 * or CRYPTO frames into SealInitial, which performs in reverse the steps that OpenInitial undoes.
 * Builders return owned buffers and take views, so nested temporaries need to live only for the
 * call. Lengths are written without range checks, and bad hex or failed cryptography throws.
 */
#include "names/names_testing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace vantrel::names::testing {
namespace {

// Big-endian. Only the low 16 bits are kept, so a length of 65536 would be written as 0; callers
// keep their sizes below that.
void Put16(Buffer& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// resize and copy rather than insert: GCC 12 at -O3 warns falsely about insert on a vector
// that has just grown.
void Append(Buffer& b, Bytes data) {
  const std::size_t at = b.size();
  b.resize(at + data.size());
  std::copy(data.begin(), data.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// A view, not a copy: the string must outlive its use.
Bytes BytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

[[noreturn]] void Fail(const char* what) { throw std::runtime_error(what); }

// Returns the ciphertext followed directly by the tag, the layout OpenPayload expects.
Buffer GcmSeal(const InitialKeys& keys, Bytes nonce, Bytes aad, Bytes plaintext) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Buffer out(plaintext.size() + kQUICTagSize);
  int len = 0;
  int final_len = 0;
  // The chain stops at the first failure. GCM needs this order: key and nonce, associated data
  // (passed with a null output), plaintext, final, and only then the tag.
  const bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex2(ctx, EVP_aes_128_gcm(), keys.key.data(), nonce.data(), nullptr) == 1 &&
      EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, out.data() + len, &final_len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kQUICTagSize,
                          out.data() + plaintext.size()) == 1;
  // Freed before the result is tested, because Fail throws and would otherwise leak the context;
  // freeing null does nothing.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) Fail("seal: AES-128-GCM failed");
  return out;
}

}  // namespace

Buffer Concat(std::initializer_list<Bytes> parts) {
  Buffer out;
  for (const Bytes part : parts) Append(out, part);
  return out;
}

Buffer FromHex(std::string_view hex) {
  Buffer out;
  // Holds the first digit of a pair, or -1 between pairs. For "2a" it becomes 2, then 2 << 4 | 10
  // gives 42. Spaces and newlines may fall anywhere, even inside a pair; uppercase digits are
  // refused.
  int high = -1;
  for (const char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c == ' ' || c == '\n') {
      continue;
    } else {
      Fail("FromHex: bad digit");
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) Fail("FromHex: odd number of digits");
  return out;
}

Buffer EchConfig(std::uint8_t config_id,
                 const std::vector<std::pair<std::uint16_t, std::uint16_t>>& suites,
                 std::string_view public_name, std::uint16_t version) {
  // The config id, then the KEM id 0x0020 in two bytes.
  Buffer contents = {config_id, 0x00, 0x20};
  Put16(contents, 32);
  Append(contents, Buffer(32, 0x5a));
  // The length counts bytes, not suites, at four bytes each: two suites give 8, none gives 0.
  Put16(contents, suites.size() * 4);
  for (const auto& [kdf, aead] : suites) {
    Put16(contents, kdf);
    Put16(contents, aead);
  }
  contents.push_back(0);  // maximum_name_length
  // A one-byte length, so a name may hold at most 255 bytes.
  contents.push_back(static_cast<std::uint8_t>(public_name.size()));
  Append(contents, BytesOf(std::string(public_name)));
  Put16(contents, 0);  // no extensions
  Buffer out;
  // Only this field changes with the version; the contents keep the same layout, so a parser must
  // skip another version by its length.
  Put16(out, version);
  Put16(out, contents.size());
  Append(out, contents);
  return out;
}

Buffer EchConfigList(std::initializer_list<Bytes> configs) {
  const Buffer joined = Concat(configs);
  Buffer out;
  Put16(out, joined.size());
  Append(out, joined);
  return out;
}

Buffer EchOuterExtension(std::uint8_t config_id, std::uint16_t kdf_id, std::uint16_t aead_id,
                         std::size_t payload_size) {
  Buffer data = {0};  // outer
  Put16(data, kdf_id);
  Put16(data, aead_id);
  data.push_back(config_id);
  Put16(data, 32);
  Append(data, Buffer(32, 0xe1));
  Put16(data, payload_size);
  Append(data, Buffer(payload_size, 0xc7));
  return Extension(0xfe0d, data);
}

Buffer ClientHelloRecordWith(const std::string& host, Bytes more) {
  return Record(22, ClientHello(Concat({ServerNameExtension({{0, host}}), more})));
}

Buffer Extension(std::uint16_t type, Bytes data) {
  Buffer out = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                static_cast<std::uint8_t>(data.size() >> 8),
                static_cast<std::uint8_t>(data.size())};
  Append(out, data);
  return out;
}

Buffer ServerNameExtension(const std::vector<std::pair<std::uint8_t, std::string>>& entries) {
  Buffer list;
  for (const auto& [type, name] : entries) {
    list.push_back(type);
    Put16(list, name.size());
    Append(list, BytesOf(name));
  }
  // The list carries its own length inside the extension's: one 9-byte name makes a 12-byte list
  // and 14 bytes of extension data.
  Buffer data;
  Put16(data, list.size());
  Append(data, list);
  return Extension(0, data);
}

Buffer ClientHello(std::optional<Bytes> extensions, std::size_t cipher_suites) {
  Buffer body = {0x03, 0x03};
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<std::uint8_t>(0xa0 + i));  // random
  body.push_back(32);
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<std::uint8_t>(i));  // session id
  Put16(body, cipher_suites * 2);
  for (std::size_t i = 0; i < cipher_suites; ++i) Put16(body, 0x1301 + i);
  body.push_back(1);
  body.push_back(0);  // null compression
  // Nullopt leaves out even the length field, while an empty block writes a length of 0; both
  // forms can be tested.
  if (extensions) {
    Put16(body, extensions->size());
    Append(body, *extensions);
  }
  // The handshake header has a three-byte length, unlike the two-byte lengths inside the body.
  Buffer out = {1, static_cast<std::uint8_t>(body.size() >> 16),
                static_cast<std::uint8_t>(body.size() >> 8),
                static_cast<std::uint8_t>(body.size())};
  Append(out, body);
  return out;
}

Buffer Record(std::uint8_t content_type, Bytes fragment, std::uint16_t version) {
  Buffer out = {content_type};
  Put16(out, version);
  Put16(out, fragment.size());
  Append(out, fragment);
  return out;
}

Buffer ClientHelloRecordOfSize(const std::string& host, std::size_t size) {
  const Buffer sni = ServerNameExtension({{0, host}});
  // Other extensions a browser sends, before the padding: supported groups, ALPN, versions.
  const Buffer groups = Extension(10, FromHex("0008 001d 0017 0018 0019"));
  const Buffer alpn = Extension(16, FromHex("000c 02 6832 08 687474702f312e31"));
  const Buffer versions = Extension(43, FromHex("04 0304 0303"));
  // server_name comes last, so a parser walks every other extension before it.
  auto build = [&](std::size_t padding) {
    const Buffer pad(padding, 0);
    const Buffer exts = Concat({groups, alpn, versions, Extension(21, pad), sni});
    return Record(22, ClientHello(exts));
  };
  // Measured with an empty padding extension already present, so each padding byte adds exactly
  // one byte. For the host "a.example" this is 177, so a size of 517 takes 340 bytes of padding; a
  // size below 177 still gives 177.
  const std::size_t natural = build(0).size();
  return build(size > natural ? size - natural : 0);
}

Buffer Varint(std::uint64_t value, std::size_t size) {
  // The top two bits of the first byte tell the reader the size: 00, 01, 10 and 11 for 1, 2, 4 and
  // 8 bytes.
  const std::uint8_t prefix = size == 1 ? 0x00 : size == 2 ? 0x40 : size == 4 ? 0x80 : 0xc0;
  Buffer out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[size - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  // The value must fit in what the prefix leaves, 6, 14, 30 or 62 bits; higher bits are lost here.
  // In two bytes, 241 is 00 f1 and becomes 40 f1.
  out[0] = static_cast<std::uint8_t>((out[0] & 0x3f) | prefix);
  return out;
}

Buffer CryptoFrame(std::uint64_t offset, Bytes data) {
  // Picks the shortest encoding of the offset: 63 takes one byte, 64 takes two. The data length
  // takes two bytes even when small, which limits data to 16383 bytes.
  const std::size_t offset_size = offset < 64           ? 1
                                  : offset < 16384      ? 2
                                  : offset < (1u << 30) ? 4
                                                        : 8;
  return Concat({Buffer{0x06}, Varint(offset, offset_size), Varint(data.size(), 2), data});
}

Buffer SealInitial(const InitialSpec& spec, Bytes frames) {
  // Given keys replace the derived ones, so a packet can be sealed with keys that do not belong to
  // its dcid.
  const std::optional<InitialKeys> keys = spec.keys ? spec.keys : DeriveClientInitial(spec.dcid);
  if (!keys) Fail("seal: key derivation failed");
  const std::size_t pn_length = spec.packet_number_length;

  Buffer header = {
      static_cast<std::uint8_t>(spec.form_bits | (spec.packet_type << 4) | (pn_length - 1))};
  for (int shift = 24; shift >= 0; shift -= 8) {
    header.push_back(static_cast<std::uint8_t>(spec.version >> shift));
  }
  header.push_back(static_cast<std::uint8_t>(spec.dcid.size()));
  Append(header, spec.dcid);
  header.push_back(static_cast<std::uint8_t>(spec.scid.size()));
  Append(header, spec.scid);
  // Only Initial packets carry a token field; an empty token still writes its zero length.
  if (spec.packet_type == 0) {
    Append(header, Varint(spec.token.size(), spec.token.size() < 64 ? 1 : 2));
    Append(header, spec.token);
  }

  Buffer plaintext(frames.begin(), frames.end());
  // With the defaults this is 16 header bytes, 2 of length, 4 of packet number and 16 of tag: 38,
  // leaving 1162 bytes of frames in 1200.
  const std::size_t fixed = header.size() + spec.length_field_size + pn_length + kQUICTagSize;
  if (fixed + plaintext.size() < spec.datagram_size) {
    // The added zero bytes are PADDING frames. Frames already too long are kept whole, and the
    // datagram then exceeds the requested size.
    plaintext.resize(spec.datagram_size - fixed);
  }
  // The header-protection sample needs 4 bytes after the packet number offset.
  if (pn_length + plaintext.size() < 4) plaintext.resize(4 - pn_length);

  // The length counts the packet number, payload and tag: 4 + 1162 + 16 = 1182 by default. It is
  // authenticated with the header, so padding has to be settled first.
  Append(header, Varint(pn_length + plaintext.size() + kQUICTagSize, spec.length_field_size));
  const std::size_t pn_offset = header.size();
  for (std::size_t i = 0; i < pn_length; ++i) {
    header.push_back(static_cast<std::uint8_t>(spec.packet_number >> (8 * (pn_length - 1 - i))));
  }
  // The packet number is XORed into the right end of the IV; number 2 alters just the last byte.
  // OpenInitial rebuilds the nonce from the header bytes, so the number must fit in pn_length
  // bytes for the packet to open.
  std::array<std::uint8_t, kQUICIVSize> nonce = keys->iv;
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[kQUICIVSize - 1 - i] ^=
        static_cast<std::uint8_t>(std::uint64_t{spec.packet_number} >> (8 * i));
  }

  // Sealing comes before masking: the associated data is the unprotected header, and the mask is
  // computed from a sample of the ciphertext.
  Buffer packet = Concat({header, GcmSeal(*keys, nonce, header, plaintext)});
  const auto mask = HeaderProtectionMask(
      keys->hp,
      std::span<const std::uint8_t>(packet).subspan(pn_offset + 4).first<kQUICSampleSize>());
  if (!mask) Fail("seal: header protection failed");
  // Mask byte 0 covers the low four bits of the first byte, and the following mask bytes cover the
  // packet number. The length bits are hidden too, so a reader has to unmask this byte first.
  packet[0] ^= (*mask)[0] & 0x0f;
  for (std::size_t i = 0; i < pn_length; ++i) packet[pn_offset + i] ^= (*mask)[1 + i];
  return packet;
}

Buffer RFC9001ClientCryptoFrame() {
  return FromHex(
      "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
      "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
      "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
      "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
      "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
      "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
      "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
      "75300901100f088394c8f03e51570806048000ffff");
}

Buffer RFC9001ClientInitial() { return SealInitial(InitialSpec{}, RFC9001ClientCryptoFrame()); }

}  // namespace vantrel::names::testing
