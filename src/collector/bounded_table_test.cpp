#include "collector/bounded_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/collector_testing.h"

namespace vantrel::collector {
namespace {

using testing::At;
using Table = BoundedTable<int, std::string>;

std::vector<int> Keys(Table& t, std::initializer_list<int> candidates) {
  std::vector<int> out;
  for (const int k : candidates) {
    if (t.Find(k) != t.End()) out.push_back(k);
  }
  return out;
}

TEST(BoundedTableTest, FullTableDropsTheOldestAndReinsertingMovesToTheBack) {
  Table t(3, 1000);
  t.Insert(1, At(10), "a");
  t.Insert(2, At(10), "b");
  t.Insert(3, At(10), "c");
  t.Insert(1, At(10), "a again");  // replaces 1, which becomes the newest
  EXPECT_EQ(t.Size(), 3u);
  EXPECT_EQ(t.Find(1)->value, "a again");
  t.Insert(4, At(10), "d");  // full: 2 is now the oldest
  EXPECT_EQ(Keys(t, {1, 2, 3, 4}), (std::vector<int>{1, 3, 4}));
}

TEST(BoundedTableTest, ByteBudgetDropsOthersOldestFirstButKeepsTheOneThatGrew) {
  Table t(10, 100);
  const auto a = t.Insert(1, At(10), "a");
  const auto b = t.Insert(2, At(10), "b");
  const auto c = t.Insert(3, At(10), "c");
  t.Resize(a, 40);
  t.Resize(b, 40);
  t.Resize(c, 40);  // 120 > 100: the oldest, 1, goes
  EXPECT_EQ(Keys(t, {1, 2, 3}), (std::vector<int>{2, 3}));
  EXPECT_EQ(t.Bytes(), 80u);
  t.Resize(c, 30);  // shrinking gives bytes back
  EXPECT_EQ(t.Bytes(), 70u);
  t.Resize(c, 500);  // over the budget alone: every other entry goes, it stays
  EXPECT_EQ(Keys(t, {1, 2, 3}), (std::vector<int>{3}));
  EXPECT_EQ(t.Bytes(), 500u);
  t.Erase(t.Find(3));
  EXPECT_TRUE(t.Empty());
  EXPECT_EQ(t.Bytes(), 0u);
}

TEST(BoundedTableTest, ExpireStopsAtTheFirstEntryStillInTime) {
  Table t(10, 1000);
  t.Resize(t.Insert(1, At(5), "a"), 10);
  t.Insert(2, At(20), "b");
  t.Insert(3, At(8), "c");  // older deadline behind a later one: it waits its turn
  t.Expire(At(5));          // a deadline equal to now is still in time
  EXPECT_EQ(t.Size(), 3u);
  t.Expire(At(10));
  EXPECT_EQ(Keys(t, {1, 2, 3}), (std::vector<int>{2, 3}));
  EXPECT_EQ(t.Bytes(), 0u);
  t.Expire(At(21));
  EXPECT_TRUE(t.Empty());
}

}  // namespace
}  // namespace vantrel::collector
