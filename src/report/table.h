// The inventory as plain text for a terminal: one block per application with a heading, its
// process names and an aligned table of its destinations; and the alignment of those tables,
// which the run tables share.
#ifndef VANTREL_REPORT_TABLE_H_
#define VANTREL_REPORT_TABLE_H_

#include <array>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "report/app_groups.h"
#include "report/document.h"
#include "report/export.h"
#include "store/inventory.h"

namespace vantrel::report {

// The cells of one line of a terminal table.
using TableRow = std::array<std::string, 8>;

// Outside text as a terminal shows it in a table: escaped (EscapeForTerminal) and, when longer
// than 60 code points, cut to 59 and an ellipsis (…).
std::string TerminalCell(std::string_view s);

// The rows as aligned lines, each `indent` first and a newline last: every column but the
// last is padded to its widest cell plus two spaces, counted in code points, and a line ends
// with its last non-empty cell. Cells are written as given (escape outside text first).
std::vector<std::string> AlignRows(const std::vector<TableRow>& rows, std::string_view indent = {});

// Writes `apps` in the order given. Every application's table is aligned on its own: each
// column but the last is as wide as its widest cell (header included) plus two, counted in
// code points; a cell longer than 60 code points is cut to 59 and an ellipsis (TerminalCell).
// Text from the database is shown with control, bidirectional and other invisible characters
// escaped, so no stored name can drive the terminal or turn the line around. Under the heading
// come the process names, the executables the processes ran, the systemd units and the
// container they ran in; the heading's name, bundle id and platform and each of those names
// are cut as cells are; the heading ends with where the executable comes from (PackageHint)
// when that is known, and an application of a fleet's host names the host there too. Write errors
// are not reported and do not stop the listing; a stream that failed is left failed.
void WriteTable(std::ostream& out, const std::vector<store::AppRow>& apps);

// The same for the export list (ToExport), so that grouped destinations show as groups: a
// grouped name has no single IP, shown as "—". A report of a window starts with a line that
// says which (WindowText); one of new destinations shows their first sighting in place of the
// last.
void WriteTable(std::ostream& out, const std::vector<ExportApp>& apps,
                const store::Window& window = {});

// The groups of `report --by unit|container`: the window's line as WriteTable writes it, then
// per group a line naming it and its count ("unit nginx.service: 2 applications", "no unit:
// 1 application") and its applications' blocks.
void WriteGroupedTable(std::ostream& out, GroupBy by, const std::vector<AppGroup>& groups,
                       const store::Window& window = {});
// The same one application at a time; no Add or Finish reports an error.
std::unique_ptr<Document> NewTableDocument(std::ostream& out, const store::Window& window);

}  // namespace vantrel::report

#endif  // VANTREL_REPORT_TABLE_H_
