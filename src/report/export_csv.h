// The CSV form of the export model.
#ifndef VANTREL_REPORT_EXPORT_CSV_H_
#define VANTREL_REPORT_EXPORT_CSV_H_

#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "report/app_groups.h"
#include "report/document.h"
#include "report/export.h"
#include "store/inventory.h"

namespace vantrel::report {

// One record of `fields` as the documents below write theirs: each field visible text (as in
// the terminal table), with a leading apostrophe where a spreadsheet would take it for a
// formula, quoted only where needed; "\n" last.
std::string CSVRecord(std::span<const std::string_view> fields);

// A header row and one row per destination (one per application without destinations), the
// ECH mark as "true" or "false", comma separated, "\n" after each record, fields quoted only
// where needed. Text is written as the terminal table shows it (VisibleText, so no field holds
// a line break), and a field a spreadsheet would take for a formula (starting with = + - @)
// gets a leading apostrophe. A report of a window has two more columns at the end, "window"
// and "window_start", as in the JSON; a fleet's report (an application with a host) one more
// after them, "host". A document where some application has a Linux fact has seven more
// after those: "units", "package", "container_runtime", "container_id", "container_name",
// "container_image", "pod_uid".
// `hosts`: the records carry the "host" column (in WriteCSV: when some application has a host);
// `facts`: the seven of the Linux facts (in WriteCSV: when some application has one).
// Written one application at a time by NewCSVDocument.
std::unique_ptr<Document> NewCSVDocument(std::ostream& out, const store::Window& window, bool hosts,
                                         bool facts);
Status WriteCSV(std::ostream& out, const std::vector<ExportApp>& apps);
// The same for a report of `window`.
Status WriteWindowCSV(std::ostream& out, const std::vector<ExportApp>& apps,
                      const store::Window& window);

// `report --by unit|container` as CSV: the rows of each group's applications (an application
// of several units once under each), with one more column last, "group_unit" (the unit) or
// "group_container_id" (the container's id), empty for the group without one.
Status WriteGroupedCSV(std::ostream& out, GroupBy by, const std::vector<AppGroup>& groups,
                       const store::Window& window = {});

}  // namespace vantrel::report

#endif  // VANTREL_REPORT_EXPORT_CSV_H_
