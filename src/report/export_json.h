// The JSON form of the export model: the document `vantrel export --format json` and the
// dashboard's downloads write, and the one object of a destination that every JSON answer
// (the export, the report page's data, the dashboard's API) is made of.
#ifndef VANTREL_REPORT_EXPORT_JSON_H_
#define VANTREL_REPORT_EXPORT_JSON_H_

#include <iosfwd>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "report/app_groups.h"
#include "report/document.h"
#include "report/export.h"
#include "store/inventory.h"

namespace vantrel::report {

// What a destination's object carries beyond its fields.
struct DestinationMarks {
  // The dashboard's mark of a destination first seen within its "new" window: "new" after
  // "bytes_in"; left out when not given.
  std::optional<bool> is_new;
  // For a report of a window: "window" (WindowKindName) and "window_start" (its start) last.
  store::Window window;
};

// One destination as a JSON object: its fields in ExportDest's order (the texts marked
// "omitted" there left out when empty), then "new" when marked, "ech": true when set, the
// owner's "asn", "as_org" and "country_code" when known, and the window's two fields for a
// report of one.
json::Value DestinationJson(const ExportDest& dest, const DestinationMarks& marks = {});

// A container as an object: "runtime", "id", "name", "image", "pod_uid", each left out when
// empty.
json::Value ContainerJson(const model::Container& container);

// Appends an application's Linux facts to its object: "units" (a list), "package" (its text,
// or null for a checked executable that no package owns) and "container" (ContainerJson), each
// left out when nothing is known.
void AppendIdentity(json::Value& object, const ExportApp& app);
// The same for the facts given one by one (a run's process).
void AppendIdentity(json::Value& object, const std::vector<std::string>& units,
                    const std::string& package, bool package_checked,
                    const model::Container& container);

// The JSON value of the list, keys and null/[] rules as in export.h (serialise with
// json::Serialize); each destination as DestinationJson with `window`.
json::Value ToJSON(const std::vector<ExportApp>& apps, const store::Window& window = {});

// The list as JSON in `layout` (ToJSON's value, each destination with `window`) and, with
// `newline`, a newline, written one application at a time: the text of the whole list
// serialised at once.
std::unique_ptr<Document> NewJSONDocument(std::ostream& out, const store::Window& window,
                                          json::Layout layout, bool newline = true);

// The list as indented JSON and a newline (NewJSONDocument).
Status WriteJSON(std::ostream& out, const std::vector<ExportApp>& apps);
// The same for a report of `window`.
Status WriteWindowJSON(std::ostream& out, const std::vector<ExportApp>& apps,
                       const store::Window& window);

// `report --by unit|container` as JSON: a list of groups, each {"unit": its name, or
// "container": its object (ContainerJson), null for the group without one; "applications":
// ToJSON of its applications}. WriteGroupedJSON writes it indented with a newline.
json::Value GroupedJSON(GroupBy by, const std::vector<AppGroup>& groups,
                        const store::Window& window = {});
Status WriteGroupedJSON(std::ostream& out, GroupBy by, const std::vector<AppGroup>& groups,
                        const store::Window& window = {});

}  // namespace vantrel::report

#endif  // VANTREL_REPORT_EXPORT_JSON_H_
