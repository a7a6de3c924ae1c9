// Points in time as text. The command line writes them as a duration back from now ("24h",
// "7d") or a date or date and time ("2026-12-01", "2026-12-01T08:00:00Z",
// "2026-12-01T09:00:00+01:00"); the database, the dashboard and the fleet keep and exchange one
// fixed form, the timestamp ("2026-12-01T08:00:00.000Z").
#ifndef VANTREL_BASE_WHEN_H_
#define VANTREL_BASE_WHEN_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel {

// Parses `text` as one of:
//   a duration (base/duration.h) greater than 0, counted back from `now`;
//   a date YYYY-MM-DD, meaning its midnight UTC;
//   an RFC 3339 date and time, YYYY-MM-DDTHH:MM:SS with an optional fraction and a zone of Z or
//   +HH:MM / -HH:MM ("T" may also be "t" or a space, "Z" also "z"); fractions below a
//   millisecond are dropped.
// Fails with ErrorCode::kInvalidArgument: "a duration back from now must be greater than 0",
// or "want a duration back from now (24h, 7d), a date (2026-12-01) or an RFC 3339 time
// (2026-12-01T08:00:00Z)".
Result<std::chrono::system_clock::time_point> ParseWhen(std::string_view text,
                                                        std::chrono::system_clock::time_point now);

// The timestamp of `t`: UTC to the millisecond (what is finer is dropped), fixed width, so that
// the text order of timestamps is their time order: "2026-12-01T08:00:00.000Z".
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

// Parses exactly a calendar date "YYYY-MM-DD" (a real day of the proleptic Gregorian calendar);
// nullopt for anything else.
std::optional<std::chrono::sys_days> ParseDate(std::string_view text);

// Parses a timestamp: "YYYY-MM-DDTHH:MM:SS" with an optional fraction and "Z" (what
// FormatTimestamp writes, and the same without or with a longer fraction). Fails with
// ErrorCode::kInvalidArgument: "not a timestamp \"TEXT\" (want YYYY-MM-DDTHH:MM:SS.mmmZ)".
Result<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text);

}  // namespace vantrel

#endif  // VANTREL_BASE_WHEN_H_
