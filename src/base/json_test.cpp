#include "base/json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace vantrel::json {
namespace {

std::string SerializeOk(const Value& value, Layout layout = Layout::kCompact) {
  auto text = Serialize(value, layout);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text.value_or("");
}

TEST(JSONTest, Layouts) {
  Value record;
  Append(record, "name", "Mail");
  Append(record, "count", -42);
  Append(record, "none", nullptr);
  Append(record, "empty_list", Value::array());
  Append(record, "empty_object", Value::object());
  Append(record, "list", Value::array({1, "two"}));

  EXPECT_EQ(SerializeOk(record),
            R"({"name":"Mail","count":-42,"none":null,"empty_list":[],"empty_object":{},)"
            R"("list":[1,"two"]})");
  EXPECT_EQ(SerializeOk(record, Layout::kIndented),
            "{\n"
            "  \"name\": \"Mail\",\n"
            "  \"count\": -42,\n"
            "  \"none\": null,\n"
            "  \"empty_list\": [],\n"
            "  \"empty_object\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"two\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(SerializeOk(Value::array(), Layout::kIndented), "[]");
}

TEST(JSONTest, KeysKeepInsertionOrderAndEmptyTextsAreLeftOut) {
  Value record;
  Append(record, "zeta", 1);
  AppendIfNotEmpty(record, "empty", "");
  AppendIfNotEmpty(record, "alpha", "a");
  Append(record, "mid", 2);
  EXPECT_EQ(SerializeOk(record), R"({"zeta":1,"alpha":"a","mid":2})");
}

TEST(JSONTest, TextEscaping) {
  struct Case {
    std::string text;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"</script>", R"("\u003c/script\u003e")"},
      {"a&b<!--c-->", R"("a\u0026b\u003c!--c--\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours stay raw
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},
      {"quote\" back\\slash", R"("quote\" back\\slash")"},
      {"\n\t\x01\x1f\x7f", "\"\\n\\t\\u0001\\u001f\x7f\""},
      {"\xFF", R"("\ufffd")"},
      {"a\xC3", R"("a\ufffd")"},  // cut short at the end
      {"\xE2\x80"
       "A",
       R"("\ufffdA")"},                             // cut short before ASCII
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
      {"\xEF\xBF\xBD", R"("\ufffd")"},              // a real U+FFFD reads the same
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SerializeOk(Value(c.text)), c.json) << c.text;
    Value object;
    Append(object, c.text, 1);
    EXPECT_EQ(SerializeOk(object), "{" + c.json + ":1}") << c.text;
  }
}

// Texts built to confuse a pass over the serialised document: every escaped character next to
// quotes, backslashes, structure characters and broken UTF-8.
std::vector<std::string> HostileTexts() {
  std::vector<std::string> texts = {
      "",
      "</script><script>alert(1)</script>",
      "<!-- \"]}{[,:",
      "\\u003c",
      "\\\"<\\",
      "&amp;&lt;",
      "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80",
      "\xE2\xE2\x80\xA8",
      "\xEF\xBF\xBD\xEF\xBF",
      "\x80<\xC0\xAF>\xF8&",
      "\xF4\x90\x80\x80",
      std::string("nul\0byte<", 9),
      "true, false, null, 1e5",
  };
  // Seeded random strings over an alphabet heavy in the interesting bytes.
  const std::string alphabet = "<>&\"\\/:,[]{} aZ\n\x01\x7f\x80\xA8\xA9\xBD\xBF\xC3\xE2\xEF\xFF";
  std::mt19937 rng(20240501);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  for (int n = 0; n < 1000; ++n) {
    std::string text;
    for (int i = length(rng); i > 0; --i) text += alphabet[pick(rng)];
    texts.push_back(std::move(text));
  }
  return texts;
}

bool IsValidUtF8(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s);
    if (!r.valid) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

// Undoes exactly the escapes the HTML-safe pass adds.
std::string UnescapeHtmlSafe(std::string text) {
  const std::vector<std::pair<std::string, std::string>> escapes = {
      {"\\u003c", "<"},
      {"\\u003e", ">"},
      {"\\u0026", "&"},
      {"\\u2028", "\xE2\x80\xA8"},
      {"\\u2029", "\xE2\x80\xA9"},
      {"\\ufffd", "\xEF\xBF\xBD"},
  };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    // A backslash that is itself escaped ("\\") is copied as a pair so "\\u003c" in the
    // original text is not mistaken for an escape.
    if (text.compare(i, 2, "\\\\") == 0) {
      out += "\\\\";
      i += 2;
      continue;
    }
    for (const auto& [from, to] : escapes) {
      if (text.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// The pass is sound only because the characters it rewrites occur nowhere but inside strings.
// For every hostile text, as a key and as a value at several depths and in both layouts, the
// document must (1) hold none of them raw, (2) be valid UTF-8, (3) parse back to what the
// library's own output parses to, and (4) differ from the library's output only by the escapes.
TEST(JSONTest, HTMLSafePassOnlyTouchesStringContents) {
  for (const auto& text : HostileTexts()) {
    Value inner;
    Append(inner, text, text);
    Append(inner, "list", Value::array({text, 7, nullptr, true}));
    Value doc = Value::array({text, inner, Value::object(), -1});

    for (Layout layout : {Layout::kCompact, Layout::kIndented}) {
      const std::string ours = SerializeOk(doc, layout);
      const std::string plain = doc.dump(layout == Layout::kIndented ? 2 : -1, ' ', false,
                                         Value::error_handler_t::replace);
      ASSERT_EQ(ours.find_first_of("<>&"), std::string::npos) << ours;
      ASSERT_EQ(ours.find("\xE2\x80\xA8"), std::string::npos) << ours;
      ASSERT_EQ(ours.find("\xE2\x80\xA9"), std::string::npos) << ours;
      ASSERT_EQ(ours.find("\xEF\xBF\xBD"), std::string::npos) << ours;
      ASSERT_TRUE(IsValidUtF8(ours)) << ours;
      ASSERT_EQ(Value::parse(ours), Value::parse(plain)) << ours;
      ASSERT_EQ(UnescapeHtmlSafe(ours), plain) << ours;
    }
  }
}

TEST(JSONTest, ValidTextRoundTripsExactly) {
  const std::string text = "a<b>&c \xE2\x80\xA8 \xE2\x80\xA9 \xEF\xBF\xBD \"q\" \\ \n";
  EXPECT_EQ(Value::parse(SerializeOk(Value(text))).get<std::string>(), text);
}

}  // namespace
}  // namespace vantrel::json
