/*
 * Turns --by hour or --by day into a bucket query on the store and renders the answer in the
 * requested format. WriteTimeBucketReport works in a fixed order: it refuses flags that don't
 * apply, finds the first bucket, reads all rows into one document, and only then lets
 * WriteReportOutput call back to render it. A refused flag or a failed read therefore leaves the
 * output untouched.
 */
#include "cli/report_buckets.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "base/strings.h"
#include "base/when.h"
#include "cli/root.h"
#include "report/time_buckets.h"
#include "store/store.h"
#include "store/time_buckets.h"

namespace vantrel::cli {

bool IsTimeBucketBy(std::string_view by) { return by == "hour" || by == "day"; }

Result<report::GroupBy> LocalReportGroupBy(const ReportFlags& flags) {
  Result<report::GroupBy> by = ReportGroupBy(flags);
  // Only an invalid argument is reworded, so that the choices listed include hour and day; any
  // other error passes through.
  if (!by && by.error().Code() == ErrorCode::kInvalidArgument) {
    return Fail(MakeError(ErrorCode::kInvalidArgument,
                          "invalid argument {} for \"--by\" flag: want app, unit, container, "
                          "hour or day",
                          Quote(flags.by)));
  }
  return by;
}

Status WriteTimeBucketReport(const Globals& globals, const ReportFlags& flags,
                             const store::Filter& filter,
                             std::chrono::system_clock::time_point now) {
  if (flags.fresh || flags.group_domains) {
    return Fail(MakeError(ErrorCode::kInvalidArgument,
                          "--by {} takes neither --new nor --group-domains (--since picks its "
                          "window)",
                          flags.by));
  }
  // Any value other than "hour" is treated as day, so callers check IsTimeBucketBy first.
  const bool hourly = flags.by == "hour";
  const std::size_t bucket_chars = hourly ? 13 : 10;  // 'YYYY-MM-DDTHH', 'YYYY-MM-DD'
  const store::Window window = TRY(ReportWindow(flags, now));
  std::string from;
  // Cutting the timestamp rounds --since down to the start of its bucket: 2024-05-01T11:30:00Z
  // becomes 2024-05-01T11 by hour and 2024-05-01 by day.
  if (window.kind == store::Window::Kind::kSeen) {
    from = window.start.substr(0, bucket_chars);
  } else if (!hourly) {
    // Today counts as one of the 90 days, so the start lies 89 days back: on 2024-03-31 it is
    // 2024-01-02. By hour, `from` stays empty instead.
    from = FormatTimestamp(now - std::chrono::days(kDefaultBucketDays - 1)).substr(0, 10);
  }
  report::BucketReport doc{
      .size = hourly ? store::BucketSize::kHour : store::BucketSize::kDay,
      .from = from,
      .per_destination = filter.destination.has_value(),
      .apps = {},
  };
  {
    // The scope closes the store before any output is written. `doc` holds its own copy of `from`,
    // so moving the string into the query is harmless.
    const std::unique_ptr<store::Store> store = TRY(OpenStoreForReading(globals.db));
    doc.apps = TRY(store::ReadTimeBuckets(
        *store, {.size = doc.size, .from = std::move(from), .filter = filter}));
  }
  return WriteReportOutput(globals, flags.format, flags.out, flags.open,
                           [&doc](std::ostream& out, ReportFormat format) -> Status {
                             switch (format) {
                               case ReportFormat::kTable:
                                 return report::WriteBucketTable(out, doc);
                               case ReportFormat::kJSON:
                                 return report::WriteBucketJSON(out, doc);
                               case ReportFormat::kCSV:
                                 return report::WriteBucketCSV(out, doc);
                               case ReportFormat::kMarkdown:
                                 return report::WriteBucketMarkdown(out, doc);
                               case ReportFormat::kHTML:
                                 break;
                             }
                             // HTML leaves the switch to end here, which gives the callback a
                             // return on every path.
                             return report::WriteBucketHTML(out, doc, GeneratedAt());
                           });
}

}  // namespace vantrel::cli
