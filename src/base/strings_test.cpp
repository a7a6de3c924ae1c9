#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace vantrel {
namespace {

TEST(QuoteTest, Table) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[31mred", R"("\x1b[31mred")"},
      {"del\x7f", R"("del\x7f")"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},          // overlong slash
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xC2\x9B"
       "c1",
       R"("\u009bc1")"},  // C1 control (CSI)
      {"\xE2\x80\xAE"
       "rlo",
       R"("\u202erlo")"},                                 // right-to-left override
      {"\xE2\x80\x8E\xE2\x80\x8F", R"("\u200e\u200f")"},  // LRM, RLM
      {"\xE2\x81\xA6\xE2\x81\xA9", R"("\u2066\u2069")"},  // isolates
      {"\xD8\x9C"
       "alm",
       R"("\u061calm")"},  // Arabic letter mark
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input: " << c.in;
    // TakeQuoted reads each back, up to its closing quote. (Invalid UTF-8 comes back as the
    // same bytes: \xNN is one byte.)
    const std::string line = c.want + ":443";
    std::string_view rest = line;
    const Result<std::string> read = TakeQuoted(rest, "text");
    ASSERT_TRUE(read.has_value()) << "input: " << c.in;
    EXPECT_EQ(*read, c.in);
    EXPECT_EQ(rest, ":443");
  }
}

TEST(EscapeForTerminalTest, EscapesControlsButNotQuotes) {
  EXPECT_EQ(EscapeForTerminal("say \"x\" \\ ok"), "say \"x\" \\ ok");
  EXPECT_EQ(EscapeForTerminal("\x1b]0;pwned\x07"), "\\x1b]0;pwned\\a");
  EXPECT_EQ(EscapeForTerminal("caf\xC3\xA9\xff"), "caf\xC3\xA9\\xff");
}

TEST(StringsTest, TrimAndLower) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(ToLowerASCII("Example.COM\xC3\x89"), "example.com\xC3\x89");
}

TEST(Utf8Test, ToValidUtf8ReplacesEachInvalidByte) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"curl", "curl"},
      {"caf\xC3\xA9\xE2\x80\x94", "caf\xC3\xA9\xE2\x80\x94"},  // valid: unchanged
      {"\xFF", "\uFFFD"},
      {"a\xFF\xC3(", "a\uFFFD\uFFFD("},       // two bad bytes, two replacements
      {"a\xC3", "a\uFFFD"},                   // cut short at the end
      {"\xE2\x80z", "\uFFFD\uFFFDz"},          // cut short before ASCII
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},   // a surrogate
      {"\xC0\xAF", "\uFFFD\uFFFD"},             // an overlong slash
      {"\x01\x1b[31m\t", "\x01\x1b[31m\t"},     // controls are valid UTF-8: kept
      {"\xEF\xBF\xBD", "\uFFFD"},               // a real U+FFFD reads the same
  };
  for (const auto& c : cases) {
    const std::string out = ToValidUtf8(c.in);
    EXPECT_EQ(out, c.out) << EscapeForTerminal(c.in);
    EXPECT_EQ(ToValidUtf8(out), out) << "not idempotent: " << EscapeForTerminal(c.in);
  }
}

TEST(Utf8Test, RuneCountCountsInvalidBytesAsOne) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("\xE2\x80\x94"), 1u);
  EXPECT_EQ(RuneCount("a\xff\xE2\x80"), 4u);  // a, invalid, truncated sequence as two bytes
}

}  // namespace
}  // namespace vantrel
