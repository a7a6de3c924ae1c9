/*
 * Pins down the accepted duration texts, the exact error messages and the printed form, using
 * tables of inputs and expected results. Parsing and formatting are first tested apart, so a
 * failure points to one direction. A last test then joins them on texts already in printed form.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationTest, ParseTable) {
  const struct {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", Duration::zero()},
      {"0s", Duration::zero()},
      {"30s", seconds(30)},
      {"1h30m", hours(1) + minutes(30)},
      {"1.5s", milliseconds(1500)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"500ms", milliseconds(500)},
      {"5m0s", minutes(5)},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"3\xC2\xB5s", microseconds(3)},
      {"100ns", nanoseconds(100)},
      {"+2s", seconds(2)},
      {"-1.5h", -minutes(90)},
      {"2562047h", hours(2562047)},
      {"7d", hours(7 * 24)},
      {"1d12h", hours(36)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // The message is evaluated only if the assertion fails, which matters because error() may be
    // called only on a failed result.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(DurationTest, ParseErrors) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"(invalid duration "")"},
      {"5x", R"(unknown unit "x" in duration "5x")"},
      {"1.2.3s", R"(missing unit in duration "1.2.3s")"},
      {"10", R"(missing unit in duration "10")"},
      {"s", R"(invalid duration "s")"},
      {".s", R"(invalid duration ".s")"},
      {"-", R"(invalid duration "-")"},
      {"1s ", R"(unknown unit "s " in duration "1s ")"},
      {"3000000h", R"(invalid duration "3000000h")"},
      {"200000d", R"(invalid duration "200000d")"},
      {"7days", R"(unknown unit "days" in duration "7days")"},
      {"99999999999999999999s", R"(invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // ASSERT rather than EXPECT, because error() below needs a failed result.
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(got.error().Code(), ErrorCode::kInvalidArgument);
  }
}

TEST(DurationTest, FormatTable) {
  const struct {
    Duration in;
    const char* want;
  } cases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(500), "500ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(30), "30s"},
      {minutes(5), "5m0s"},
      {hours(1) + minutes(30), "1h30m0s"},
      {hours(1) + seconds(1) + milliseconds(1), "1h0m1.001s"},
      {-seconds(90), "-1m30s"},
      {Duration::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

TEST(DurationTest, RoundTrip) {
  // Only texts in printed form can round-trip: "1h30m" would come back as "1h30m0s".
  for (const char* text : {"30s", "5m0s", "1h30m0s", "1.5s", "500ms", "1.001s", "7ns"}) {
    EXPECT_EQ(FormatDuration(ParseDuration(text).value()), text);
  }
}

}  // namespace
}  // namespace vantrel
