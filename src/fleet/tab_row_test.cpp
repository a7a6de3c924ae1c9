#include "fleet/tab_row.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vantrel::fleet {
namespace {

using Kind = Column::Kind;
using Texts = std::vector<std::string>;

// Lists as ClickHouse writes an Array(String) in TabSeparated (checked against 18.16): each
// text quoted, with \' \\ \t \n and the like escaped once; anything else is no list.
TEST(TextListOfTest, ReadsTheServersListsAndNothingElse) {
  const struct {
    std::string field;
    std::optional<Texts> want;
  } cases[] = {
      {"[]", Texts{}},
      {"['a']", Texts{"a"}},
      {"['a','it\\'s','t\\tb','back\\\\slash','nl\\n','[,]','']",
       Texts{"a", "it's", "t\tb", "back\\slash", "nl\n", "[,]", ""}},
      {"['x\x1b\xef\xbf\xbdy']", Texts{"x\x1b\xef\xbf\xbdy"}},  // other bytes as they are
      {"", std::nullopt},
      {"[", std::nullopt},
      {"['a'", std::nullopt},
      {"['a]", std::nullopt},      // no closing quote
      {"['a\\']", std::nullopt},   // the quote is escaped
      {"['a''b']", std::nullopt},  // no comma between
      {"['a',]", std::nullopt},
      {"[,'a']", std::nullopt},
      {"[a]", std::nullopt},
      {"['a'] ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(TextListOf(c.field), c.want);
  }
}

// A row's texts are unescaped, its lists kept as written (their own quoting decides), and a
// field is shown as ClickHouse's JSON would show it.
TEST(TabRowTest, SplitsUnescapesAndShowsAsTheJsonWould) {
  constexpr Column kColumns[] = {{"name", Kind::kText},
                                 {"port", Kind::kSmallNumber},
                                 {"bytes", Kind::kNumber},
                                 {"list", Kind::kTextList}};
  TabRow row;
  ASSERT_TRUE(row.Split("a\\tb\\\\c\t443\t18446744073709551615\t['it\\'s']", kColumns));
  EXPECT_EQ(row.Field(0), "a\tb\\c");
  EXPECT_EQ(row.Field(3), "['it\\'s']");
  EXPECT_EQ(TextListOf(row.Field(3)), Texts{"it's"});
  EXPECT_EQ(row.Find("bytes"), 2u);
  EXPECT_EQ(row.Find("version"), std::nullopt);
  EXPECT_EQ(row.Shown(0), "\"a\\tb\\\\c\"");
  EXPECT_EQ(row.Shown(1), "443");
  EXPECT_EQ(row.Shown(2), "\"18446744073709551615\"");

  EXPECT_FALSE(row.Split("a\t443\t1", kColumns));
  EXPECT_FALSE(row.Split("a\t443\t1\t[]\textra", kColumns));
  ASSERT_TRUE(row.Split("\t\t\t", kColumns));
  EXPECT_EQ(row.Field(2), "");
}

}  // namespace
}  // namespace vantrel::fleet
