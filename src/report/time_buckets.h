// `report --by hour|day`: per application (and, with a destination filter, per destination)
// one line per UTC hour or day with traffic, its connections and bytes each way, in every
// format of the report: the terminal table, JSON, CSV, Markdown and a self-contained page.
#ifndef VANTREL_REPORT_TIME_BUCKETS_H_
#define VANTREL_REPORT_TIME_BUCKETS_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/time_buckets.h"

namespace vantrel::report {

// What a report of traffic over time shows.
struct BucketReport {
  store::BucketSize size = store::BucketSize::kHour;
  std::string from;  // the first bucket read (store::BucketQuery::from); empty: every one kept
  bool per_destination = false;  // the applications come with their destinations' lines
  std::vector<store::AppBuckets> apps;
};

// A bucket's start for people, UTC: "2024-05-01 08:00" for an hour, "2024-05-01" for a day.
std::string BucketText(std::string_view start);
// A bucket's start as an RFC 3339 UTC time: "2024-05-01T08:00:00Z", "2024-05-01T00:00:00Z".
std::string BucketTime(std::string_view start);
// A destination for people: "imap.example 192.0.2.1:993/tcp", an IPv6 address in brackets,
// without the name when it has none. Raw: writers escape it.
std::string DestinationText(const store::DestinationBuckets& dest);

// The terminal table: a line saying what the report covers, then per application its name and
// an aligned table of its buckets (bytes as the inventory's table shows them, HumanBytes) (under it, with per_destination, each destination's name and
// its own table, indented). Outside text is escaped and cut as the inventory's table does
// (TerminalCell). A report without traffic says so in one line.
Status WriteBucketTable(std::ostream& out, const BucketReport& report);

// JSON, indented: {"by": "hour"|"day", "since": the first bucket's time or null, "apps": [{"app",
// "app_id", "buckets": [{"start", "connections", "bytes_out", "bytes_in"}], and with
// per_destination "destinations": [{"domain", "ip", "port", "protocol", "buckets"}]}]}.
Status WriteBucketJSON(std::ostream& out, const BucketReport& report);

// CSV: a header row, then per application its rows (scope "app"), each followed with
// per_destination by its destinations' rows (scope "destination"): app, scope, domain, ip,
// port, protocol, start (RFC 3339), connections, bytes_out, bytes_in. Cells as the inventory's
// CSV writes them (CSVRecord).
Status WriteBucketCSV(std::ostream& out, const BucketReport& report);

// Markdown: a title and what the report covers, a section per application with a table of its
// buckets (bytes as HumanBytes), and with per_destination a subsection per destination. Names escaped as the
// inventory's Markdown escapes them.
Status WriteBucketMarkdown(std::ostream& out, const BucketReport& report);

// A self-contained page (no script, no outside resource; light and dark themes) with the same
// sections as the Markdown, and `generated_at` (display text) in its header. Text is made
// visible and HTML-escaped.
Status WriteBucketHTML(std::ostream& out, const BucketReport& report,
                       std::string_view generated_at);

}  // namespace vantrel::report

#endif  // VANTREL_REPORT_TIME_BUCKETS_H_
