// Inventories for the report tests, the browser test and the benchmarks.
#ifndef VANTREL_REPORT_TESTING_H_
#define VANTREL_REPORT_TESTING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "report/export.h"
#include "store/inventory.h"

namespace vantrel::report::testing {

// A small inventory in the plain form with the cases the writers must get right: an
// application without destinations, an empty bundle id, an address-only destination, a name
// holding "</script>", a process name with a double quote, and invalid UTF-8.
std::vector<ExportApp> SmallInventory();

// A Linux inventory with every identity fact: curl from its package and a copy of python
// named curl from none, python3 run by a system unit, a desktop application from its unit,
// a Docker container with a name and image, a Kubernetes container of a pod, and an
// application run by two units; in the order the inventory query gives.
std::vector<store::AppRow> LinuxRows();

// The attribution whose label (model::AttributionLabel) is `label`; kNone for any other text.
model::Attribution AttributionOf(std::string_view label);

// A destination as the inventory query reads it from the database: its registrable domain and
// application-protocol label follow from the name, the port and the protocol, as they do when
// the rows are written and read. `attribution` is a label (AttributionOf).
store::Destination StoredDest(std::string domain, std::string ip, std::int64_t port,
                              std::string protocol, std::string_view attribution,
                              std::string first_seen, std::string last_seen, std::int64_t count = 1,
                              std::int64_t bytes_out = 0, std::int64_t bytes_in = 0);

// Records built field by field, for brevity in tests.
store::AppRow Row(std::string name, std::string bundle, std::string platform,
                  std::vector<std::string> processes, std::vector<store::Destination> dests);
ExportApp App(std::string name, std::string bundle, std::string platform,
              std::vector<std::string> processes,
              std::optional<std::vector<ExportDest>> dests = std::nullopt);

// `apps` applications with `dests` destinations each, deterministic: names, bundle ids,
// domains under example.org / example.net / example.co.uk, addresses from 192.0.2.0/24 and
// 2001:db8::/32, a mix of ports, protocols and labels, and a "</script>" or two.
std::vector<store::AppRow> SyntheticRows(int apps, int dests);

// The golden file `name` from the report module's testdata folder. When the environment
// variable VANTREL_UPDATE_GOLDEN is set, writes `actual` there first (to refresh the files).
std::string ReadGolden(const std::string& name, const std::string& actual);

// The records of a CSV text in the writers' own dialect (fields quoted with "" for a quote,
// a quote opening a field only at its start), to check what a spreadsheet would read.
std::vector<std::vector<std::string>> ReadCsv(std::string_view text);

}  // namespace vantrel::report::testing

#endif  // VANTREL_REPORT_TESTING_H_
