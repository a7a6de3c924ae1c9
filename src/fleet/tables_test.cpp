#include "fleet/tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::fleet {
namespace {

// TabSeparated as ClickHouse writes it: \b \f \n \r \t \0 \\ \' escaped, other bytes as they
// are. Plain fields are taken whole, so the cases mix plain fields with escaped ones before,
// between and after them.
TEST(TabSeparatedFieldsTest, UnescapesWhatTheServerEscapes) {
  using Fields = std::vector<std::string>;
  const struct {
    std::string line;
    Fields want;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a\tb\t\tc", {"a", "b", "", "c"}},
      {"\t", {"", ""}},
      {"a\\tb\tc", {"a\tb", "c"}},
      {"plain\tx\\ny\tafter", {"plain", "x\ny", "after"}},
      {"\\b\\f\\r\\0\\\\\\'", {std::string("\b\f\r\0\\'", 6)}},
      {"a\tb\\", {"a", "b\\"}},    // a backslash with nothing after it stays
      {"a\nb\tc\n", {"ab", "c"}},  // newlines are no part of a field
      {"z\xfe\x01\tq", {"z\xfe\x01", "q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(TabSeparatedFields(c.line), c.want);
  }
}

}  // namespace
}  // namespace vantrel::fleet
