#include "cli/table_layout.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace vantrel::cli {
namespace {

TEST(TableLayoutTest, ColumnsIsAWholeNumberOfColumns) {
  const std::pair<std::string_view, std::optional<std::size_t>> cases[] = {
      {"80", 80},          {"1", 1},          {"9999", 9999},    {"0", std::nullopt},
      {"", std::nullopt},  {"-1", std::nullopt}, {"80x", std::nullopt}, {" 80", std::nullopt},
      {"10000", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [text, width] : cases) EXPECT_EQ(ColumnsWidth(text), width) << text;
}

// A file or a pipe gets exact times and whole lines; a terminal relative times (unless --utc)
// and its width.
TEST(TableLayoutTest, TerminalOrNot) {
  const report::TableOptions file = TableLayout(false, false);
  EXPECT_FALSE(file.relative_times);
  EXPECT_EQ(file.width, 0u);
  EXPECT_FALSE(file.overview);
  ::setenv("COLUMNS", "123", 1);
  const report::TableOptions terminal = TableLayout(true, false);
  EXPECT_TRUE(terminal.relative_times);
  EXPECT_EQ(terminal.width, 123u);
  const report::TableOptions utc = TableLayout(true, true);
  EXPECT_FALSE(utc.relative_times);
  EXPECT_EQ(utc.width, 123u);
  ::unsetenv("COLUMNS");
}

}  // namespace
}  // namespace vantrel::cli
