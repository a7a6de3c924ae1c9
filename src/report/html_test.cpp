/*
 * Checks the report page in two stages: first the bare template, then pages rendered from small
 * inventories. The tests cut the JSON out of its script element and compare it byte for byte with
 * what the serialiser gives for the same applications, so a placeholder filled wrongly or in the
 * wrong order shows up as a difference. Counting tags in the template and in the page shows
 * whether data has added markup of its own.
 */
#include "report/html.h"
#include "report/export_json.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "report/report_testing.h"

namespace vantrel::report {
namespace {

// The search resumes one character after each match, not after its end, so overlapping matches
// count too: "aa" occurs twice in "aaa".
std::size_t Occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(part); pos != std::string_view::npos;
       pos = text.find(part, pos + 1))
    ++n;
  return n;
}

// The text of the page's JSON element of `id`.
std::string JsonElement(std::string_view page, std::string_view id) {
  // The opening tag must match character for character, so a change of attribute order in the
  // template makes the lookup fail.
  const std::string open = "<script id=\"" + std::string(id) + "\" type=\"application/json\">";
  const std::size_t start = page.find(open);
  if (start == std::string_view::npos) return "<missing>";
  // The first closing tag ends the element, which holds because the data carries no raw "<".
  const std::size_t end = page.find("</script>", start);
  return std::string(page.substr(start + open.size(), end - start - open.size()));
}

std::string DataElement(std::string_view page) { return JsonElement(page, "data"); }

TEST(HTMLTemplateTest, HasEachPlaceholderOnceAndNothingFromOutside) {
  const std::string_view page = HtmlTemplate();
  EXPECT_EQ(Occurrences(page, "__GENERATED_AT__"), 1u);
  EXPECT_EQ(Occurrences(page, "__DATA_JSON__"), 1u);
  // The placeholder fills its element alone, without spaces, so what replaces it can be compared
  // exactly.
  EXPECT_EQ(DataElement(page), "__DATA_JSON__");
  for (std::string_view outside :
       {"http:", "https:", "//cdn", "src=", "href=", "@import", "url("}) {
    EXPECT_EQ(page.find(outside), std::string_view::npos) << outside;
  }
}

// The shared style and script are inlined, and the policy admits them by hash only: no
// inline code but the page's own may run, not even an event handler in markup.
TEST(HTMLTemplateTest, IsCompleteAndItsPolicyAdmitsOnlyItsOwnCode) {
  const std::string_view page = HtmlTemplate();
  for (std::string_view marker : {"@include", "@SCRIPT_HASHES@", "@STYLE_HASHES@"}) {
    EXPECT_EQ(page.find(marker), std::string_view::npos) << marker;
  }
  EXPECT_NE(page.find("var Page = (function () {"), std::string_view::npos);
  EXPECT_NE(page.find(".badge {"), std::string_view::npos);
  // Only tags without attributes count here; the JSON elements carry an id and a type and are left
  // out.
  EXPECT_EQ(Occurrences(page, "<script>"), 1u);
  EXPECT_EQ(Occurrences(page, "<style>"), 1u);
  EXPECT_EQ(Occurrences(page, " style=\""), 0u);  // style attributes would need 'unsafe-inline'
  const std::string_view meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  const std::size_t at = page.find(meta);
  ASSERT_NE(at, std::string_view::npos);
  const std::string_view policy =
      page.substr(at + meta.size(), page.find('"', at + meta.size()) - at - meta.size());
  EXPECT_TRUE(policy.starts_with("default-src 'none'; script-src 'sha256-")) << policy;
  EXPECT_NE(policy.find("; style-src 'sha256-"), std::string_view::npos) << policy;
  EXPECT_EQ(policy.find("unsafe"), std::string_view::npos) << policy;
}

TEST(HTMLTest, EmptyInventory) {
  std::ostringstream out;
  ASSERT_TRUE(WriteHTML(out, {}, "2024-05-01 11:30:00 CEST").has_value());
  const std::string page = out.str();
  EXPECT_EQ(DataElement(page), "[]");
  EXPECT_NE(page.find("generated 2024-05-01 11:30:00 CEST · this is a static snapshot"),
            std::string::npos);
  EXPECT_EQ(page.find("__GENERATED_AT__"), std::string::npos);
  EXPECT_EQ(page.find("__DATA_JSON__"), std::string::npos);
}

TEST(HTMLTest, GenerationTextIsEscaped) {
  // One pass escapes all five characters, so the ampersand of a new reference is not escaped
  // again: "<" gives "&lt;", not "&amp;lt;".
  const std::string page = RenderHTML({}, "<b>&'\"").value();
  EXPECT_NE(page.find("generated &lt;b&gt;&amp;&#39;&#34; ·"), std::string::npos);
}

TEST(HTMLTest, DataCannotCloseTheScriptOrFillPlaceholders) {
  auto apps = testing::SmallInventory();
  // Tag names in HTML ignore case, so an upper-case closing tag would end the element just as
  // well.
  apps.push_back(testing::App("__GENERATED_AT__", "__DATA_JSON__", "linux", {"</SCRIPT><!--"}));
  const std::string page = RenderHTML(apps, "now").value();
  // Only the template's own closing tags remain; the data's come through as \u003c.
  EXPECT_EQ(Occurrences(page, "</script"), Occurrences(HtmlTemplate(), "</script"));
  EXPECT_EQ(Occurrences(page, "</SCRIPT"), 0u);
  EXPECT_EQ(Occurrences(page, "<!--"), 0u);
  const std::string data = DataElement(page);
  EXPECT_EQ(data, json::Serialize(ToJSON(apps), json::Layout::kCompact).value());
  EXPECT_NE(data.find(R"("name":"evil\u003c/script\u003e\u003c!--")"), std::string::npos);
  EXPECT_NE(data.find(R"({"name":"__GENERATED_AT__","bundle_id":"__DATA_JSON__")"),
            std::string::npos);
}

// The charts' data stands after the inventory's, so that neither fills the other's place.
TEST(HTMLTest, ChartsGoInTheirOwnElementAfterTheData) {
  EXPECT_EQ(Occurrences(HtmlTemplate(), "__CHART_JSON__"), 1u);
  EXPECT_LT(HtmlTemplate().find("__DATA_JSON__"), HtmlTemplate().find("__CHART_JSON__"));
  const auto apps = testing::SmallInventory();
  // The charts go in before the data, so this text is on the page when the data's place is looked
  // up; the search takes the first match, which is the template's own.
  const std::string charts = R"({"hour":{"machine":{"apps":[{"name":"__DATA_JSON__"}]}}})";
  std::ostringstream out;
  const auto doc = NewHTMLDocument(out, "now", {}, charts);
  ASSERT_TRUE(WriteEach(*doc, apps).has_value());
  const std::string page = out.str();
  EXPECT_EQ(DataElement(page), json::Serialize(ToJSON(apps), json::Layout::kCompact).value());
  EXPECT_EQ(JsonElement(page, "charts"), charts);
  EXPECT_EQ(JsonElement(RenderHTML(apps, "now").value(), "charts"), "{}");
}

TEST(HTMLTest, WriteFailureIsReported) {
  std::ostringstream out;
  // The page is rendered into a stream of its own, so the bad state is met only when the finished
  // page is written to out.
  out.setstate(std::ios::badbit);
  const Status st = WriteHTML(out, {}, "now");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "write output: stream refused the bytes");
}

}  // namespace
}  // namespace vantrel::report
