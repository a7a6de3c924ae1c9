// The CSV form of the export model.
#ifndef VANTREL_REPORT_EXPORT_CSV_H_
#define VANTREL_REPORT_EXPORT_CSV_H_

#include <iosfwd>
#include <memory>
#include <vector>

#include "base/error.h"
#include "report/document.h"
#include "report/export.h"
#include "store/inventory.h"

namespace vantrel::report {

// A header row and one row per destination (one per application without destinations), the
// ECH mark as "true" or "false", comma separated, "\n" after each record, fields quoted only
// where needed. Text is written as the terminal table shows it (VisibleText, so no field holds
// a line break), and a field a spreadsheet would take for a formula (starting with = + - @)
// gets a leading apostrophe. A report of a window has two more columns at the end, "window"
// and "window_start", as in the JSON; a fleet's report (an application with a host) one more
// after them, "host".
// `hosts`: the records carry the "host" column (in WriteCSV: when some application has a host).
// Written one application at a time by NewCSVDocument.
std::unique_ptr<Document> NewCSVDocument(std::ostream& out, const store::Window& window,
                                         bool hosts);
Status WriteCSV(std::ostream& out, const std::vector<ExportApp>& apps);
// The same for a report of `window`.
Status WriteWindowCSV(std::ostream& out, const std::vector<ExportApp>& apps,
                      const store::Window& window);

}  // namespace vantrel::report

#endif  // VANTREL_REPORT_EXPORT_CSV_H_
