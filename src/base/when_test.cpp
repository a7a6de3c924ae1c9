/*
 * Checks how points in time are read from text and written back. The first two tests feed tables
 * of accepted and rejected input to ParseWhen with a fixed current time, so results for durations
 * are exact. The last covers the stored timestamp: formatting, reading back, the stricter
 * date-only parser and the error texts. Messages are compared in full, so a change of wording in
 * the parser has to be made here too.
 */
#include "base/when.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using namespace std::chrono;

// 15:20:00 UTC with no seconds or fraction, so later tests can add their own and know each digit
// of the result.
const system_clock::time_point kNow =
    sys_days{year{2026} / December / 15} + hours(15) + minutes(20);

TEST(WhenTest, DurationsCountBackAndDatesAreUTC) {
  // Several rows reach the same 08:00 UTC by different routes: 09:30 at +01:30 subtracts the
  // offset, while 23:00 the day before at -09:00 adds nine hours and crosses midnight. A fraction
  // is scaled to milliseconds, so .5 means 500, and digits past the third are dropped. Second 60
  // is simply added, which carries 23:59:60 into the next year.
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
    // ASSERT leaves the test on failure, so `*got` below is not read from a result that holds an
    // error.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(WhenTest, RejectsWhatIsNeitherAPastDurationNorADate) {
  const std::string want =
      "want a duration back from now (24h, 7d), a date (2026-12-01) or an RFC 3339 time "
      "(2026-12-01T08:00:00Z)";
  // Most rows are neither a date nor a duration and share one message. "2026-12-01 " fails because
  // the space is taken as the separator before a time that never comes. The last two rows do parse
  // as durations and fail later, on not being greater than 0, hence their own message.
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
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
    EXPECT_EQ(got.error().Code(), ErrorCode::kInvalidArgument) << c.in;
  }
}

// The stored form: written to the millisecond, read back to the same time point; what is not
// that form is an error that names the text, never a time.
TEST(TimestampTest, FormatsAndParsesTheOneStoredForm) {
  // The 999 microseconds must vanish: rounding to nearest would give .043, not .042.
  const system_clock::time_point t = kNow + seconds(7) + milliseconds(42) + microseconds(999);
  EXPECT_EQ(FormatTimestamp(t), "2026-12-15T15:20:07.042Z");
  EXPECT_EQ(FormatTimestamp(sys_days{year{1970} / January / 1}), "1970-01-01T00:00:00.000Z");
  // One millisecond before 1970 shows that the day is floored: it falls on December 31 with
  // 23:59:59.999 left over, where truncating toward zero would leave a negative time of day.
  const struct {
    system_clock::time_point t;
    const char* want;
  } edges[] = {
      {system_clock::time_point(milliseconds(-1)), "1969-12-31T23:59:59.999Z"},
      {sys_days{year{2024} / February / 29} + hours(23) + minutes(59), "2024-02-29T23:59:00.000Z"},
      {sys_days{year{2262} / April / 11} + hours(23) + minutes(47), "2262-04-11T23:47:00.000Z"},
      {sys_days{year{1678} / January / 1}, "1678-01-01T00:00:00.000Z"},
  };
  for (const auto& e : edges) EXPECT_EQ(FormatTimestamp(e.t), e.want);
  // Compared with the floored time, not with `t`, since the microseconds are lost in the text.
  EXPECT_EQ(ParseTimestamp(FormatTimestamp(t)).value(), floor<milliseconds>(t));
  EXPECT_EQ(ParseTimestamp("2026-12-15T15:20:07Z").value(), kNow + seconds(7));
  EXPECT_EQ(ParseTimestamp("2026-12-15T15:20:07.1234Z").value(),
            kNow + seconds(7) + milliseconds(123));
  EXPECT_EQ(ParseDate("2024-02-29"), sys_days{year{2024} / February / 29});
  // The first has the right length but names no real day. The timestamp is a valid time, yet is
  // refused because a date must be exactly 10 characters.
  for (const char* not_a_day : {"2023-02-29", "2024-2-29", "2024-02-29T00:00:00Z", "", "24h"}) {
    EXPECT_EQ(ParseDate(not_a_day), std::nullopt) << not_a_day;
  }

  // The forms with an offset or a space are ones ParseWhen accepts; here the missing "Z" or "T"
  // rules them out before parsing. February 30 has the right shape and fails only in the calendar
  // check. The last two rows pin the quoting: a newline appears as \n, and 101 bytes are cut to 40
  // plus an ellipsis.
  const struct {
    std::string in;
    std::string message;
  } bad[] = {
      {"", "not a timestamp \"\" (want YYYY-MM-DDTHH:MM:SS.mmmZ)"},
      {"2026-12-15", "not a timestamp \"2026-12-15\" (want YYYY-MM-DDTHH:MM:SS.mmmZ)"},
      {"2026-12-15T15:20:07+01:00",
       "not a timestamp \"2026-12-15T15:20:07+01:00\" (want YYYY-MM-DDTHH:MM:SS.mmmZ)"},
      {"2026-12-15 15:20:07.000Z",
       "not a timestamp \"2026-12-15 15:20:07.000Z\" (want YYYY-MM-DDTHH:MM:SS.mmmZ)"},
      {"2026-02-30T00:00:00.000Z",
       "not a timestamp \"2026-02-30T00:00:00.000Z\" (want YYYY-MM-DDTHH:MM:SS.mmmZ)"},
      {"2026-12-15T15:20:07.Z",
       "not a timestamp \"2026-12-15T15:20:07.Z\" (want YYYY-MM-DDTHH:MM:SS.mmmZ)"},
      {"2026-12-15T15:20:07.000Z\n",
       "not a timestamp \"2026-12-15T15:20:07.000Z\\n\" (want "
       "YYYY-MM-DDTHH:MM:SS.mmmZ)"},
      {std::string(100, '9') + "Z",
       "not a timestamp \"" + std::string(40, '9') + "\u2026\" (want YYYY-MM-DDTHH:MM:SS.mmmZ)"},
  };
  for (const auto& c : bad) {
    const auto got = ParseTimestamp(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_EQ(got.error().Code(), ErrorCode::kInvalidArgument);
  }
}

}  // namespace
}  // namespace vantrel
