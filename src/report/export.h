// The export model: the one shape of every machine-readable or shareable output of the inventory
// (JSON, CSV, Markdown, the HTML report, the dashboard's API), and its grouping. The writers
// live beside it, one document form each: export_json.h, export_csv.h, export_markdown.h.
//
// The writers are pure functions of the list: they never group, sort or filter. Each writes to a
// stream it does not close and returns the first write error; what a partial document means is
// the caller's business. Safe to call from several threads on different data and streams.
#ifndef VANTREL_REPORT_EXPORT_H_
#define VANTREL_REPORT_EXPORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/app.h"
#include "store/inventory.h"

namespace vantrel::report {

// One destination of an application. JSON keys follow field order; the texts marked "omitted"
// are left out of the JSON object when empty.
struct ExportDest {
  std::string domain;              // omitted; the registrable domain when grouped
  std::string registrable_domain;  // omitted
  std::string ip;                  // omitted; empty for a grouped name
  std::int64_t port = 0;
  std::string protocol;
  std::string l7;           // omitted
  std::string attribution;  // the label (model::AttributionLabel) of the best attribution
  std::string first_seen;
  std::string last_seen;
  std::int64_t count = 0;
  std::int64_t bytes_out = 0;
  std::int64_t bytes_in = 0;
  // Some connection used Encrypted Client Hello; "ech": true in JSON, left out when false.
  bool ech = false;
  // Who runs the address (store::Destination's): 0 and empty when unknown.
  std::int64_t asn = 0;
  std::string as_org{};
  std::string country_code{};
};

// One application. `Processes` is written as null when empty; `Destinations` as null when it
// holds no list (the plain form of an application without destinations) and as [] when it holds
// an empty one (the grouped form).
struct ExportApp {
  std::string name;
  std::string bundle_id;  // omitted
  std::string platform;
  std::vector<std::string> processes;
  std::optional<std::vector<ExportDest>> destinations;
  std::vector<std::string> executables;  // of its processes; omitted when empty
  std::string host;  // the fleet host; omitted when empty (a local inventory)
  // The Linux facts (store::AppRow's); each omitted when empty. A checked executable that no
  // package owns has "package": null.
  std::vector<std::string> units;
  std::string package;
  bool package_checked = false;
  model::Container container;
};

// The export list of `rows`, one application per row in the same order: each usage row as one
// destination, or with `group` one destination per (registrable domain or else IP, port,
// protocol). Grouped destinations of a Window::Kind::kNew window are newest first sighting
// first. Never fails.
std::vector<ExportApp> ToExport(const std::vector<store::AppRow>& rows, bool group,
                                const store::Window& window = {});

// The export form of one row, as ToExport makes each; the second takes the row's texts.
ExportApp ToExportApp(const store::AppRow& row, bool group, const store::Window& window = {});
ExportApp ToExportApp(store::AppRow&& row, bool group, const store::Window& window = {});

// What a report of `window` holds, for its heading: "destinations seen since <start> (counts
// and bytes from that day on)" or "destinations new since <start>, newest first"; empty for
// the whole inventory.
std::string WindowText(const store::Window& window);

// The name of the window's kind in the JSON and CSV fields: "seen", "new", or empty.
std::string_view WindowKindName(const store::Window& window);

// One stored destination in the plain form. Used by ToExport.
ExportDest ToDest(const store::Destination& dest);
ExportDest ToDest(store::Destination&& dest);

// One application's destinations grouped by (registrable domain or else IP, port, protocol),
// newest last sighting first, ties in order of first appearance. Used by ToExport.
std::vector<ExportDest> GroupDestinations(const std::vector<store::Destination>& dests);

// Outside text as a reader's program should show it: control, bidirectional and other
// invisible characters and invalid UTF-8 as visible escapes, as on the terminal (no line
// breaks). Used by the CSV and Markdown writers.
std::string VisibleText(std::string_view s);

// The error every writer gives when the stream refuses bytes.
Error WriteError();

// The process names joined with ", ".
std::string JoinComma(const std::vector<std::string>& names);

// The text, or "—" when it is empty.
std::string_view OrDash(std::string_view text);

}  // namespace vantrel::report

#endif  // VANTREL_REPORT_EXPORT_H_
