// How the terminal table is laid out for the person reading it: its overview line, its times,
// its width. Apart from table.h so that a document's options (document.h) can carry them.
#ifndef VANTREL_REPORT_TABLE_OPTIONS_H_
#define VANTREL_REPORT_TABLE_OPTIONS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vantrel::report {

// What the line above the first application says about the applications shown: how many, their
// destinations (stored rows: application, address, port, protocol, before any grouping), how
// many of those were first seen in the last 24 hours, and their bytes; and whether they come
// from more than one platform (only then do the headings name each one's platform).
struct TableOverview {
  std::int64_t apps = 0;
  std::int64_t destinations = 0;
  std::int64_t new_destinations = 0;
  std::int64_t bytes_out = 0;
  std::int64_t bytes_in = 0;
  bool mixed_platforms = false;
};

// How a table is laid out for the person reading it.
struct TableOptions {
  // Times relative to `now` in local time ("just now", "42s ago", "3m ago", "5h ago",
  // "yesterday 14:02", then the date "2026-12-28"; a time more than a minute ahead of `now`,
  // which a skewed clock gives, as its local date and minute "2027-01-04 09:15"); otherwise
  // exact UTC to the second ("2026-12-28T14:02:07Z": the milliseconds of the store are left
  // out, the order of the texts is still the order of the times).
  bool relative_times = false;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  // The width, in characters, that every destination line should fit; 0: no limit. When the
  // columns are wider, the least useful go or narrow first (FitColumns, table.h).
  std::size_t width = 0;
  // The line above the first application, and whether headings carry the platform tag; none:
  // no line, and every heading names its platform.
  std::optional<TableOverview> overview;
};

}  // namespace vantrel::report

#endif  // VANTREL_REPORT_TABLE_OPTIONS_H_
