// `report --by hour|day` (and export's and open's): the traffic of each application, and with
// a destination filter of each destination, one line per UTC hour or day.
#ifndef VANTREL_CLI_REPORT_BUCKETS_H_
#define VANTREL_CLI_REPORT_BUCKETS_H_

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"
#include "cli/report.h"
#include "store/query.h"

namespace vantrel::cli {

// The days `--by day` covers without --since, today counted.
inline constexpr int kDefaultBucketDays = 90;

// Whether --by names a bucket of time ("hour" or "day") rather than a grouping.
bool IsTimeBucketBy(std::string_view by);

// The grouping --by names (ReportGroupBy) for the commands that also take hour and day. Errors
// (kInvalidArgument): `invalid argument "x" for "--by" flag: want app, unit, container, hour or
// day`.
Result<report::GroupBy> LocalReportGroupBy(const ReportFlags& flags);

// Writes the report of `flags` by hour or day (flags.by) over the applications and destinations
// `filter` keeps, to the output of flags.format, flags.out and flags.open as WriteReport does.
// --since WHEN starts it at the hour (or day) of WHEN, read against `now`; without it, an hour
// report covers every hour row kept (watch --keep-hours) and a day report the last
// kDefaultBucketDays days. Errors (kInvalidArgument): `--by hour takes neither --new nor
// --group-domains (--since picks its window)`, ReportWindow's; the database error and
// WriteReportOutput's.
Status WriteTimeBucketReport(const Globals& globals, const ReportFlags& flags,
                             const store::Filter& filter,
                             std::chrono::system_clock::time_point now);

}  // namespace vantrel::cli

#endif  // VANTREL_CLI_REPORT_BUCKETS_H_
