/*
 * Checks two ECH readers against bytes made by the builders: ParseEchConfigList on configuration
 * lists, and EchOfferFromHandshake on ClientHello messages. Each test runs a table of whole
 * inputs, then cuts a good input at each shorter length to see that a partial one is refused or
 * reported as incomplete. Describe flattens a parsed list to strings so that a failing case prints
 * readably. Handshake returns a view, so the record behind it has to stay alive while the message
 * is read.
 */
#include "names/ech.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "names/names_testing.h"
#include "names/sni.h"

namespace vantrel::names {
namespace {

using testing::Buffer;
using testing::Concat;
using testing::EchConfig;
using testing::EchConfigList;
using testing::FromHex;

constexpr std::uint16_t kHkdfSha256 = 1;
constexpr std::uint16_t kAes128Gcm = 1;
constexpr std::uint16_t kChaCha20Poly1305 = 3;

// A configuration list as "config_id:public_name:suites" lines, for comparing.
std::vector<std::string> Describe(const std::optional<std::vector<names::EchConfig>>& list) {
  std::vector<std::string> out;
  // A refused list gets its own marker, since an accepted list without entries would come out as
  // an empty vector.
  if (!list) return {"malformed"};
  for (const auto& c : *list) {
    std::string line = std::to_string(c.config_id) + ":" + c.public_name + ":";
    for (const HpkeSuite& s : c.suites) {
      // Each suite leaves a trailing space, so two suites read "1/1 1/3 " and the expected strings
      // must end the same way.
      line += std::to_string(s.kdf_id) + "/" + std::to_string(s.aead_id) + " ";
    }
    out.push_back(line);
  }
  return out;
}

TEST(EchConfigListTest, Lists) {
  // The mixed case and final dot are deliberate: the cases expect "public.example", so the parser
  // has to normalize the name.
  const Buffer one = EchConfig(7, {{kHkdfSha256, kAes128Gcm}}, "Public.Example.");
  const Buffer two =
      EchConfig(200, {{kHkdfSha256, kAes128Gcm}, {kHkdfSha256, kChaCha20Poly1305}}, "ech.example");
  const Buffer draft = EchConfig(9, {{kHkdfSha256, kAes128Gcm}}, "old.example", 0xfe0a);
  // One configuration with its inner lengths changed; the outer length kept right.
  Buffer bad_suites = one;
  // The index passes version and length (4), config id, KEM and key length (5) and the key (32),
  // reaching the high byte of the suites length; one more is its low byte, which was 4.
  bad_suites[4 + 5 + 32 + 1] = 3;  // suites length 3: not whole suites
  Buffer empty_name = EchConfig(7, {{kHkdfSha256, kAes128Gcm}}, "");
  Buffer no_suites = EchConfig(7, {}, "public.example");
  // The stray byte is counted in the outer list length, unlike the "byte after the list" case,
  // where it lies beyond that length.
  const Buffer extra = Concat({one, FromHex("00")});
  struct Case {
    const char* name;
    Buffer list;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"one", EchConfigList({one}), {"7:public.example:1/1 "}},
      {"two, in order",
       EchConfigList({one, two}),
       {"7:public.example:1/1 ", "200:ech.example:1/1 1/3 "}},
      {"another version skipped", EchConfigList({draft, two}), {"200:ech.example:1/1 1/3 "}},
      {"only other versions", EchConfigList({draft}), {"malformed"}},
      {"empty list", EchConfigList({}), {"malformed"}},
      {"byte after the list", Concat({EchConfigList({one}), FromHex("00")}), {"malformed"}},
      {"configuration longer than its contents", EchConfigList({extra}), {"malformed"}},
      {"suites not whole", EchConfigList({bad_suites}), {"malformed"}},
      {"no suites", EchConfigList({no_suites}), {"malformed"}},
      {"empty public name", EchConfigList({empty_name}), {"malformed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(ParseEchConfigList(c.list)), c.want);
  }
  // Every strict prefix of a good list is refused.
  const Buffer list = EchConfigList({one, two});
  for (std::size_t n = 0; n < list.size(); ++n) {
    EXPECT_FALSE(ParseEchConfigList(Bytes(list).first(n))) << n;
  }
}

// The handshake message inside a record made by the builders.
Bytes Handshake(const Buffer& record) { return Bytes(record).subspan(5); }

TEST(EchOfferTest, OuterExtensionOfAClientHello) {
  const Buffer ech = testing::EchOuterExtension(42, kHkdfSha256, kChaCha20Poly1305);
  const Buffer inner = testing::Extension(0xfe0d, FromHex("01"));
  // Type 0 (outer), suite 1/1, config id 0x2a, then zero lengths for enc and payload: the fields
  // are whole but there is nothing in them.
  const Buffer cut_payload = testing::Extension(0xfe0d, FromHex("0000010001 2a 0000 0000"));
  const Buffer padding = testing::Extension(21, Buffer(100, 0));
  struct Case {
    const char* name;
    Buffer record;
    std::optional<EchOffer> want;
  };
  const std::vector<Case> cases = {
      {"after server_name", testing::ClientHelloRecordWith("public.example", ech),
       EchOffer{42, {kHkdfSha256, kChaCha20Poly1305}}},
      {"before server_name",
       testing::Record(22, testing::ClientHello(Concat(
                               {ech, testing::ServerNameExtension({{0, "public.example"}})}))),
       EchOffer{42, {kHkdfSha256, kChaCha20Poly1305}}},
      {"none", testing::ClientHelloRecordWith("a.example", padding), std::nullopt},
      {"inner type", testing::ClientHelloRecordWith("a.example", inner), std::nullopt},
      {"empty payload", testing::ClientHelloRecordWith("a.example", cut_payload), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at the opposite of the expected value, so the check passes only if the call writes
    // the flag; the prefix loop below does the same with true.
    bool complete = false;
    EXPECT_EQ(EchOfferFromHandshake(Handshake(c.record), &complete), c.want);
    EXPECT_TRUE(complete);
  }

  // Cut before the extension ends, the answer is open; the name may be found before it is.
  const Buffer hello = testing::ClientHelloRecordWith("public.example", ech);
  const Bytes message = Handshake(hello);
  bool name_before_offer = false;
  for (std::size_t n = 0; n < message.size(); ++n) {
    bool complete = true;
    EXPECT_FALSE(EchOfferFromHandshake(message.first(n), &complete)) << n;
    EXPECT_FALSE(complete) << n;
    name_before_offer = name_before_offer || SNIFromHandshake(message.first(n)).has_value();
  }
  EXPECT_TRUE(name_before_offer);
}

}  // namespace
}  // namespace vantrel::names
