// The inventory as plain text for a terminal: one block per application with a heading, its
// process names and an aligned table of its destinations; and the alignment of those tables,
// which the run tables share.
#ifndef VANTREL_REPORT_TABLE_H_
#define VANTREL_REPORT_TABLE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/app_groups.h"
#include "report/document.h"
#include "report/export.h"
#include "report/table_options.h"
#include "store/dashboard.h"
#include "store/inventory.h"

namespace vantrel::report {

// The cells of one line of a terminal table; rows may have fewer cells than others (the
// missing ones are empty).
using TableRow = std::vector<std::string>;

// The overview of rows read from the store, new counted against `now`.
TableOverview OverviewOf(const std::vector<store::AppRow>& apps,
                         std::chrono::system_clock::time_point now);
// The same of an export list (its destinations as listed: grouped ones once per group).
TableOverview OverviewOf(const std::vector<ExportApp>& apps,
                         std::chrono::system_clock::time_point now);
// The same of the store's application summaries, new as they counted it (read them with a
// Window::Kind::kNew window starting 24 hours back).
TableOverview OverviewOf(const std::vector<store::AppSummary>& apps);

// The line of the overview, without its newline: "3 applications, 12 destinations (2 new in
// 24 h), 1.2M out / 34K in".
std::string OverviewLine(const TableOverview& overview);

// Bytes in short human units of 1024: "0" to "1023", then one decimal below ten ("1.2K",
// "9.9M") and whole numbers above ("34K", "512G"), at most four characters for any count
// below 1000 PiB. Values are rounded to the nearest shown value.
std::string HumanBytes(std::int64_t bytes);

// The BYTES cell: out and in as HumanBytes joined with "/" ("1.2M/34K"); "—" when both are 0.
std::string BytesCell(std::int64_t out, std::int64_t in);

// A stored timestamp as the table shows it (see TableOptions); text that is no timestamp is
// shown as it is, escaped.
std::string TimeCell(std::string_view stored, const TableOptions& options);

// Who runs an address, short: "AS64500 Example Net, DE", any part left out when unknown;
// empty when all are.
std::string OwnerText(std::int64_t asn, std::string_view as_org, std::string_view country_code);

// Outside text as a terminal shows it in a table: escaped (EscapeForTerminal) and, when longer
// than 60 code points, cut to 59 and an ellipsis (…).
std::string TerminalCell(std::string_view s);

// The rows as aligned lines, each `indent` first and a newline last: every column but the
// last is padded to its widest cell plus two spaces, counted in code points, and a line ends
// with its last non-empty cell. Cells are written as given (escape outside text first).
std::vector<std::string> AlignRows(const std::vector<TableRow>& rows, std::string_view indent = {});

// Writes `apps` in the order given, laid out as `options` say. Every application's table is
// aligned on its own: each column but the last is as wide as its widest cell (header included)
// plus two, counted in code points; a cell longer than 60 code points is cut to 59 and an ellipsis (TerminalCell).
// Text from the database is shown with control, bidirectional and other invisible characters
// escaped, so no stored name can drive the terminal or turn the line around. Under the heading
// come the process names, the executables the processes ran, the systemd units and the
// container they ran in; the heading's name, bundle id and platform and each of those names
// are cut as cells are; the heading ends with where the executable comes from (PackageHint)
// when that is known, and an application of a fleet's host names the host there too. Write errors
// are not reported and do not stop the listing; a stream that failed is left failed.
// The columns are DOMAIN, IP, PORT, PROTO, L7, CONFIDENCE, COUNT, BYTES, OWNER (only when
// some destination of the application has an owner) and LAST SEEN; with a width, an
// application's table keeps to it as FitColumns says.
void WriteTable(std::ostream& out, const std::vector<store::AppRow>& apps,
                const TableOptions& options);
// The same with the overview of `apps`, exact UTC times and no width limit.
void WriteTable(std::ostream& out, const std::vector<store::AppRow>& apps);

// The same for the export list (ToExport), so that grouped destinations show as groups: a
// grouped name has no single IP, shown as "—". A report of a window starts with a line that
// says which (WindowText); one of new destinations shows their first sighting in place of the
// last.
void WriteTable(std::ostream& out, const std::vector<ExportApp>& apps,
                const store::Window& window = {});
void WriteTable(std::ostream& out, const std::vector<ExportApp>& apps, const store::Window& window,
                const TableOptions& options);

// The groups of `report --by unit|container`: the window's line as WriteTable writes it, then
// per group a line naming it and its count ("unit nginx.service: 2 applications", "no unit:
// 1 application") and its applications' blocks.
void WriteGroupedTable(std::ostream& out, GroupBy by, const std::vector<AppGroup>& groups,
                       const store::Window& window = {}, const TableOptions& options = {});
// The same one application at a time; no Add or Finish reports an error.
std::unique_ptr<Document> NewTableDocument(std::ostream& out, const store::Window& window,
                                           const TableOptions& options = {});

// The columns of one application's table, by their cells' natural widths, kept within `width`
// (0: all kept whole): first OWNER and DOMAIN narrow to 24 and 40 characters, then L7, PROTO
// and COUNT go, then OWNER and DOMAIN narrow to 16 and 30, then CONFIDENCE goes, then OWNER,
// then DOMAIN narrows to 16 and IP to 15; each step only as far as needed, and none once the
// lines fit. A column of width 0 is left out. Line width: `indent` + the columns + two spaces
// between each two.
std::vector<std::size_t> FitColumns(std::vector<std::size_t> natural, std::size_t indent,
                                    std::size_t width);

}  // namespace vantrel::report

#endif  // VANTREL_REPORT_TABLE_H_
