#include "base/when.h"

#include <fmt/format.h>

#include <optional>

#include "base/duration.h"
#include "base/strings.h"

namespace vantrel {
namespace {

using std::chrono::system_clock;

// Reads exactly `n` digits; the cursor moves only on success.
std::optional<int> Digits(std::string_view& s, std::size_t n) {
  if (s.size() < n) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return value;
}

// Consumes the next character when it is one of `any_of`.
bool Take(std::string_view& s, std::string_view any_of) {
  if (s.empty() || any_of.find(s.front()) == std::string_view::npos) return false;
  s.remove_prefix(1);
  return true;
}

// A date, or a date and time with its zone; nothing when `text` is neither.
std::optional<system_clock::time_point> ParseDateTime(std::string_view s) {
  using namespace std::chrono;
  const auto y = Digits(s, 4);
  if (!y || !Take(s, "-")) return std::nullopt;
  const auto mo = Digits(s, 2);
  if (!mo || !Take(s, "-")) return std::nullopt;
  const auto d = Digits(s, 2);
  if (!d) return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                            day{static_cast<unsigned>(*d)}};
  // Digits checks only the count, so 2026-13-01 and 2026-02-29 get this far and are refused here.
  if (!date.ok()) return std::nullopt;
  system_clock::time_point t = sys_days(date);
  // A bare date ends here as midnight UTC; anything after it must be a full time with a zone.
  if (s.empty()) return t;

  if (!Take(s, "Tt ")) return std::nullopt;
  const auto h = Digits(s, 2);
  if (!h || *h > 23 || !Take(s, ":")) return std::nullopt;
  const auto mi = Digits(s, 2);
  if (!mi || *mi > 59 || !Take(s, ":")) return std::nullopt;
  const auto sec = Digits(s, 2);
  if (!sec || *sec > 60) return std::nullopt;  // 60: a leap second
  // Second 60 simply carries over: 23:59:60 on 31 December becomes midnight on 1 January.
  t += hours(*h) + minutes(*mi) + seconds(*sec);
  if (Take(s, ".")) {
    int ms = 0, places = 0;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      // Digits after the third are counted and consumed but not added, so a long fraction cannot
      // overflow `ms`.
      if (places < 3) ms = ms * 10 + (s.front() - '0');
      ++places;
      s.remove_prefix(1);
    }
    if (places == 0) return std::nullopt;
    // Scales short fractions up to milliseconds: ".5" gives 5 with one place, then 50, then 500.
    // With three or more places the loop does not run.
    for (int p = places; p < 3; ++p) ms *= 10;
    t += milliseconds(ms);
  }
  if (Take(s, "Zz")) return s.empty() ? std::optional(t) : std::nullopt;
  if (s.empty()) return std::nullopt;
  // Any character but '-' counts as plus for now; the Take below refuses all except the two signs.
  // The offset is then subtracted: 09:30+01:30 gives 08:00 UTC.
  const int sign = s.front() == '-' ? -1 : 1;
  if (!Take(s, "+-")) return std::nullopt;
  const auto oh = Digits(s, 2);
  if (!oh || *oh > 23 || !Take(s, ":")) return std::nullopt;
  const auto om = Digits(s, 2);
  if (!om || *om > 59 || !s.empty()) return std::nullopt;
  // The local time is ahead of UTC by a positive offset.
  return t - sign * (hours(*oh) + minutes(*om));
}

}  // namespace

std::string FormatTimestamp(system_clock::time_point t) {
  using namespace std::chrono;
  // Calendar arithmetic and digits written in place, not gmtime and a format: reports format
  // a few timestamps per row, for every row.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date(day);
  const hh_mm_ss time(ms - day);
  // A system_clock time point holds years 1677 to 2262 only: four digits always.
  const int y = static_cast<int>(date.year());
  std::string out = "0000-00-00T00:00:00.000Z";
  const auto put = [&out](std::size_t at, std::size_t width, long long value) {
    for (std::size_t i = width; i > 0; --i, value /= 10) {
      out[at + i - 1] = static_cast<char>('0' + value % 10);
    }
  };
  put(0, 4, y);
  put(5, 2, static_cast<unsigned>(date.month()));
  put(8, 2, static_cast<unsigned>(date.day()));
  put(11, 2, time.hours().count());
  put(14, 2, time.minutes().count());
  put(17, 2, time.seconds().count());
  put(20, 3, time.subseconds().count());
  return out;
}

std::optional<std::chrono::sys_days> ParseDate(std::string_view text) {
  if (text.size() != 10) return std::nullopt;
  const auto t = ParseDateTime(text);
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::days>(*t);
}

Result<system_clock::time_point> ParseTimestamp(std::string_view text) {
  // Only the UTC form with its "T" and "Z": a bare date or a zone offset is no timestamp.
  const bool shaped = text.size() >= 20 && text[10] == 'T' && text.back() == 'Z';
  if (const auto t = shaped ? ParseDateTime(text) : std::nullopt) return *t;
  // A timestamp is 24 characters; more of a bad one says nothing more.
  return Fail(
      Error(fmt::format("not a timestamp {} (want YYYY-MM-DDTHH:MM:SS.mmmZ)", QuoteCut(text, 40)),
            ErrorCode::kInvalidArgument));
}

Result<system_clock::time_point> ParseWhen(std::string_view text, system_clock::time_point now) {
  if (const auto t = ParseDateTime(text)) return *t;
  const auto back = ParseDuration(text);
  if (!back) {
    return Fail(
        Error("want a duration back from now (24h, 7d), a date (2026-12-01) or an RFC 3339 time "
              "(2026-12-01T08:00:00Z)",
              ErrorCode::kInvalidArgument));
  }
  // Zero and negative durations parse, but would mean now or the future, so they get a message of
  // their own.
  if (*back <= Duration::zero()) {
    return Fail(
        Error("a duration back from now must be greater than 0", ErrorCode::kInvalidArgument));
  }
  return now - std::chrono::duration_cast<system_clock::duration>(*back);
}

}  // namespace vantrel
