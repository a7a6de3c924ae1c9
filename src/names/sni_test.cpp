/*
 * Feeds hand-built TLS bytes to the server-name readers and expects either the normalised host
 * name or nothing. Messages are built from the inside out: extensions, then a ClientHello around
 * them, then a record around that. Most cases enter through SNIFromTLSClientHello with a whole
 * record; SNIFromHandshake gets the message without its record, and ParseServerNameList gets the
 * extension data alone. Three kinds of input are covered: whole messages, messages cut short, and
 * messages whose inner lengths do not fit the bytes present.
 */
#include "names/sni.h"

#include <gtest/gtest.h>

#include "names/names_testing.h"

namespace vantrel::names {
namespace {

using testing::Buffer;
using testing::ClientHello;
using testing::Concat;
using testing::Extension;
using testing::Record;
using testing::ServerNameExtension;

constexpr std::uint8_t kHandshake = 22;
// Placed ahead of server_name in many inputs, so that the reader has to step over another
// extension by its length before it reaches the name.
const Buffer kALPN = Extension(16, testing::FromHex("0005 04 68747470"));

Buffer HelloRecord(Bytes extensions) { return Record(kHandshake, ClientHello(extensions)); }
Buffer HelloWithName(const std::string& name) {
  return HelloRecord(Concat({kALPN, ServerNameExtension({{0, name}})}));
}

TEST(SNIFromTLSClientHelloTest, Table) {
  const Buffer hello = HelloWithName("Example.COM.");
  const Buffer server_hello = [] {
    Buffer m = ClientHello(Bytes(ServerNameExtension({{0, "a.example"}})));
    // The first byte of a handshake message is its type. Changing it before the record is built
    // leaves the rest a well-formed ClientHello, so the type alone must cause the refusal.
    m[0] = 2;
    return Record(kHandshake, m);
  }();
  // The length rows sit on both sides of the 253-character limit. 249 letters plus ".com." are 254
  // characters, but the trailing dot goes and 253 remain, so the name is kept; 250 letters plus
  // ".com" are 254 with no dot to drop, so there is no name.
  const struct {
    const char* name;
    Buffer payload;
    std::optional<std::string> want;
  } cases[] = {
      {"complete, normalised", hello, "example.com"},
      {"record version 3,3",
       Record(kHandshake, ClientHello(Bytes(ServerNameExtension({{0, "a.example"}}))), 0x0303),
       "a.example"},
      {"record version anything",
       Record(kHandshake, ClientHello(Bytes(ServerNameExtension({{0, "a.example"}}))), 0xbeef),
       "a.example"},
      {"bytes after the first record ignored", Concat({hello, Record(23, Buffer(40, 0xee))}),
       "example.com"},
      {"change cipher spec first", Concat({Record(20, Buffer{1}), hello}), std::nullopt},
      {"application data first", Concat({Record(23, Buffer(30, 0)), hello}), std::nullopt},
      {"server hello", server_hello, std::nullopt},
      {"no extensions", Record(kHandshake, ClientHello(std::nullopt)), std::nullopt},
      {"empty extensions block", HelloRecord({}), std::nullopt},
      {"no server_name extension", HelloRecord(kALPN), std::nullopt},
      {"name type 1, then host_name",
       HelloRecord(ServerNameExtension({{1, "other"}, {0, "a.example"}})), "a.example"},
      {"white space host_name skipped",
       HelloRecord(ServerNameExtension({{0, " \t "}, {0, "b.example"}})), "b.example"},
      {"lone dot host_name skipped", HelloRecord(ServerNameExtension({{0, "."}, {0, "c.example"}})),
       "c.example"},
      {"only empty names", HelloRecord(ServerNameExtension({{0, ""}, {0, " "}})), std::nullopt},
      {"empty server_name extension is final",
       HelloRecord(Concat({Extension(0, {}), ServerNameExtension({{0, "d.example"}})})),
       std::nullopt},
      {"address literal kept", HelloWithName("192.0.2.1"), "192.0.2.1"},
      {"characters not examined", HelloWithName("a_b\x01!.Example"), "a_b\x01!.example"},
      {"name longer than DNS allows skipped",
       HelloRecord(ServerNameExtension({{0, std::string(300, 'a')}, {0, "e.example"}})),
       "e.example"},
      {"only an overlong name", HelloWithName(std::string(250, 'a') + ".com"), std::nullopt},
      {"longest name kept", HelloWithName(std::string(249, 'a') + ".com."),
       std::string(249, 'a') + ".com"},
      {"empty payload", {}, std::nullopt},
      {"not a handshake record", Buffer{0x47, 0x45, 0x54, 0x20, 0x2f}, std::nullopt},
      {"record header cut", Buffer{22, 3, 1, 0}, std::nullopt},
      {"empty fragment", Record(kHandshake, {}), std::nullopt},
      {"handshake header cut", Record(kHandshake, Buffer{1, 0, 0}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SNIFromTLSClientHello(c.payload), c.want) << c.name;
  }
}

// The capture sees one segment at a time: a cut ClientHello still names its server when the
// whole server_name extension is present, although every enclosing length promises more.
TEST(SNIFromTLSClientHelloTest, EveryPrefixFindsTheNameExactlyWhenTheExtensionIsWhole) {
  const Buffer sni = ServerNameExtension({{0, "api.sample.org"}});
  const Buffer after = Extension(43, testing::FromHex("04 0304 0303"));
  const Buffer payload = HelloRecord(Concat({kALPN, sni, after}));
  // The server_name extension ends before the last extension.
  const std::size_t sni_end = payload.size() - after.size();
  // The lengths in the headers stay those of the full message while the bytes are cut. The
  // extension after server_name takes 9 bytes, 4 of header and 5 of data, so the last nine
  // prefixes must give the name.
  for (std::size_t n = 0; n < payload.size(); ++n) {
    const auto got = SNIFromTLSClientHello(Bytes(payload).first(n));
    // Equality counts as whole: at n == sni_end the last byte of the name is present. One byte
    // less must give nothing, not a shortened "api.sample.or".
    if (n >= sni_end) {
      EXPECT_EQ(got, "api.sample.org") << n;
    } else {
      EXPECT_EQ(got, std::nullopt) << n;
    }
  }
}

TEST(SNIFromTLSClientHelloTest, CutsAndOverrunsInsideTheNameList) {
  // list entries written by hand: (type, length, name) with lengths that lie.
  const struct {
    const char* name;
    // The entries without the two-byte list length, which the loop puts in front. The first row
    // claims a name of 0x0010 = 16 bytes where 4 follow; the last has a good entry first, so its
    // broken second entry must not matter.
    Buffer list;
    std::optional<std::string> want;
  } cases[] = {
      {"entry name runs past the list", testing::FromHex("00 0010 612e6578"), std::nullopt},
      {"skipped entry, then a cut one", testing::FromHex("01 0001 78  00 0009 612e"), std::nullopt},
      {"entry length cut", testing::FromHex("00 00"), std::nullopt},
      {"found before a broken entry", testing::FromHex("00 0001 61  00 ffff"), "a"},
  };
  for (const auto& c : cases) {
    // The list length is written high byte first and is correct, so that a failure can come only
    // from the entries.
    Buffer data = {static_cast<std::uint8_t>(c.list.size() >> 8),
                   static_cast<std::uint8_t>(c.list.size())};
    data.insert(data.end(), c.list.begin(), c.list.end());
    EXPECT_EQ(ParseServerNameList(data), c.want) << c.name;
    // The same data goes through the record and ClientHello layers too, which must not change the
    // result.
    EXPECT_EQ(SNIFromTLSClientHello(HelloRecord(Extension(0, data))), c.want) << c.name;
  }
  // A list length larger than the data: the entries present are walked.
  EXPECT_EQ(ParseServerNameList(testing::FromHex("0100 00 0001 62")), "b");
  // One byte cannot hold the two-byte list length.
  EXPECT_EQ(ParseServerNameList(testing::FromHex("00")), std::nullopt);
}

TEST(SNIFromTLSClientHelloTest, BrokenClientHelloBodies) {
  const Buffer exts = ServerNameExtension({{0, "a.example"}});
  const Buffer good = ClientHello(Bytes(exts));
  // Offsets inside the handshake message: 4 header, then version 2, random 32, session id.
  const std::size_t session_id_length = 4 + 34;
  const std::size_t cipher_suites_length = session_id_length + 1 + 32;
  const struct {
    const char* name;
    // Where the bytes are written over the good message. The last row starts at the length of the
    // extensions block: it sets the block to 16 bytes and the first extension to type 16 with
    // length 16. After that extension's 4-byte header 12 bytes of the block are left, so it does
    // not fit.
    std::size_t at;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"session id runs past the end", session_id_length, {0xff}},
      {"cipher suites run past the end", cipher_suites_length, {0xff, 0xff}},
      {"an extension before server_name runs past the block",
       good.size() - exts.size() - 2,
       {0x00, 0x10, 0x00, 0x10, 0x00, 0x10}},
  };
  for (const auto& c : cases) {
    Buffer m = good;
    // Overwrites in place, so the message keeps its size and the lengths not patched stay right.
    std::copy(c.bytes.begin(), c.bytes.end(), m.begin() + static_cast<std::ptrdiff_t>(c.at));
    EXPECT_EQ(SNIFromHandshake(m), std::nullopt) << c.name;
  }
  // Shows that the unpatched message is readable, so the refusals above come from the patches.
  EXPECT_EQ(SNIFromHandshake(good), "a.example");
  // Extensions length larger than the message: the extensions present are walked.
  Buffer longer = good;
  // Changes the high byte of the block length: the 18 bytes present, 0x0012, are now announced as
  // 0x7f12 = 32530.
  longer[good.size() - exts.size() - 2] = 0x7f;
  EXPECT_EQ(SNIFromHandshake(longer), "a.example");
}

}  // namespace
}  // namespace vantrel::names
