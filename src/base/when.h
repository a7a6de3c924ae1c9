// Points in time as the command line writes them: a duration back from now ("24h", "7d") or a
// date or date and time ("2026-12-01", "2026-12-01T08:00:00Z", "2026-12-01T09:00:00+01:00").
#ifndef VANTREL_BASE_WHEN_H_
#define VANTREL_BASE_WHEN_H_

#include <chrono>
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

}  // namespace vantrel

#endif  // VANTREL_BASE_WHEN_H_
