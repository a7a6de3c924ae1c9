/*
 * Checks the allowlist by running its parts against one another: contacts are turned into text by
 * FormatAllowlist, parsed back, and matched again through Allows and CheckAllowlist. Parser tests
 * pin the exact entries and error texts, writer tests compare the whole output byte for byte, and
 * the file tests go through the file system in a temporary folder. Contacts() is the sample run
 * shared by the writer, round-trip and file tests, so changing a row there changes several
 * expected texts. The nft sets are also handed to the real nft program, which needs root.
 */
#include "report/allowlist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/exec.h"
#include "model/model.h"

namespace vantrel::report {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = AllowEntry::Kind;

// The first line of names output, compared byte for byte. It starts with `#`, so the parser takes
// it for a comment, and the tests below can feed written text straight back in without stripping
// it.
constexpr std::string_view kNamesHeader =
    "# written by vantrel: HOST:PORT/PROTO a line; *.DOMAIN matches DOMAIN and every name under "
    "it\n";

Contact Named(std::string process, std::string domain, std::string registrable, std::string ip,
              std::uint16_t port, std::string protocol = "tcp", std::string label = "direct_sni") {
  return {.process = std::move(process),
          .domain = std::move(domain),
          .registrable_domain = std::move(registrable),
          .ip = std::move(ip),
          .port = port,
          .protocol = std::move(protocol),
          .label = std::move(label)};
}

// The empty domain is what marks a contact as known only by its address; the writer then puts out
// the address, and Allows can match it by an address entry but not by a name.
Contact AddressOnly(std::string process, std::string ip, std::uint16_t port,
                    std::string protocol = "tcp") {
  return Named(std::move(process), "", "", std::move(ip), port, std::move(protocol), "none");
}

// AllowEntry compares all its fields, so the address is left at its default here, as the parser
// must leave it for a name. A nullopt port stands for `*`, and so does an empty protocol.
AllowEntry NameEntry(Kind kind, std::string name, std::optional<std::uint16_t> port,
                     std::string protocol) {
  return {.kind = kind, .name = std::move(name), .port = port, .protocol = std::move(protocol)};
}

// `ip` must be a valid address literal, because the result of ParseIP is dereferenced without a
// check. The name is set empty explicitly since it takes part in the comparison too.
AllowEntry AddressEntry(std::string_view ip, std::optional<std::uint16_t> port,
                        std::string protocol) {
  return {.kind = Kind::kAddress,
          .name = {},
          .address = *model::ParseIP(ip),
          .port = port,
          .protocol = std::move(protocol)};
}

// Uses EXPECT and not ASSERT because ASSERT can only return from a void function. On a parse error
// the test is marked failed with the message, and the caller goes on with an empty list, so its
// own checks on entries usually fail as well.
Allowlist MustParse(std::string_view text) {
  Result<Allowlist> list = Allowlist::Parse(text, "test");
  EXPECT_TRUE(list) << list.error().Message();
  return list ? std::move(*list) : Allowlist();
}

TEST(AllowlistParseTest, GoodEntries) {
  struct Case {
    std::string_view line;
    AllowEntry want;
  };
  const Case cases[] = {
      {"example.com:443/tcp", NameEntry(Kind::kName, "example.com", 443, "tcp")},
      {"  WWW.Example.COM.:80/UDP  ", NameEntry(Kind::kName, "www.example.com", 80, "udp")},
      {"_dmarc.my-host.example:53/udp # mail",
       NameEntry(Kind::kName, "_dmarc.my-host.example", 53, "udp")},
      {"*.example.com:443/tcp", NameEntry(Kind::kWildcard, "example.com", 443, "tcp")},
      {"*.Example.com.:*/*", NameEntry(Kind::kWildcard, "example.com", std::nullopt, "")},
      {"localhost:0/tcp", NameEntry(Kind::kName, "localhost", 0, "tcp")},
      {"a.example:65535/*", NameEntry(Kind::kName, "a.example", 65535, "")},
      {"\"we ird\\n\\\"\\\\#:.example\":80/tcp",
       NameEntry(Kind::kName, "we ird\n\"\\#:.example", 80, "tcp")},
      {"*.\"caf\\u00e9\\x01.Example\":443/tcp#x",
       NameEntry(Kind::kWildcard, "caf\xC3\xA9\x01.example", 443, "tcp")},
      {"\"\\U0001f600\\xff\":1/udp", NameEntry(Kind::kName, "\xF0\x9F\x98\x80\xFF", 1, "udp")},
      {"192.0.2.1:53/udp", AddressEntry("192.0.2.1", 53, "udp")},
      {"[2001:DB8::1]:443/tcp", AddressEntry("2001:db8::1", 443, "tcp")},
      {"[::ffff:192.0.2.1]:443/tcp", AddressEntry("192.0.2.1", 443, "tcp")},
      {"[2001:db8::1]:*/udp\t# resolver", AddressEntry("2001:db8::1", std::nullopt, "udp")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Allowlist list = MustParse(c.line);
    // ElementsAre with one matcher also fixes the count: a line that gave two entries, or none,
    // would fail.
    EXPECT_THAT(list.Entries(), ElementsAre(c.want));
  }
}

TEST(AllowlistParseTest, BadLinesNameTheFileAndLine) {
  struct Case {
    std::string_view line;
    std::string_view want;
  };
  constexpr Case kCases[] = {
      {"example.com", "missing :PORT/PROTO"},
      {"example.com:443", "missing /PROTO after the port"},
      {"example.com:/tcp", "bad port \"\""},
      {"example.com:70000/tcp", "bad port \"70000\""},
      {"example.com:-1/tcp", "bad port \"-1\""},
      {"example.com:4x3/tcp", "bad port \"4x3\""},
      {"example.com:443/sctp", "bad protocol \"sctp\": tcp, udp or *"},
      {"example.com:443/", "bad protocol \"\": tcp, udp or *"},
      {"example.com:443/tcp extra", "unexpected \"extra\" after the entry"},
      {"example.com:443/tcp x:1/tcp", "unexpected \"x:1/tcp\" after the entry"},
      {"exa#mple.com:443/tcp", "missing :PORT/PROTO"},
      {"exa mple.com:443/tcp",
       "bad name \"exa mple.com\": letters, digits, '-', '_' and '.' only, or the "
       "name in double quotes"},
      {"ex\x01mple.com:443/tcp",
       "bad name \"ex\\x01mple.com\": letters, digits, '-', '_' and "
       "'.' only, or the name in double quotes"},
      {":443/tcp",
       "bad name \"\": letters, digits, '-', '_' and '.' only, or the name in double "
       "quotes"},
      {"*:443/tcp", "a wildcard needs a domain, as in *.example.com"},
      {"*.*.example.com:443/tcp",
       "bad name \"*.example.com\": letters, digits, '-', '_' and '.' "
       "only, or the name in double quotes"},
      {"2001:db8::1:443/tcp", "IPv6 address 2001:db8::1 must be in brackets: [2001:db8::1]"},
      {"[2001:db8::1:443/tcp", "missing ] after the address"},
      {"[example.com]:443/tcp", "bad address \"example.com\""},
      {"[2001:db8::1]443/tcp", "missing :PORT/PROTO after the host"},
      {"\"abc:443/tcp", "unterminated quoted name"},
      {"\"abc\\", "unterminated quoted name"},
      {"\"a\\q\":443/tcp", "unknown escape \"\\\\q\" in quoted name"},
      {"\"a\\x4\":443/tcp", "bad \\x escape in quoted name"},
      {"\"a\\ud800\":443/tcp", "bad \\u escape in quoted name"},
      {"\"a\\U00110000\":443/tcp", "bad \\U escape in quoted name"},
      {"\"\":443/tcp", "empty name"},
      {"\"a\" :443/tcp", "missing :PORT/PROTO after the host"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    const std::string text = "# list\n\nok.example:443/tcp\n" + std::string(c.line) + "\n";
    Result<Allowlist> list = Allowlist::Parse(text, "rules.txt");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().Message(), "allowlist rules.txt line 4: " + std::string(c.want));
    EXPECT_EQ(list.error().Code(), ErrorCode::kInvalidArgument);
  }
}

TEST(AllowlistParseTest, OverlongNameAndHostileSourceName) {
  // 254 is one more than the longest name allowed. The source name holds a line break, which must
  // come out as the two characters `\n` so that the error stays on one line.
  const std::string name(254, 'a');
  Result<Allowlist> list = Allowlist::Parse(name + ":443/tcp\n", "a\nb");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "allowlist a\\nb line 1: name \"" + name.substr(0, 60) +
                                        "\u2026\" is longer than 253 characters");
}

// Text from the file is quoted in an error up to 60 bytes, never cutting a UTF-8 sequence: a
// line of megabytes gives a message of one short line.
TEST(AllowlistParseTest, QuotedTextInErrorsIsCut) {
  // With the leading `$` this makes exactly 60 bytes, the limit: the second case is quoted whole
  // and without `…`, while the first, with megabytes behind it, is cut after the same 60 bytes.
  // The `$` makes the name invalid by its characters, so the error is about those and not about
  // its length.
  const std::string a59(59, 'a');
  const std::string huge(10 << 20, 'a');
  const struct {
    std::string line;
    std::string want;
  } cases[] = {
      {"$" + huge + ":80/tcp",
       "bad name \"$" + a59 +
           "\u2026\": letters, digits, '-', '_' and '.' only, or the name in double quotes"},
      {"$" + a59 + ":80/tcp",
       "bad name \"$" + a59 + "\": letters, digits, '-', '_' and '.' only, or the name in "
                                 "double quotes"},
      {a59 + "$\u00e9" + ":80/tcp",  // the 61st byte is the second one of é
       "bad name \"" + a59 + "$\u2026\": letters, digits, '-', '_' and '.' only, or the name "
                               "in double quotes"},
      {"[" + huge + "]:80/tcp", "bad address \"" + huge.substr(0, 60) + "\u2026\""},
      {"a.example:" + huge + "/tcp", "bad port \"" + huge.substr(0, 60) + "\u2026\""},
      {"a.example:80/" + huge, "bad protocol \"" + huge.substr(0, 60) + "\u2026\": tcp, udp or *"},
      {"a.example:80/tcp " + huge, "unexpected \"" + huge.substr(0, 60) + "\u2026\" after the entry"},
  };
  for (const auto& c : cases) {
    Result<Allowlist> list = Allowlist::Parse(c.line, "big");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().Message(), "allowlist big line 1: " + c.want);
  }
}

TEST(AllowlistParseTest, CommentsBlankLinesAndLineEndings) {
  // The `\r` of a CRLF line end counts as white space around the entry, so it neither ends up in
  // the protocol nor makes a blank line an error. The last line has no line end and must still be
  // read.
  Allowlist list = MustParse(
      "# header\r\n"
      "\r\n"
      "   \t\n"
      "  # indented comment\n"
      "a.example:443/tcp\r\n"
      "b.example:53/udp");
  EXPECT_THAT(list.Entries(), ElementsAre(NameEntry(Kind::kName, "a.example", 443, "tcp"),
                                          NameEntry(Kind::kName, "b.example", 53, "udp")));
  // Empty input is a valid list without entries, not an error.
  EXPECT_THAT(MustParse("").Entries(), IsEmpty());
}

// Every strict prefix of an entry is either an entry of its own or a clean error.
TEST(AllowlistParseTest, EveryPrefixParsesOrFails) {
  // Between them the lines cover a quoted name with escapes, a bracketed address and both stars,
  // so the cuts fall inside an escape, a quote, a bracket and a port.
  constexpr std::string_view kLines[] = {"*.\"a\\u00e9\\x01\\\"b\":443/tcp # c",
                                         "[2001:db8::1]:443/udp", "192.0.2.1:*/*"};
  for (std::string_view line : kLines) {
    for (std::size_t n = 0; n < line.size(); ++n) {
      Result<Allowlist> list = Allowlist::Parse(line.substr(0, n), "p");
      // Success is not looked into because some prefixes are valid: the empty one gives an empty
      // list, and the first line is complete from `/tcp` on, before its comment.
      if (!list) {
        EXPECT_TRUE(list.error().Message().starts_with("allowlist p line 1: "));
      }
    }
  }
}

TEST(AllowlistFormatTest, ParsesTheFlagValue) {
  EXPECT_EQ(*ParseAllowlistFormat("names"), AllowlistFormat::kNames);
  EXPECT_EQ(*ParseAllowlistFormat("nft"), AllowlistFormat::kNft);
  Result<AllowlistFormat> bad = ParseAllowlistFormat("iptables");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown allowlist format \"iptables\": names or nft");
}

const std::vector<Contact>& Contacts() {
  static const std::vector<Contact> kContacts = {
      Named("curl", "www.example.com", "example.com", "192.0.2.10", 443),
      Named("curl", "WWW.example.com.", "example.com", "192.0.2.11", 443),  // same entry
      Named("curl", "example.com", "example.com", "192.0.2.12", 443),
      Named("curl", "cdn.example.com", "example.com", "2001:db8::10", 443, "udp"),
      Named("git", "b.example.org", "example.org", "192.0.2.20", 22),
      Named("git", "localhost", "", "127.0.0.1", 8080),
      Named("git", "a.other.example", "wrong.example", "192.0.2.21", 80),
      AddressOnly("curl", "2001:db8::1", 443),
      AddressOnly("curl", "::ffff:198.51.100.7", 53, "udp"),
      AddressOnly("curl", "198.51.100.7", 53, "UDP"),
      AddressOnly("curl", "not an address", 1),
      Named("ping", "icmp.example.com", "example.com", "192.0.2.30", 0, "icmp"),
  };
  return kContacts;
}

TEST(AllowlistWriteTest, NamesSortedUniqueWithAddressesForAddressOnly) {
  // The order is that of the bytes of the written lines: digits come before `[`, and `[` before
  // small letters. That is why the IPv6 line stands between the IPv4 one and the names.
  EXPECT_EQ(FormatAllowlist(Contacts(), {}), std::string(kNamesHeader) +
                                                 "198.51.100.7:53/udp\n"
                                                 "[2001:db8::1]:443/tcp\n"
                                                 "a.other.example:80/tcp\n"
                                                 "b.example.org:22/tcp\n"
                                                 "cdn.example.com:443/udp\n"
                                                 "example.com:443/tcp\n"
                                                 "localhost:8080/tcp\n"
                                                 "www.example.com:443/tcp\n");
}

// A name without a registrable domain, or with one it is not under, stays as it is.
TEST(AllowlistWriteTest, GroupedNamesBecomeRegistrableWildcards) {
  EXPECT_EQ(FormatAllowlist(Contacts(), {.group_domains = true}), std::string(kNamesHeader) +
                                                                      "*.example.com:443/tcp\n"
                                                                      "*.example.com:443/udp\n"
                                                                      "*.example.org:22/tcp\n"
                                                                      "198.51.100.7:53/udp\n"
                                                                      "[2001:db8::1]:443/tcp\n"
                                                                      "a.other.example:80/tcp\n"
                                                                      "localhost:8080/tcp\n");
}

// Whatever bytes a name holds, it stays one entry on one line and reads back as itself.
TEST(AllowlistWriteTest, HostileNamesStayOneLine) {
  // Written raw, the first name would break into two valid entries, one of them allowing
  // good.example. The second holds a quote, a backslash and the comment sign. The third contains
  // U+202E, which reverses the direction of displayed text, and is its own registrable domain, so
  // with grouping on it also tests quoting after `*.`.
  const std::vector<Contact> contacts = {
      Named("p", "evil.example:443/tcp\ngood.example", "", "192.0.2.1", 443),
      Named("p", "caf\xC3\xA9 #\"\\.example", "", "192.0.2.1", 443),
      Named("p",
            "x.\xE2\x80\xAE"
            "gro",
            "x.\xE2\x80\xAE"
            "gro",
            "192.0.2.1", 443),
  };
  const std::string text = FormatAllowlist(contacts, {.group_domains = true});
  EXPECT_EQ(text, std::string(kNamesHeader) +
                      "\"caf\xC3\xA9 #\\\"\\\\.example\":443/tcp\n"
                      "\"evil.example:443/tcp\\ngood.example\":443/tcp\n"
                      "*.\"x.\\u202egro\":443/tcp\n");
  Allowlist list = MustParse(text);
  EXPECT_THAT(list.Entries(),
              ElementsAre(NameEntry(Kind::kName, "caf\xC3\xA9 #\"\\.example", 443, "tcp"),
                          NameEntry(Kind::kName, "evil.example:443/tcp\ngood.example", 443, "tcp"),
                          NameEntry(Kind::kWildcard,
                                    "x.\xE2\x80\xAE"
                                    "gro",
                                    443, "tcp")));
  // The part after the line break must not have become an entry of its own. The contact has a
  // different address as well, so nothing else could allow it.
  EXPECT_FALSE(list.Allows(Named("p", "good.example", "", "192.0.2.2", 443)));
}

// Every byte inside a name, and each of the byte pairs that begin a UTF-8 sequence, reads back
// as the same name from the one line written for it.
TEST(AllowlistWriteTest, EveryByteInANameRoundTrips) {
  std::vector<std::string> names;
  for (int b = 0; b < 256; ++b) {
    names.push_back("a" + std::string(1, static_cast<char>(b)) + "b.example");
    // The byte followed by 80 is a whole two-byte character for some values, such as C3 80, and
    // malformed UTF-8 for others, such as FF 80. The literal is split because `b` is a hex digit
    // and would otherwise be read as part of the `\x80` escape.
    names.push_back("a" + std::string(1, static_cast<char>(b)) +
                    "\x80"
                    "b.example");
  }
  for (const std::string& name : names) {
    const Contact contact = Named("p", name, "", "192.0.2.1", 443);
    const std::string text = FormatAllowlist({contact}, {});
    SCOPED_TRACE(text);
    // One line end for the header and one for the entry; a line break written raw from the name
    // would make three.
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    Allowlist list = MustParse(text);
    ASSERT_EQ(list.Entries().size(), 1u);
    // The entry holds the normalized name, so for a byte like `A` it is the lower-case form that
    // comes back, and the comparison has to normalize too.
    EXPECT_EQ(list.Entries()[0].name, model::NormalizeFQDN(name));
    EXPECT_TRUE(list.Allows(contact));
  }
}

constexpr std::string_view kNft =
    "# written by vantrel: the addresses contacted, for nft -f; match them with\n"
    "#   ip daddr @v4 / ip6 daddr @v6, or with protocol and port\n"
    "#   ip daddr . meta l4proto . th dport @v4_services (ip6 daddr ... @v6_services)\n"
    "table inet vantrel_allowlist {\n"
    "  set v4 {\n"
    "    type ipv4_addr\n"
    "    elements = {\n"
    "      127.0.0.1,\n"
    "      192.0.2.10,\n"
    "      192.0.2.11,\n"
    "      192.0.2.12,\n"
    "      192.0.2.20,\n"
    "      192.0.2.21,\n"
    "      198.51.100.7\n"
    "    }\n"
    "  }\n"
    "  set v6 {\n"
    "    type ipv6_addr\n"
    "    elements = {\n"
    "      2001:db8::1,\n"
    "      2001:db8::10\n"
    "    }\n"
    "  }\n"
    "  set v4_services {\n"
    "    type ipv4_addr . inet_proto . inet_service\n"
    "    elements = {\n"
    "      127.0.0.1 . tcp . 8080,\n"
    "      192.0.2.10 . tcp . 443,\n"
    "      192.0.2.11 . tcp . 443,\n"
    "      192.0.2.12 . tcp . 443,\n"
    "      192.0.2.20 . tcp . 22,\n"
    "      192.0.2.21 . tcp . 80,\n"
    "      198.51.100.7 . udp . 53\n"
    "    }\n"
    "  }\n"
    "  set v6_services {\n"
    "    type ipv6_addr . inet_proto . inet_service\n"
    "    elements = {\n"
    "      2001:db8::1 . tcp . 443,\n"
    "      2001:db8::10 . udp . 443\n"
    "    }\n"
    "  }\n"
    "}\n";

// With no contacts the `elements` block is dropped, but all four sets are still declared, so rules
// that refer to them can still be loaded.
constexpr std::string_view kEmptyNft =
    "# written by vantrel: the addresses contacted, for nft -f; match them with\n"
    "#   ip daddr @v4 / ip6 daddr @v6, or with protocol and port\n"
    "#   ip daddr . meta l4proto . th dport @v4_services (ip6 daddr ... @v6_services)\n"
    "table inet vantrel_allowlist {\n"
    "  set v4 {\n"
    "    type ipv4_addr\n"
    "  }\n"
    "  set v6 {\n"
    "    type ipv6_addr\n"
    "  }\n"
    "  set v4_services {\n"
    "    type ipv4_addr . inet_proto . inet_service\n"
    "  }\n"
    "  set v6_services {\n"
    "    type ipv6_addr . inet_proto . inet_service\n"
    "  }\n"
    "}\n";

TEST(AllowlistWriteTest, NftSetsByFamilyInNumericOrder) {
  EXPECT_EQ(FormatAllowlist(Contacts(), {.format = AllowlistFormat::kNft}), kNft);
  EXPECT_EQ(FormatAllowlist({}, {.format = AllowlistFormat::kNft}), kEmptyNft);
}

// The written sets, and rules that use them as the header comment says, are accepted by nft
// itself. nft -c checks against the kernel without committing; it runs in a network namespace
// of its own so it sees no ruleset of the machine.
TEST(AllowlistWriteTest, NftAcceptsTheSets) {
  // Skipped and not failed without root, so the suite can run as an ordinary user; making a new
  // network namespace needs the privilege as well.
  if (geteuid() != 0) GTEST_SKIP() << "nft -c needs root";
  // This block names the same table as the written sets. nft merges blocks of one table, so the
  // chain can refer to `@v4` and the others although they are declared in the block before it.
  const std::string rules =
      "table inet vantrel_allowlist {\n"
      "  chain out {\n"
      "    type filter hook output priority 0; policy accept;\n"
      "    ip daddr @v4 accept\n"
      "    ip6 daddr @v6 accept\n"
      "    ip daddr . meta l4proto . th dport @v4_services accept\n"
      "    ip6 daddr . meta l4proto . th dport @v6_services accept\n"
      "  }\n"
      "}\n";
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "vantrel-nft-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so it needs a writable buffer; the string
  // holds the real path only after this call.
  ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path dir = dir_template;
  for (std::string_view sets : {kNft, kEmptyNft}) {
    const std::string path = (dir / "allow.nft").string();
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before nft opens it. Giving it a name in this scope would leave the text possibly
    // unwritten when nft runs.
    std::ofstream(path) << sets << rules;
    Result<ExecResult> run =
        RunProgram({"unshare", "--net", "nft", "-c", "-f", path}, std::chrono::seconds(20));
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(run->exit_code, 0) << run->err;
  }
  // A broken set must fail, or the check above proves nothing.
  const std::string path = (dir / "bad.nft").string();
  std::ofstream(path) << "table inet t {\n  set v4 {\n    type ipv4_addr\n"
                         "    elements = { 2001:db8::1 }\n  }\n}\n";
  Result<ExecResult> run =
      RunProgram({"unshare", "--net", "nft", "-c", "-f", path}, std::chrono::seconds(20));
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_NE(run->exit_code, 0);
  std::filesystem::remove_all(dir);
}

TEST(AllowlistCheckTest, MatchesByNameWildcardAddressPortAndProtocol) {
  // One entry for each way to match: an exact name, a wildcard with any protocol, an address with
  // a fixed port, an address with any port, and a name with any port and protocol.
  const Allowlist list = MustParse(
      "www.example.com:443/tcp\n"
      "*.example.org:443/*\n"
      "192.0.2.53:53/udp\n"
      "[2001:db8::1]:*/tcp\n"
      "any.example:*/*\n");
  struct Case {
    std::string_view why;
    Contact contact;
    bool allowed;
  };
  // A wildcard has to match at a dot: badexample.org ends in `example.org` but is another domain.
  // Addresses are compared as parsed values and not as text, so `2001:0db8:0::1` matches the entry
  // for `2001:db8::1`. dns.example has no name entry and is allowed through its address alone,
  // while any.example has no address and is allowed through its name alone.
  const Case cases[] = {
      {"exact name", Named("p", "www.example.com", "", "192.0.2.1", 443), true},
      {"case and trailing dot", Named("p", "WWW.Example.Com.", "", "192.0.2.1", 443), true},
      {"name, other port", Named("p", "www.example.com", "", "192.0.2.1", 80), false},
      {"name, other protocol", Named("p", "www.example.com", "", "192.0.2.1", 443, "udp"), false},
      {"a name under an exact entry", Named("p", "a.www.example.com", "", "192.0.2.1", 443), false},
      {"the parent of an exact entry", Named("p", "example.com", "", "192.0.2.1", 443), false},
      {"wildcard, bare domain", Named("p", "example.org", "", "192.0.2.1", 443), true},
      {"wildcard, deep name", Named("p", "a.b.c.example.org", "", "192.0.2.1", 443, "udp"), true},
      {"wildcard, same suffix but another domain",
       Named("p", "badexample.org", "", "192.0.2.1", 443), false},
      {"wildcard, other port", Named("p", "a.example.org", "", "192.0.2.1", 8443), false},
      {"address entry, address-only contact", AddressOnly("p", "192.0.2.53", 53, "udp"), true},
      {"address entry, named contact", Named("p", "dns.example", "", "192.0.2.53", 53, "udp"),
       true},
      {"address entry, mapped form", AddressOnly("p", "::ffff:192.0.2.53", 53, "udp"), true},
      {"address entry, other protocol", AddressOnly("p", "192.0.2.53", 53, "tcp"), false},
      {"IPv6 address entry, any port", AddressOnly("p", "2001:0db8:0::1", 9, "tcp"), true},
      {"IPv6 address entry, other address", AddressOnly("p", "2001:db8::2", 9, "tcp"), false},
      {"address-only contact never matches a name", AddressOnly("p", "192.0.2.1", 443), false},
      {"address-only contact with a bad address", AddressOnly("p", "", 443), false},
      {"any port and protocol", Named("p", "any.example", "", "", 1, "udp"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list.Allows(c.contact), c.allowed) << c.why;
  }
}

TEST(AllowlistCheckTest, ViolationLinesSortedUniqueAndEscaped) {
  const Allowlist list = MustParse("allowed.example:443/tcp\n");
  // Eight contacts give six lines: the first is allowed, and the two spellings of new.example give
  // the same line once normalized. In the last one the empty name, label and address are each
  // shown as `—`, but the empty process stays empty, which leaves two spaces before the arrow and
  // sorts that line first.
  const std::vector<Contact> contacts = {
      Named("curl", "allowed.example", "", "192.0.2.1", 443),
      Named("curl", "new.example", "", "192.0.2.2", 443, "tcp", "direct_sni"),
      Named("curl", "NEW.example.", "", "192.0.2.2", 443, "tcp", "direct_sni"),
      Named("curl", "quic.example", "", "2001:db8::5", 443, "udp", "direct_quic"),
      AddressOnly("curl", "2001:db8::1", 8443),
      AddressOnly("apt", "::ffff:198.51.100.7", 80),
      Named("ev\x1b[2Jil", "a\nb.example", "", "192.0.2.3", 443, "tcp", "dns\tcorrelated"),
      Named("", "", "", "", 7, "udp", ""),
  };
  EXPECT_THAT(CheckAllowlist(list, contacts),
              ElementsAre("not allowed:  → — (—, —:7/udp)",
                          "not allowed: apt → 198.51.100.7 (none, 198.51.100.7:80/tcp)",
                          "not allowed: curl → 2001:db8::1 (none, [2001:db8::1]:8443/tcp)",
                          "not allowed: curl → new.example (direct_sni, 192.0.2.2:443/tcp)",
                          "not allowed: curl → quic.example (direct_quic, [2001:db8::5]:443/udp)",
                          "not allowed: ev\\x1b[2Jil → a\\nb.example (dns\\tcorrelated, "
                          "192.0.2.3:443/tcp)"));
}

// What a run wrote allows that run again, grouped or not; one more name is exactly one line.
TEST(AllowlistCheckTest, RoundTrip) {
  // A copy, since rows are added and the shared table is const. The first added name holds a line
  // break and the second a capital letter, so the trip through the text tests both quoting and
  // normalizing.
  std::vector<Contact> contacts = Contacts();
  contacts.push_back(Named("p", "evil.example:443/tcp\ngood.example", "", "192.0.2.1", 443));
  contacts.push_back(Named("p", "caf\xC3\xA9 #\"\\.Example", "", "192.0.2.1", 443));
  // Contacts no entry can stand for: no protocol tcp or udp, no address.
  const std::vector<std::string> unwritable = {
      "not allowed: curl → not an address (none, not an address:1/tcp)",
      "not allowed: ping → icmp.example.com (direct_sni, 192.0.2.30:0/icmp)"};
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "grouped" : "names");
    const Allowlist list = MustParse(FormatAllowlist(contacts, {.group_domains = group}));
    // Comparing with the whole list, and not just looking for the lines, shows that every other
    // contact is allowed by what was written for it.
    EXPECT_EQ(CheckAllowlist(list, contacts), unwritable);

    std::vector<Contact> second = contacts;
    second.push_back(Named("curl", "tracker.example.net", "example.net", "192.0.2.99", 443, "tcp",
                           "dns_correlated"));
    std::vector<std::string> want = unwritable;
    // The result is sorted, so the new line belongs between the other two: `curl → not` comes
    // before `curl → tracker`, and both before `ping`. Its name lies under neither example.com nor
    // example.org, so the grouped wildcards do not cover it either.
    want.insert(want.begin() + 1,
                "not allowed: curl → tracker.example.net (dns_correlated, 192.0.2.99:443/tcp)");
    EXPECT_EQ(CheckAllowlist(list, second), want);
  }
}

// Gives each test a folder of its own, because gtest builds a new fixture object for each one.
// TearDown also runs after a failed ASSERT in the test body, so the folder goes away then too.
class AllowlistFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-allow-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Set only after mkdtemp has succeeded. If it fails, the path stays empty and TearDown has
    // nothing to remove.
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

TEST_F(AllowlistFileTest, WrittenFileLoadsBack) {
  const std::string path = (dir_ / "allow.txt").string();
  ASSERT_TRUE(WriteAllowlistFile(path, Contacts(), {}));
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0644));
  Result<Allowlist> list = Allowlist::Load(path);
  ASSERT_TRUE(list) << list.error().Message();
  // The same eight entries as in the names test for these contacts; the header line adds none.
  EXPECT_EQ(list->Entries().size(), 8u);
}

TEST_F(AllowlistFileTest, ErrorsNameThePath) {
  const std::string missing = (dir_ / "missing.txt").string();
  Result<Allowlist> list = Allowlist::Load(missing);
  ASSERT_FALSE(list);
  // A file that cannot be opened is reported as `open PATH` with kNotFound, so a caller can tell a
  // missing list from a malformed one, which is reported as `allowlist PATH line N`.
  EXPECT_EQ(list.error().Message(), "open " + missing + ": No such file or directory");
  EXPECT_EQ(list.error().Code(), ErrorCode::kNotFound);

  const std::string bad = (dir_ / "bad.txt").string();
  std::ofstream(bad) << "a.example:443/tcp\nb.example:443\n";
  list = Allowlist::Load(bad);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "allowlist " + bad + " line 2: missing /PROTO after the port");

  // Missing parent folders are not created; the write fails and reports it.
  Status written = WriteAllowlistFile((dir_ / "no/such/dir/a.txt").string(), {}, {});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().Message().starts_with("write allowlist: "))
      << written.error().Message();
}

// Only a regular file of at most 16 MiB is read; a device, a FIFO without a writer and a
// folder are refused at once, and so is a larger file (which the limit is checked against
// while it is read, too).
TEST_F(AllowlistFileTest, RefusesWhatIsNoRegularFileAndTooMuch) {
  const std::string fifo = (dir_ / "fifo").string();
  // A blocking open for reading would wait here until some writer came. O_NONBLOCK in
  // kAllowlistOpenFlags lets the open return at once, so that the file type can be checked.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = (dir_ / "big.txt").string();
  {
    std::ofstream(big) << "";
    // Growing the empty file by truncate gives 16777217 bytes, one over the limit, without writing
    // them out.
    ASSERT_EQ(::truncate(big.c_str(), (16 << 20) + 1), 0);
  }
  // /dev/zero never ends, so the type has to be checked before reading to the end of the input. A
  // folder can be opened for reading like a file, so it too is refused by its type and not by the
  // open.
  const std::string cases[][2] = {
      {"/dev/zero", "allowlist /dev/zero: not a regular file"},
      {fifo, "allowlist " + fifo + ": not a regular file"},
      {dir_.string(), "allowlist " + dir_.string() + ": not a regular file"},
      {big, "allowlist " + big + ": larger than 16 MiB"},
  };
  for (const auto& [path, want] : cases) {
    Result<Allowlist> list = Allowlist::Load(path);
    ASSERT_FALSE(list) << path;
    EXPECT_EQ(list.error().Message(), want);
    EXPECT_EQ(list.error().Code(), ErrorCode::kInvalidArgument);
  }
  // Exactly the limit is read.
  ASSERT_EQ(::truncate(big.c_str(), 16 << 20), 0);
  {
    // Opening with both in and out keeps the contents; out alone would empty the file and lose its
    // 16 MiB size. The 19 bytes written overwrite the start, and the inner block closes the stream
    // before the file is loaded.
    std::fstream f(big, std::ios::in | std::ios::out);
    f << "a.example:443/tcp\n#";
  }
  Result<Allowlist> list = Allowlist::Load(big);  // the NUL bytes after '#' are a comment
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Entries().size(), 1u);
}

}  // namespace
}  // namespace vantrel::report
