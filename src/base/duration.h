// Durations as the command line writes them: decimal numbers with unit suffixes
// (ns, us or µs, ms, s, m, h, d for 24 hours), combinable and fractional: "30s", "1h30m", "1.5s",
// "500ms", "7d".
#ifndef VANTREL_BASE_DURATION_H_
#define VANTREL_BASE_DURATION_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel {

using Duration = std::chrono::nanoseconds;

// Parses a duration. "0" alone needs no unit; a leading + or - is allowed. Fails with
// kInvalidArgument on an empty text, a missing or unknown unit, or a value past ±292 years.
Result<Duration> ParseDuration(std::string_view text);

// Prints a duration compactly: "0s", "1.5s", "5m0s", "1h30m0s", "500ms", "1.5µs", "100ns".
std::string FormatDuration(Duration d);

}  // namespace vantrel

#endif  // VANTREL_BASE_DURATION_H_
