/*
 * Checks ParseWhen with two tables, one of accepted texts with the exact time expected and one of
 * refused texts with the exact message. Every case passes the same fixed `now`, so the results do
 * not depend on the day the tests run. The refused texts cover both ways to fail: text that cannot
 * be read at all, and a duration that reads well but does not point to the past.
 */
#include "base/when.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using namespace std::chrono;

// The time of day is not midnight, so a duration counted from here cannot be confused with a bare
// date.
const system_clock::time_point kNow =
    sys_days{year{2026} / December / 15} + hours(15) + minutes(20);

TEST(WhenTest, DurationsCountBackAndDatesAreUTC) {
  // Several rows name the same instant in different ways: 09:30 at +01:30 and 23:00 the day before
  // at -09:00 both come to 08:00 UTC on 1 December.
  const struct {
    const char* in;
    system_clock::time_point want;
  } cases[] = {
      {"24h", kNow - hours(24)},
      {"7d", kNow - days(7)},
      {"1d12h", kNow - hours(36)},
      {"90m", kNow - minutes(90)},
      {"2026-12-01", sys_days{year{2026} / December / 1}},
      {"2024-02-29", sys_days{year{2024} / February / 29}},
      {"2026-12-01T08:00:00Z", sys_days{year{2026} / December / 1} + hours(8)},
      {"2026-12-01t08:00:00z", sys_days{year{2026} / December / 1} + hours(8)},
      {"2026-12-01 08:00:00Z", sys_days{year{2026} / December / 1} + hours(8)},
      {"2026-12-01T09:30:00+01:30", sys_days{year{2026} / December / 1} + hours(8)},
      {"2026-11-30T23:00:00-09:00", sys_days{year{2026} / December / 1} + hours(8)},
      {"2026-12-01T08:00:00.5Z",
       sys_days{year{2026} / December / 1} + hours(8) + milliseconds(500)},
      {"2026-12-01T08:00:00.123456789Z",
       sys_days{year{2026} / December / 1} + hours(8) + milliseconds(123)},
      {"2026-12-31T23:59:60Z", sys_days{year{2027} / January / 1}},
  };
  for (const auto& c : cases) {
    const auto got = ParseWhen(c.in, kNow);
    // Stops before `got` is dereferenced without a value. The streamed text is evaluated only on
    // failure, when there is an error to read.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(WhenTest, RejectsWhatIsNeitherAPastDurationNorADate) {
  const std::string want =
      "want a duration back from now (24h, 7d), a date (2026-12-01) or an RFC 3339 time "
      "(2026-12-01T08:00:00Z)";
  // Near misses of accepted forms: 2026 has no 29 February while 2024 above does, and "7" lacks a
  // unit while "0" parses without one and is refused for its value.
  const struct {
    const char* in;
    std::string want;
  } cases[] = {
      {"", want},
      {"7", want},
      {"7days", want},
      {"yesterday", want},
      {"2026-13-01", want},
      {"2026-02-29", want},
      {"2026-12-1", want},
      {"2026-12-01T08:00Z", want},
      {"2026-12-01T08:00:00", want},  // no zone
      {"2026-12-01T24:00:00Z", want},
      {"2026-12-01T08:00:00.Z", want},
      {"2026-12-01T08:00:00+0100", want},
      {"2026-12-01T08:00:00Zjunk", want},
      {"2026-12-01 ", want},
      {"-7d", "a duration back from now must be greater than 0"},
      {"0", "a duration back from now must be greater than 0"},
  };
  for (const auto& c : cases) {
    const auto got = ParseWhen(c.in, kNow);
    // Has to be an ASSERT, since the lines below read the error, which exists only when parsing
    // failed.
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
    EXPECT_EQ(got.error().Code(), ErrorCode::kInvalidArgument) << c.in;
  }
}

}  // namespace
}  // namespace vantrel
