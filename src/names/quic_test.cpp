/*
 * Tests the path from a UDP datagram to a server name one layer at a time: key derivation against
 * the RFC's and OpenSSL's results, then the whole lookup on sealed packets, then the two readers
 * of decrypted frames. The lookup table seals most of its packets itself, from a default
 * description that a case may edit, and damages or hand-writes the others. The tables hold a case
 * name, an input and the wanted result, and the case name is printed on a mismatch. Apart from
 * constants the tests share no state, so they can run in any order.
 */
#include "names/quic.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>
#include <vector>

#include "names/names_testing.h"
#include "names/quic_crypto.h"
#include "names/sni.h"

namespace vantrel::names {
namespace {

using testing::Buffer;
using testing::Concat;
using testing::CryptoFrame;
using testing::FromHex;
using testing::InitialSpec;
using testing::SealInitial;

// Eight bytes, the client's Destination Connection ID in the RFC example. The Initial secrets of
// both directions start from it.
const Buffer kRFCConnectionID = FromHex("8394c8f03e515708");

// Copies a fixed-size array into a Buffer so that it can be compared with the output of FromHex.
// This form serves key and hp, the 12-byte one below serves iv.
Buffer Hex(const std::array<std::uint8_t, 16>& a) { return Buffer(a.begin(), a.end()); }
Buffer Hex(const std::array<std::uint8_t, 12>& a) { return Buffer(a.begin(), a.end()); }

// RFC 9001, appendix A.1.
TEST(QUICCryptoTest, InitialKeysOfTheRFCExample) {
  const auto initial = InitialSecret(kRFCConnectionID);
  ASSERT_TRUE(initial);
  EXPECT_EQ(Buffer(initial->begin(), initial->end()),
            FromHex("7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44"));

  // Expanded separately because DeriveClientInitial returns only the keys: a mismatch here points
  // at the secret, a mismatch further down at the key expansion.
  QUICSecret client{};
  ASSERT_TRUE(HkdfExpandLabel(*initial, "client in", client));
  EXPECT_EQ(Buffer(client.begin(), client.end()),
            FromHex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"));
  const auto keys = DeriveClientInitial(kRFCConnectionID);
  ASSERT_TRUE(keys);
  EXPECT_EQ(Hex(keys->key), FromHex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(Hex(keys->iv), FromHex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(Hex(keys->hp), FromHex("9f50449e04a0e810283a1e9933adedd2"));

  QUICSecret server{};
  ASSERT_TRUE(HkdfExpandLabel(*initial, "server in", server));
  EXPECT_EQ(Buffer(server.begin(), server.end()),
            FromHex("3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b"));
  // Starts from the secret checked just above, so this exercises the key, iv and hp labels without
  // the connection id step.
  const auto server_keys = KeysFromSecret(server);
  ASSERT_TRUE(server_keys);
  EXPECT_EQ(Hex(server_keys->key), FromHex("cf3a5331653c364c88f0f379b6067e37"));
  EXPECT_EQ(Hex(server_keys->iv), FromHex("0ac1493ca1905853b0bba03e"));
  EXPECT_EQ(Hex(server_keys->hp), FromHex("c206b8d9b9f0f37644430b490eeaa314"));
}

// HKDF-Expand-Label of every output length agrees with OpenSSL's own HKDF, including outputs
// of several hashes and a secret longer than a hash block.
TEST(QUICCryptoTest, ExpandLabelAgreesWithOpenSSLsHkdf) {
  // Runs OpenSSL's HKDF in expand-only mode, which takes the secret as the pseudorandom key and
  // skips the extract step, as HKDF-Expand-Label does. A failed derivation gives an empty Buffer,
  // which cannot equal the output under test because each tested size is at least 1.
  const auto openssl_expand = [](const Buffer& secret, const Buffer& info, std::size_t size) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    // A mutable array, since the OSSL_PARAM constructor takes a non-const pointer. The params
    // point at mode and digest without copying them, so both must outlive the derive call.
    char digest[] = OSSL_DIGEST_NAME_SHA2_256;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                          const_cast<std::uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                          const_cast<std::uint8_t*>(info.data()), info.size()),
        OSSL_PARAM_construct_end()};
    Buffer out(size);
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return ok ? out : Buffer();
  };
  for (const std::size_t secret_size : {32, 100}) {
    Buffer secret(secret_size);
    // A varying pattern, so that a dropped or misplaced byte changes the result. The cast wraps: i
    // = 37 gives 260, stored as 4.
    for (std::size_t i = 0; i < secret_size; ++i) secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // The sizes sit around the 32-byte hash: 32 fits one HMAC output, 33 needs one byte of a
    // second, and 255 takes eight, with 31 bytes used from the last.
    for (const std::size_t size : {1, 12, 31, 32, 33, 64, 100, 255}) {
      SCOPED_TRACE(fmt::format("secret {} bytes, output {} bytes", secret_size, size));
      // The HkdfLabel structure built by hand: output length in two big-endian bytes, label
      // length, label, context length. The 15 only holds the place of the label length until the
      // label has been appended.
      Buffer info = {static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), 15};
      for (const char c : std::string_view("tls13 test label")) {
        if (c != 0) info.push_back(static_cast<std::uint8_t>(c));
      }
      // Must come after the label and before the context byte, so that the label alone is counted:
      // 19 bytes less the 3 in front give 16.
      info[2] = static_cast<std::uint8_t>(info.size() - 3);
      // The empty context is a length byte of 0 with nothing after it.
      info.push_back(0);
      Buffer ours(size);
      ASSERT_TRUE(HkdfExpandLabel(secret, "test label", ours));
      EXPECT_EQ(ours, openssl_expand(secret, info, size));
    }
  }
}

// RFC 9001, appendix A.2: the protected header, the header-protection sample (the first
// ciphertext bytes) and the server name of the client's first Initial.
TEST(SNIFromQUICInitialTest, TheRFCClientInitial) {
  const Buffer packet = testing::RFC9001ClientInitial();
  ASSERT_EQ(packet.size(), 1200u);
  // One flag byte, four of version, 1 + 8 for the connection id, one each for the empty source id
  // and token, two of length and four of packet number make 22. The length 449e is the varint
  // 1182, which with the 18 bytes before the packet number gives the 1200 checked above.
  EXPECT_EQ(Buffer(packet.begin(), packet.begin() + 22),
            FromHex("c000000001088394c8f03e5157080000449e7b9aec34"));
  // The sample starts four bytes after the start of the packet number, whatever that number's real
  // length. Here it has four bytes, so sample and ciphertext both begin at 22.
  EXPECT_EQ(Buffer(packet.begin() + 22, packet.begin() + 38),
            FromHex("d1b1c98dd7689fb8ec11d242b123dc9b"));
  const Buffer before = packet;
  EXPECT_EQ(SNIFromQUICInitial(packet), "example.com");
  EXPECT_EQ(packet, before);  // header protection was removed on copies
}

// The ClientHello of the RFC example, as a handshake message (its CRYPTO frame less the
// frame type, offset and length).
Buffer RfcClientHello() {
  // Type and offset take one byte each and the length, 241, takes two, hence the 4 dropped.
  const Buffer frame = testing::RFC9001ClientCryptoFrame();
  return Buffer(frame.begin() + 4, frame.end());
}

// The bytes of b from `from` up to but not including `to`. Needs from <= to <= b.size(); the
// subtraction is unsigned and would wrap otherwise.
Bytes Part(const Buffer& b, std::size_t from, std::size_t to) {
  return Bytes(b).subspan(from, to - from);
}

// The accepted cases fix how lenient the lookup is: a clear fixed bit and connection ids above
// version 1's limit of 20 bytes still give the name. An ACK ends the search, although
// InitialFrameReader can step over one. In the two-byte type case, 40 06 is a longer varint
// encoding of 6, the CRYPTO type, and is refused.
TEST(SNIFromQUICInitialTest, Table) {
  const Buffer hello = RfcClientHello();
  const Buffer hello_frame = CryptoFrame(0, hello);
  const Buffer rfc = testing::RFC9001ClientInitial();
  // Applies edit to a fresh InitialSpec, so no case sees another's changes. The parameter is auto
  // because each lambda has its own type.
  const auto seal = [&](auto edit, const Buffer& frames) {
    InitialSpec spec;
    edit(spec);
    return SealInitial(spec, frames);
  };
  const auto plain = [](InitialSpec&) {};
  // Same connection as the client's keys, but expanded under "server in". A packet sealed with
  // these must not open as a client Initial.
  const auto server_keys = [] {
    QUICSecret server{};
    EXPECT_TRUE(HkdfExpandLabel(*InitialSecret(kRFCConnectionID), "server in", server));
    return *KeysFromSecret(server);
  }();
  // The server_name extension ends 71 bytes into the RFC ClientHello.
  constexpr std::size_t kPastServerName = 80;
  // Type 2, then largest acknowledged, delay, range count and first range, all 0.
  const Buffer ack = FromHex("02 00 00 00 00");

  // The last three cases are headers written by hand. 7fff is the length 16383, and the 19 bytes
  // behind it are one short of the 4 + 16 needed to reach the end of the sample. 44ff is a token
  // length of 1279 with four bytes present. 80 starts a four-byte varint whose other three bytes
  // are absent.
  const struct {
    const char* name;
    Buffer datagram;
    std::optional<std::string> want;
  } cases[] = {
      {"fixed bit clear", seal([](InitialSpec& s) { s.form_bits = 0x80; }, hello_frame),
       "example.com"},
      {"connection id of 21 bytes",
       seal([](InitialSpec& s) { s.dcid = Buffer(21, 0x5a); }, hello_frame), "example.com"},
      {"connection id of 255 bytes",
       seal([](InitialSpec& s) { s.dcid = Buffer(255, 0xa5); }, hello_frame), "example.com"},
      {"empty connection id", seal([](InitialSpec& s) { s.dcid = {}; }, hello_frame),
       "example.com"},
      {"source id and token",
       seal(
           [](InitialSpec& s) {
             // A 70-byte token is beyond the 63 that a one-byte varint can express, so its length
             // field needs more than one byte.
             s.scid = Buffer(20, 1);
             s.token = Buffer(70, 2);
           },
           hello_frame),
       "example.com"},
      {"one-byte packet number",
       seal(
           [](InitialSpec& s) {
             // The sample position assumes four packet number bytes, so with one byte the sample
             // starts three bytes into the ciphertext.
             s.packet_number_length = 1;
             s.packet_number = 0;
           },
           hello_frame),
       "example.com"},
      {"eight-byte length field",
       seal([](InitialSpec& s) { s.length_field_size = 8; }, hello_frame), "example.com"},
      {"coalesced packet after it",
       Concat({seal([](InitialSpec& s) { s.datagram_size = 0; }, hello_frame),
               seal(
                   [](InitialSpec& s) {
                     // Type 2 gives no name when it stands alone, as the Handshake case shows, so
                     // the name must come from the packet before it.
                     s.packet_type = 2;
                     s.datagram_size = 0;
                   },
                   Buffer(50, 0))}),
       "example.com"},
      {"garbage after it", Concat({rfc, Buffer(100, 0xff)}), "example.com"},
      {"out of order CRYPTO frames, PADDING and PING between",
       seal(plain, Concat({CryptoFrame(100, Part(hello, 100, hello.size())),
                           Buffer{0x00, 0x01, 0x00}, CryptoFrame(0, Part(hello, 0, 100))})),
       "example.com"},
      {"ClientHello continued in the next packet",
       seal(plain, CryptoFrame(0, Part(hello, 0, kPastServerName))), "example.com"},
      {"ClientHello continued, cut inside server_name",
       seal(plain, CryptoFrame(0, Part(hello, 0, 60))), std::nullopt},
      {"ACK before CRYPTO", seal(plain, Concat({ack, hello_frame})), std::nullopt},
      {"only CRYPTO at offset 1000", seal(plain, CryptoFrame(1000, hello)), std::nullopt},
      {"two-byte frame type", seal(plain, Concat({Buffer{0x40}, hello_frame})), std::nullopt},
      {"no frames", seal(plain, {}), std::nullopt},
      {"server's Initial", seal([&](InitialSpec& s) { s.keys = server_keys; }, hello_frame),
       std::nullopt},
      {"QUIC version 2", seal([](InitialSpec& s) { s.version = 0x6b3343cf; }, hello_frame),
       std::nullopt},
      {"version negotiation", seal([](InitialSpec& s) { s.version = 0; }, hello_frame),
       std::nullopt},
      {"0-RTT", seal([](InitialSpec& s) { s.packet_type = 1; }, hello_frame), std::nullopt},
      {"Handshake", seal([](InitialSpec& s) { s.packet_type = 2; }, hello_frame), std::nullopt},
      {"Retry", seal([](InitialSpec& s) { s.packet_type = 3; }, hello_frame), std::nullopt},
      {"short header",
       [&] {
         // Clears the top bit, which marks a long header; c0 becomes 40.
         Buffer b = rfc;
         b[0] &= 0x7f;
         return b;
       }(),
       std::nullopt},
      {"cut by the capture", Buffer(rfc.begin(), rfc.end() - 1), std::nullopt},
      {"one ciphertext byte altered",
       [&] {
         // Byte 600 is ciphertext for payload byte 578, in the PADDING behind the 245-byte CRYPTO
         // frame. The ClientHello itself would decrypt unchanged, so only the tag check can reject
         // this packet.
         Buffer b = rfc;
         b[600] ^= 1;
         return b;
       }(),
       std::nullopt},
      {"tag altered",
       [&] {
         // The last 16 bytes are the tag, so here the ciphertext is intact.
         Buffer b = rfc;
         b.back() ^= 0x80;
         return b;
       }(),
       std::nullopt},
      {"length field beyond the datagram, no sample",
       Concat({FromHex("c300000001 00 00 00 7fff"), Buffer(19, 0)}), std::nullopt},
      {"token longer than the datagram", FromHex("c300000001 00 00 44ff 00000000"), std::nullopt},
      {"length field cut", FromHex("c300000001 00 00 00 80"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SNIFromQUICInitial(c.datagram), c.want) << c.name;
  }
}

// Every strict prefix of a client Initial is cut inside the header or fails authentication.
TEST(SNIFromQUICInitialTest, EveryStrictPrefixIsRejected) {
  const Buffer packet = testing::RFC9001ClientInitial();
  // Runs from the empty datagram to 1199 bytes, the packet less its last tag byte.
  for (std::size_t n = 0; n < packet.size(); ++n) {
    EXPECT_EQ(SNIFromQUICInitial(Bytes(packet).first(n)), std::nullopt) << n;
  }
}

// Data lands at its frame's offset in a buffer that grows to the highest end seen: xy at 0 and abc
// at 4 give 7 bytes, with bytes 2 and 3 left zero. A frame that is unknown, cut or past
// kMaxCryptoBytes ends the walk but keeps what came before. Three bytes at kMaxCryptoBytes - 1
// would end 2 past the bound, so the valid frame after them is not read either.
TEST(ReassembleCryptoFramesTest, Table) {
  const Buffer abc = {'a', 'b', 'c'};
  const Buffer xy = {'x', 'y'};
  const Buffer max_offset = FromHex("ffffffffffffffff");  // 2^62 - 1
  const struct {
    const char* name;
    Buffer plaintext;
    Buffer want;
  } cases[] = {
      {"one frame", CryptoFrame(0, abc), abc},
      {"gap stays zero",
       Concat({CryptoFrame(0, xy), CryptoFrame(4, abc)}),
       {'x', 'y', 0, 0, 'a', 'b', 'c'}},
      {"later frame wins an overlap",
       Concat({CryptoFrame(0, abc), CryptoFrame(1, xy)}),
       {'a', 'x', 'y'}},
      {"PADDING and PING skipped", Concat({Buffer{0, 1, 0}, CryptoFrame(0, abc), Buffer{0, 0}}),
       abc},
      {"unknown type ends the walk",
       Concat({CryptoFrame(0, xy), Buffer{0x1c}, CryptoFrame(0, abc)}), xy},
      {"data running past the end", Concat({CryptoFrame(0, xy), FromHex("06 00 05 616263")}), xy},
      {"offset cut", Concat({CryptoFrame(0, xy), FromHex("06 40")}), xy},
      {"length cut", Concat({CryptoFrame(0, xy), FromHex("06 00")}), xy},
      {"offset 2^62-1 ends the walk without growing",
       Concat({CryptoFrame(0, xy), Buffer{0x06}, max_offset, FromHex("00")}), xy},
      {"offset plus length past the bound",
       Concat({CryptoFrame(0, xy), CryptoFrame(kMaxCryptoBytes - 1, abc), CryptoFrame(3, abc)}),
       xy},
      {"offset plus length at the bound", CryptoFrame(kMaxCryptoBytes - 1, Buffer{'z'}),
       [] {
         // One byte at the last permitted offset gives a buffer of exactly kMaxCryptoBytes, zero
         // up to that byte.
         Buffer b(kMaxCryptoBytes, 0);
         b.back() = 'z';
         return b;
       }()},
      {"empty frame grows the buffer", FromHex("06 05 00"), Buffer(5, 0)},
      {"nothing", {}, {}},
      {"only padding", Buffer(10, 0), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReassembleCryptoFrames(c.plaintext), c.want) << c.name;
  }
}

// The frames as the walk gives them: type, and offset+length for CRYPTO.
std::vector<std::string> Walk(const Buffer& plaintext) {
  std::vector<std::string> out;
  InitialFrameReader frames(plaintext);
  // Next gives nullopt both at the end of the input and at a frame it cannot read, so a damaged
  // input shows up as a shorter list.
  while (const auto f = frames.Next()) {
    out.push_back(f->type == kQUICFrameCrypto
                      ? fmt::format("crypto {}+{}", f->offset, f->data.size())
                      : fmt::format("{}", f->type));
  }
  EXPECT_FALSE(frames.Next());  // an ended walk stays ended
  return out;
}

// Each PADDING byte counts as a frame of its own, hence two "0" entries for 00 00. ACK frames must
// be measured field by field to find the frame behind them. The count 3f claims 63 further ranges
// of at least two bytes each, 126 in all, where none follow, so that ACK is not reported.
TEST(InitialFrameReaderTest, Table) {
  const Buffer ack = FromHex("02 05 00 01 00 01 02");         // one more range
  const Buffer ack_ecn = FromHex("03 05 00 00 00 01 02 03");  // ECN counts
  const struct {
    const char* name;
    Buffer plaintext;
    std::vector<std::string> want;
  } cases[] = {
      {"padding, ping, crypto",
       Concat({FromHex("00 00 01"), CryptoFrame(7, Buffer(3, 'x'))}),
       {"0", "0", "1", "crypto 7+3"}},
      {"ACK with a range, ACK with ECN",
       Concat({ack, ack_ecn, CryptoFrame(0, Buffer(1, 'y'))}),
       {"2", "3", "crypto 0+1"}},
      {"unknown type ends the walk",
       Concat({FromHex("01 1c"), CryptoFrame(0, Buffer(1, 'z'))}),
       {"1"}},
      {"ACK cut off", FromHex("01 02 05 00"), {"1"}},
      {"ACK claiming more ranges than bytes", FromHex("02 05 00 3f 00"), {}},
      {"CRYPTO data cut off", FromHex("06 00 05 6162"), {}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Walk(c.plaintext), c.want) << c.name;
}

}  // namespace
}  // namespace vantrel::names
