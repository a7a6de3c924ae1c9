/*
 * Checks the two functions of the push that need neither a database nor a server: timestamp
 * parsing against a table of texts, and the mark key for targets that differ in login or database.
 */
#include "fleet/push.h"

#include <gtest/gtest.h>

namespace vantrel::fleet {
namespace {

TEST(TimestampMillisTest, ReadsStoredTimes) {
  const struct {
    std::string_view text;
    std::int64_t millis;
  } cases[] = {
      {"1970-01-01T00:00:00.000Z", 0},
      {"2026-12-15T15:12:49.123Z", 1797347569123},
      {"2026-12-15T15:12:49Z", 1797347569000},
      {"2026-12-15T15:12:49.5Z", 1797347569500},
      {"yesterday", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TimestampMillis(c.text), c.millis) << c.text;
}

TEST(PushMarkKeyTest, OnePerServerAndDatabaseWhoeverLogsIn) {
  const auto target = [](std::string database, std::string user, std::string password) {
    Target t;
    t.base = "http://h:8123/";
    t.database = std::move(database);
    t.user = std::move(user);
    t.password = std::move(password);
    return t;
  };
  const Target a = target("fleet", "a", "x");
  const Target b = target("fleet", "b", "y");
  const Target c = target("other", "a", "x");
  EXPECT_EQ(PushMarkKey(a), PushMarkKey(b));
  EXPECT_NE(PushMarkKey(a), PushMarkKey(c));
  // The prefix, base and database name contain no x, so finding one would mean that the password
  // had got into the key.
  EXPECT_EQ(PushMarkKey(a).find('x'), std::string::npos);
}

}  // namespace
}  // namespace vantrel::fleet
