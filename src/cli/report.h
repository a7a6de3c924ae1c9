// The commands that present the stored inventory: report, export and open share writeReport
// and its flags.
#ifndef VANTREL_CLI_REPORT_H_
#define VANTREL_CLI_REPORT_H_

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "report/app_groups.h"
#include "store/inventory.h"

namespace vantrel::cli {

// The flag values of one report-like command.
struct ReportFlags {
  std::string format;
  std::string out;
  bool group_domains = false;
  bool open = false;
  std::optional<std::string> since;  // --since WHEN, when given
  std::optional<std::string> fresh;  // --new WHEN, when given
  std::string by = "app";            // --by app|unit|container (and hour|day)
  bool utc = false;                  // --utc: the table's times exact, even on a terminal
};

// Registers --format/-f (default `default_format`), --out/-o, --group-domains, --open, --since,
// --new, --by and --utc on `cmd`, bound to `flags`, which must outlive the command. With
// `time_buckets`, --by also takes hour and day (see cli/report_buckets.h).
void AddReportFlags(CLI::App& cmd, ReportFlags& flags, std::string_view default_format,
                    bool time_buckets = true);

// The window of --since or --new (at most one of them is set), their WHEN read by ParseWhen
// against `now`; the whole inventory when neither is set. Errors (one line, naming the flag;
// ErrorCode::kInvalidArgument): `invalid argument "x" for "--since" flag: <ParseWhen's reason>`.
Result<store::Window> ReportWindow(const ReportFlags& flags,
                                   std::chrono::system_clock::time_point now);

// The grouping --by names (report::ParseGroupBy, whose error it gives).
Result<report::GroupBy> ReportGroupBy(const ReportFlags& flags);

// The local time as the pages show when they were made: 2024-05-01 11:30:00 CEST, with a
// numeric offset where the zone has no abbreviation.
std::string GeneratedAt();

// The formats of the report's documents.
enum class ReportFormat { kTable, kJSON, kCSV, kMarkdown, kHTML };

// Writes one document to the stream given, in the format given.
using DocumentWriter = std::function<Status(std::ostream&, ReportFormat)>;

// Has `write` write its document in `format` (table, json, csv, md or markdown, html or htm) to
// `out_path`, or to standard output when it is empty, as WriteReport says: with `open`, an empty
// or "table" format becomes html and the page goes to the temporary page and is opened in the
// browser. Errors as WriteReport's, and `write`'s own.
Status WriteReportOutput(const Globals& globals, std::string format, std::string out_path,
                         bool open, const DocumentWriter& write);

// Reads the inventory and writes it in `format` (table, json, csv, md or markdown, html or
// htm) to `out_path` (opened by OpenOutputFile, a new file 0666 less the umask), or to standard
// output when it is empty. With `open`, an empty or "table" format becomes html, and html
// without a path goes to the temporary page (vantrel-report.html in $XDG_RUNTIME_DIR when that
// is this user's, else vantrel-report-UID.html in $TMPDIR or /tmp), which is opened in the
// browser after "wrote <path>" is printed. Fails with the database error, the file system's
// error, the writer's error, `unknown format "x" (want table|json|csv|md|html)`, or, when no
// browser could be started (the opener missing, or exiting non-zero), `could not open browser:
// <OpenBrowser's reason> (open <path> manually)`.
// The whole inventory is read one application at a time (store::AppCursor, on a thread of its
// own a few applications ahead of the writer) and written as it is read, so memory holds a few
// applications whatever the inventory's size; a failure after the first bytes leaves the part
// written so far. With a `window`, only its destinations are written (store::ReadApps); a file
// without day rows answers --since from its usage rows, with a note on standard error that says
// so. With `by` a unit or container, the applications stand under each unit or container that
// ran them (report::GroupApps), in every format; the groups are made of the whole list.
// The table starts with the overview of what it shows; on a terminal (standard output, no
// file) its times are relative unless `utc` and its lines fit the terminal (TableLayout).
Status WriteReport(const Globals& globals, std::string format, std::string out_path,
                   bool group_domains, bool open, const store::Window& window = {},
                   report::GroupBy by = report::GroupBy::kApp, bool utc = false);

// The same for an inventory read elsewhere (the fleet's), already cut to `window`.
Status WriteRows(const Globals& globals, const std::vector<store::AppRow>& rows, std::string format,
                 std::string out_path, bool group_domains, bool open,
                 const store::Window& window = {}, report::GroupBy by = report::GroupBy::kApp,
                 bool utc = false);

}  // namespace vantrel::cli

#endif  // VANTREL_CLI_REPORT_H_
